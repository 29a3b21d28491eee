#pragma once
// `kestov import SOURCE OUTPUT_DIR`: another tool's export (or a Bruno folder) written as a
// collection or an environment.

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"

namespace kestov {

boost::asio::awaitable<Command> import_main(Words words);

}  // namespace kestov
