#pragma once
// `kestov ws` and `kestov subscribe`: a WebSocket or GraphQL subscription session held for a
// fixed time, its events printed by one shared printer.

#include <boost/asio/awaitable.hpp>

#include "command.hpp"

namespace kestov::ws { struct Event; }

namespace kestov {

// Prints session events: an "in" text alone on standard output, so a pipe receives only what
// arrived; every other kind as "kind: text" on standard error. An "error" clears `ok`.
// Controls in what a server sent are escaped on the way to a terminal: always on standard
// error, and on standard output when it is a terminal.
struct EventPrinter {
  bool ok = true;
  bool on_terminal = stdout_is_terminal();
  void operator()(const ws::Event& event);
};

boost::asio::awaitable<Command> ws_main(Words words);
boost::asio::awaitable<Command> subscribe_main(Words words);

}  // namespace kestov
