#include "cli/server.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "live/messages.hpp"
#include "live/serve.hpp"
#include "live/server.hpp"

namespace kestov {
namespace {

namespace server = live::server;

Error see_help() { return Error::message("see `kestov help` for the server commands"); }

struct Address {
  std::string host{server::kDefaultHost};
  std::uint16_t port = server::kDefaultPort;
};

Result<std::uint16_t> port_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint16_t port = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || failure != std::errc() || end != text.data() + text.size()) {
    return fail(Error::message("--port needs a number"));
  }
  return port;
}

// Flag and value pairs in any order; the last of a flag given twice wins.
Result<Address> address_of(Words flags) {
  Address address;
  for (std::size_t i = 0; i < flags.size(); i += 2) {
    const std::string& flag = flags[i];
    if (i + 1 >= flags.size() || (flag != "--host" && flag != "--port")) {
      return fail(Error::message(fmt::format("unknown or incomplete flag {}", flag)));
    }
    if (flag == "--host") {
      address.host = flags[i + 1];
      continue;
    }
    auto port = port_of(flags[i + 1]);
    if (!port) return fail(std::move(port).error());
    address.port = *port;
  }
  return address;
}

Command add(const std::string& folder, const std::string& name, const std::string& role_word) {
  auto role = live::role_from_str(role_word);
  if (!role) return fail(std::move(role).error());
  auto token = server::add_member(folder, name, *role);
  if (!token) return fail(std::move(token).error());
  fmt::print(stderr, "Give {} this token privately. It is not shown again.\n", name);
  fmt::print(stdout, "{}\n", *token);
  return Exit::Success;
}

Command list(const std::string& folder) {
  auto members = server::members(folder);
  if (!members) return fail(std::move(members).error());
  for (const server::Member& member : *members) {
    fmt::print(stdout, "{}  {}\n", member.name, live::display_name(member.role));
  }
  return Exit::Success;
}

Command start(const std::string& folder, Words flags) {
  auto address = address_of(flags);
  if (!address) return fail(std::move(address).error());
  auto members = server::members(folder);
  if (!members) return fail(std::move(members).error());
  if (members->empty()) {
    fmt::print(stderr, "No members yet: add one with `kestov server add`.\n");
  }
  // Another server on the folder is told before anything is announced: a script that waits
  // for the banner must not take a refused start for a running one. Opening takes the lock
  // for good, after the banner.
  if (auto vacant = server::Workspace::vacant(folder); !vacant) {
    return fail(std::move(vacant).error());
  }
  auto listener = server::Listener::bind(address->host, address->port);
  if (!listener) return fail(std::move(listener).error());
  fmt::print(stdout, "Kestov live server on ws://{}\n", listener->address());
  if (!listener->loopback()) {
    fmt::print(stdout, "This server does not encrypt. Put it behind HTTPS so people can use "
                       "wss://.\n");
  }
  std::fflush(stdout);
  // Opening makes the folder private; the host hears of it when someone else's rules had made
  // it readable by everyone (a plain mkdir).
  struct stat before {};
  const bool shared = ::stat(folder.c_str(), &before) == 0 && (before.st_mode & 077) != 0;
  auto workspace = server::Workspace::open(folder, server::kNoQuota);
  if (!workspace) return fail(std::move(workspace).error());
  if (shared) {
    fmt::print(stderr, "{} was open to other users; it is private to you now.\n", folder);
  }
  // The threads this process may run on (taskset, a container's CPU set), not the machine's.
  const unsigned threads = std::clamp(Runtime::hardware_threads(), 1u, 4u);
  // As many waiting places as members: a whole team reconnecting at once after a restart must
  // fit before anyone gives way.
  server::Limits limits;
  limits.pending = limits.members;
  // The large texts a join makes (a shared file's message, up to some MB) get mappings of
  // their own, always: the allocator would otherwise serve them from its heap once one was
  // freed, and a dropped member's burst would stay in the process's memory after it went.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
  return fail(listener->serve(std::move(*workspace), limits, threads));
}

}  // namespace

boost::asio::awaitable<Command> server_main(Words words) {
  const std::string& command = words[1];
  const std::string& folder = words[2];
  const Words rest = words.subspan(3);
  if (command == "add" && rest.size() == 2) co_return add(folder, rest[0], rest[1]);
  if (command == "remove" && rest.size() == 1) {
    auto removed = server::remove_member(folder, rest[0]);
    if (!removed) co_return fail(std::move(removed).error());
    co_return Exit::Success;
  }
  if (command == "members" && rest.empty()) co_return list(folder);
  if (command == "start") co_return start(folder, rest);
  co_return fail(see_help());
}

}  // namespace kestov
