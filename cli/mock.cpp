/*
 * Serves a folder's examples: picks the port, loads the routes, starts the server, lists what it
 * answers and then blocks. Routes load before the server starts, so a folder that fails to load
 * ends in an error with nothing started.
 */
#include "cli/mock.hpp"

#include <charconv>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "serve/mock.hpp"

namespace kestov {
namespace {

Result<std::uint16_t> port_of(Words words) {
  if (words.size() < 4) return mock::kDefaultPort;
  const std::string& text = words[3];
  std::uint16_t port = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole word must be used up: "80a" stops at the "a", and 70000 does not fit 16 bits, so
  // both are refused.
  if (failure != std::errc() || end != text.data() + text.size()) {
    return fail(Error::message("--port needs a number"));
  }
  return port;
}

}  // namespace

boost::asio::awaitable<Command> mock_main(Words words) {
  const std::string& folder = words[1];
  auto port = port_of(words);
  if (!port) co_return fail(std::move(port).error());
  auto routes = mock::routes(folder);
  if (!routes) co_return fail(std::move(routes).error());
  auto server = mock::Server::start(folder, *port);
  if (!server) co_return fail(std::move(server).error());
  fmt::print(stdout, "Mock server on http://127.0.0.1:{}\n", (*server)->port());
  for (const mock::Route& route : *routes) {
    fmt::print(stdout, "  {} {}  ({})\n", route.method, route.path, route.name);
  }
  if (routes->empty()) fmt::print(stdout, "  no saved examples yet: every path answers 404\n");
  // Flushed before the wait blocks: lines sent to a pipe could otherwise sit in the buffer while
  // the server runs.
  std::fflush(stdout);
  (*server)->wait();  // the serving thread ends only when the process does
  co_return Exit::Success;
}

}  // namespace kestov
