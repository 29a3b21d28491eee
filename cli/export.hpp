#pragma once
// `kestov export FOLDER FILE`: a collection folder written as a Postman collection.

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"

namespace kestov {

boost::asio::awaitable<Command> export_main(Words words);

}  // namespace kestov
