#pragma once
// `kestov flow <folder> <name>`: a saved flow run step by step, one line per executed step.

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"

namespace kestov {

boost::asio::awaitable<Command> flow_main(Words words);

}  // namespace kestov
