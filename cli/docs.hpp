#pragma once
// `kestov docs FOLDER`: writes API.md and api-docs.html into the folder.

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"

namespace kestov {

boost::asio::awaitable<Command> docs_main(Words words);

}  // namespace kestov
