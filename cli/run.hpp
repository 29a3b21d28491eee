#pragma once
// `kestov run`: one saved request with its folder settings, environment and scripts.

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"

namespace kestov {

boost::asio::awaitable<Command> run_main(Words words);

}  // namespace kestov
