#pragma once
// `kestov server add|remove|members|start`: the members of a collaboration server's data folder,
// and hosting it.

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"

namespace kestov {

// The body of `server`; `start` returns only with an error, otherwise it serves until the
// process is stopped.
boost::asio::awaitable<Command> server_main(Words words);

}  // namespace kestov
