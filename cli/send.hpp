#pragma once
// `kestov send`: one request typed on the command line, no collection, scripts or keychain;
// and the two lines in which every subcommand shows a single response.

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "command.hpp"

namespace kestov::model { struct Request; }
namespace kestov::env { struct Environment; }
namespace kestov::http { struct Response; }

namespace kestov {

// Applies -H, -d and -e (each any number of times) to the request and the environment.
[[nodiscard]] Result<void> parse_flags(Words words, model::Request& request,
                                       env::Environment& environment);

// The response line on standard error ("200 OK  ·  3 ms  ·  12 B") and the body line on
// standard output, which always ends with a newline of its own.
void print_response(const http::Response& response);

boost::asio::awaitable<Command> send_main(Words words);

}  // namespace kestov
