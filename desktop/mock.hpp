#pragma once
// The mock server commands: start, stop and inspect the one mock server the application runs.
// Each holds the `Mock` lock for its whole body, stopping and binding included, so the three
// never interleave and a status never shows a half-started server.

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::mock {

// `dir`: the running server's port (null when none runs) and the routes of `dir`, which need
// not be the folder the server serves.
Result<Json> mock_status(Context& context, Args& args);
// `dir`, `port`: stops any running server, then serves `dir` on 127.0.0.1:`port` (0 picks a
// free port). A bind failure leaves no server running.
Result<Json> mock_start(Context& context, Args& args);
// No arguments: stops the running server, if any.
Result<Json> mock_stop(Context& context, Args& args);

}  // namespace kestov::desktop::mock
