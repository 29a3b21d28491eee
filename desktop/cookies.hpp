#pragma once
// The cookie commands: the cookies of a collection folder's shared jar (jars.hpp) listed, one
// removed or all cleared. `dir` is the folder, or null for the jar of requests made without one;
// a command that changes the jar writes its file at once.

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::cookies {

// `dir`: [{"domain", "path", "name", "value"}] of every cookie in the jar.
Result<Json> cookie_list(Context& context, Args& args);
// `dir`, `domain`, `path`, `name`: removes that cookie (a missing one is fine); answers null.
Result<Json> cookie_remove(Context& context, Args& args);
// `dir`: empties the jar; answers null.
Result<Json> cookie_clear(Context& context, Args& args);

}  // namespace kestov::desktop::cookies
