#pragma once
// `kestov load <request.kv.yaml>`: one saved request load tested by virtual users.

#include <boost/asio/awaitable.hpp>

#include "command.hpp"

namespace kestov::load { struct Summary; }

namespace kestov {

// The summary on standard output: totals, latency figures, one line per status and error.
void print_summary(const load::Summary& summary);

boost::asio::awaitable<Command> load_main(Words words);

}  // namespace kestov
