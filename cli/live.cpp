/*
 * Keeps a folder joined to a collaboration server and prints what happens as one line per event.
 * The address, token and folder are checked first, then the folder is held, and only then does
 * client::run start. That call is not awaited, so it keeps the calling thread until it returns.
 */
#include "cli/live.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/text.hpp"
#include "live/client.hpp"

namespace kestov {

namespace client = live::client;

boost::asio::awaitable<Command> live_main(Words words) {
  const std::string& folder = words[1];
  auto address = client::check_url(words[2]);
  if (!address) co_return fail(std::move(address).error());
  const char* token = std::getenv("KESTOV_TOKEN");
  // getenv gives null for an unset variable, so that test must precede the UTF-8 check.
  if (token == nullptr || !text::is_valid_utf8(token)) {
    co_return fail(Error::message("set KESTOV_TOKEN"));
  }
  std::error_code error;
  // With an error code, a path that cannot be examined counts as not a folder instead of throwing.
  if (!std::filesystem::is_directory(folder, error)) {
    co_return fail(Error::message(fmt::format("{} is not a folder", folder)));
  }
  auto held = client::hold(folder);
  if (!held) co_return fail(std::move(held).error());
  client::Commands commands;  // never closed: the command runs until interrupted or stopped
  client::run(*address, std::string(text::trim(token)), std::move(*held), commands,
              [](const client::Event& event) {
                // Presence and comment events are dropped without a line.
                if (std::holds_alternative<client::Event::Presence>(event.value) ||
                    std::holds_alternative<client::Event::Comments>(event.value)) {
                  return;
                }
                // Two paths changed by Ada print as "Ada changed a.yaml, b.yaml"; without a name
                // the server is credited.
                if (const auto* changed = std::get_if<client::Event::Changed>(&event.value)) {
                  // The name comes from the server: no terminal controls reach the screen.
                  fmt::print(stdout, "{} changed {}\n",
                             changed->by ? text::printable(*changed->by) : "the server",
                             text::printable(fmt::format("{}", fmt::join(changed->paths, ", "))));
                } else {
                  fmt::print(stdout, "{}\n", client::debug(event));
                }
                // Output to a pipe or file is buffered, so without this a line could wait long
                // after its event.
                std::fflush(stdout);
              });
  co_return Exit::Failure;
}

}  // namespace kestov
