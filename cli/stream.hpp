#pragma once
// `kestov ws` and `kestov subscribe`: a WebSocket or GraphQL subscription session held for a
// fixed time, its events printed by one shared printer (render.hpp).

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"

namespace kestov {

boost::asio::awaitable<Command> ws_main(Words words);
boost::asio::awaitable<Command> subscribe_main(Words words);

}  // namespace kestov
