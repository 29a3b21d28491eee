#pragma once
// `kestov load <request.kv.yaml>`: one saved request load tested by virtual users.

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"

namespace kestov {

boost::asio::awaitable<Command> load_main(Words words);

}  // namespace kestov
