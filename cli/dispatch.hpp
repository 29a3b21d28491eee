#pragma once
// Picks a subcommand by its first word and word count, and runs its body.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"

namespace kestov {

// `words` are the process arguments without the program name.
boost::asio::awaitable<Command> run(std::vector<std::string> words);

}  // namespace kestov
