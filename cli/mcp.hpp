#pragma once
// `kestov mcp <folder> [--env NAME] [--allow-writes]`: the folder served to an AI agent over
// standard input and output.

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"

namespace kestov {

// The body of `mcp`: success when standard input ends.
boost::asio::awaitable<Command> serve_mcp(Words words);

}  // namespace kestov
