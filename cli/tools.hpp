#pragma once
// `kestov tools`: what an MCP server offers, one entry a line.

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"

namespace kestov {

boost::asio::awaitable<Command> tools_main(Words words);

}  // namespace kestov
