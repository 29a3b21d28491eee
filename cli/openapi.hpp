#pragma once
// `kestov openapi FILE`: checks an OpenAPI or Swagger description and lists its operations.

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"

namespace kestov {

boost::asio::awaitable<Command> openapi_main(Words words);

}  // namespace kestov
