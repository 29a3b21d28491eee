#pragma once
// The load test command: one HTTP request sent by virtual users for a number of seconds, with
// the desktop's context, answered by the test's summary. Only the newest test can be stopped
// (`load_stop`); starting one stops the one before.

#include <boost/asio/awaitable.hpp>

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::load_commands {

// The request context, `approved`, `users` and `seconds` (whole numbers): the summary. No
// script runs and the folder's cookie jar is not used: the test's users share a jar of their
// own that goes with the test.
boost::asio::awaitable<Result<Json>> load_start(Context& context, Args args);

}  // namespace kestov::desktop::load_commands
