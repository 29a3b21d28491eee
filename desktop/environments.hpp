#pragma once
// The environment commands: the environments of a collection listed, one saved (its secrets to
// the secret store, a renamed one's old file and secrets removed) and one deleted with its
// secrets. Each reads the folder afresh and keeps nothing.

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::environments {

// `dir`: every environment of the collection, as its file holds it.
Result<Json> list_environments(Context& context, Args& args);
// `dir`, `env`, `previous` (the name it had, or null): answers null.
Body save_environment(Context& context, Args args);
// `dir`, `name`: removes the environment's secret-store entries, then its file; answers null.
Body delete_environment(Context& context, Args args);

}  // namespace kestov::desktop::environments
