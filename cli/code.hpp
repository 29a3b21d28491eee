#pragma once
// `kestov code FILE LANGUAGE`: one saved request printed as code that sends it.

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"

namespace kestov {

boost::asio::awaitable<Command> code_main(Words words);

}  // namespace kestov
