#pragma once
// `kestov send`: one request typed on the command line, no collection, scripts or keychain.

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace kestov::model { struct Request; }
namespace kestov::env { struct Environment; }

namespace kestov {

// Applies -H, -d and -e (each any number of times) to the request and the environment.
[[nodiscard]] Result<void> parse_flags(Words words, model::Request& request,
                                       env::Environment& environment);

boost::asio::awaitable<Command> send_main(Words words);

}  // namespace kestov
