#pragma once
// `kestov live <folder> <ws-url>`: keeps a folder in step with a collaboration server.

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"

namespace kestov {

// Returns only when the server refused the login (Failure) or the arguments are wrong.
boost::asio::awaitable<Command> live_main(Words words);

}  // namespace kestov
