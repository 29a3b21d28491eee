/*
 * Turns the words of one command line into a configured server and runs it over standard input and
 * output until serving ends. Flags, folder and environment are checked in that order before the
 * keychain and cookie jar are attached, so a bad argument ends the command with an error before
 * serving starts.
 */
#include "cli/mcp.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "engine/cookies.hpp"
#include "serve/mcp_server.hpp"
#include "workspace/environments.hpp"
#include "workspace/secrets.hpp"

namespace kestov {

boost::asio::awaitable<Command> serve_mcp(Words words) {
  mcp_server::Server server;
  server.folder = words[1];
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (words[i] == "--env") {
      // The next word is taken as the name whatever it looks like, so `--env --allow-writes` names
      // an environment and leaves writes off.
      if (i + 1 == words.size()) co_return fail(Error::message("--env needs a name"));
      server.env = words[++i];
    } else if (words[i] == "--allow-writes") {
      server.options.allow_writes = true;
    } else {
      co_return fail(Error::message(fmt::format("unknown flag {}", words[i])));
    }
  }
  std::error_code ignored;
  if (!std::filesystem::is_directory(server.folder, ignored)) {
    co_return fail(Error::message(fmt::format("{} is not a folder", words[1])));
  }
  if (server.env) {
    // Only to prove it exists and parses: every send reads it again.
    if (auto loaded = environments::load(server.folder, *server.env); !loaded) {
      co_return fail(std::move(loaded).error());
    }
  }
  // Static, so the pointer handed to the server does not depend on this coroutine's frame.
  static secrets::Keychain keychain;
  server.store = &keychain;
  server.jar = std::make_shared<cookies::Jar>();
  auto served = co_await mcp_server::serve(server, STDIN_FILENO, STDOUT_FILENO);
  if (!served) co_return fail(std::move(served).error());
  co_return Exit::Success;
}

}  // namespace kestov
