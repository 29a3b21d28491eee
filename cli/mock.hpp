#pragma once
// `kestov mock <folder> [--port 4010]`: serves the folder's saved examples on 127.0.0.1.

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"

namespace kestov {

// The body of `mock`. Returns only with an error; otherwise it serves until the process is
// stopped.
boost::asio::awaitable<Command> mock_main(Words words);

}  // namespace kestov
