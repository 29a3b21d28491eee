#pragma once
// `kestov ws` and `kestov subscribe`: a WebSocket or GraphQL subscription session held for a
// fixed time, its events printed by one shared printer.

#include <boost/asio/awaitable.hpp>

#include "command.hpp"

namespace kestov::ws { struct Event; }

namespace kestov {

// Prints session events: an "in" text alone on standard output, so a pipe receives only what
// arrived; every other kind as "kind: text" on standard error. An "error" clears `ok`.
struct EventPrinter {
  bool ok = true;
  void operator()(const ws::Event& event);
};

boost::asio::awaitable<Command> ws_main(Words words);
boost::asio::awaitable<Command> subscribe_main(Words words);

}  // namespace kestov
