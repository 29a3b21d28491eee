#pragma once
// The load test commands: one HTTP request sent by virtual users for a number of seconds, with
// the desktop's context, answered by the test's summary. Only the newest test can be stopped
// (`load_stop`); starting one stops the one before.

#include "desktop/dispatcher.hpp"

namespace kestov::desktop {
struct LoadSlot;
}

namespace kestov::desktop::load {

// The request context, `approved`, `users` and `seconds` (whole numbers): the summary. No
// script runs and the folder's cookie jar is not used: the test's users share a jar of their
// own that goes with the test.
Body load_start(Context& context, Args args);
// No arguments: stops the running test, if any; answers null.
Result<Json> load_stop(Context& context, Args& args);

// Takes the running test's flag out of its slot (leaving it empty) and raises it; nothing
// when no test runs.
void stop_load(LoadSlot& load);

}  // namespace kestov::desktop::load
