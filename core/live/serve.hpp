#pragma once
// The collaboration server on the network: a TCP listener, the accept loop with its connection
// slots, and one WebSocket connection per member (handshake, login with a member token, the
// loop between the member's socket and the hub, the membership check). Plain ws://: a proxy in
// front adds TLS. Beast stays inside serve.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "live/server_workspace.hpp"

namespace kestov::live::server {

inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 4455;

// The limits of one server. Tests shorten the times and shrink the counts.
struct Limits {
  // Logged-in connections at once; one more is closed as soon as it is accepted.
  std::size_t members = 100;
  // Logged-in connections of one member at once (a member is a name of members.json): one
  // more is closed at its login, so a member's tokens cannot take every place.
  std::size_t per_member = 8;
  // Connections that have not logged in yet, counted apart so that anonymous connections can
  // never take a member's place; when all are taken the oldest of them gives way to the next.
  std::size_t pending = 20;
  // From the TCP accept to the end of the WebSocket handshake, then to the first message.
  std::chrono::milliseconds handshake{10'000};
  std::chrono::milliseconds login{10'000};
  // How often a connection checks that its member is still in members.json with that role.
  std::chrono::milliseconds check{2'000};
  // A member whose join burst (every file of the workspace, held for it alone when the host
  // changed files since the last join) is still queued, and who took none of it for this long,
  // is dropped at the next check: a member that stops reading at its join would otherwise hold
  // the burst for as long as it stays connected.
  std::chrono::milliseconds stalled{10'000};
  // The bytes that join bursts may hold while members hold copies of files changed since their
  // join (a member that does not read holds its own copy of every such file until it is
  // dropped for it): past them a member who logs in waits to join until some were taken or
  // their holders dropped, so the bursts take this and one join's files at most.
  std::size_t bursts = std::size_t(128) << 20;
  // One message, all its frames together: a shared file is far smaller (live::kMaxContentBytes)
  // even with every byte escaped.
  std::size_t max_message = 8'000'000;
};

class Listener {
 public:
  // Resolves `host` and binds to the first of its addresses that takes the bind. Failures are
  // messages: the resolver's text, "could not resolve to any address", or the last bind error.
  [[nodiscard]] static Result<Listener> bind(const std::string& host, std::uint16_t port);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // "127.0.0.1:4455", "[::1]:4455": the address actually bound.
  std::string address() const;
  std::uint16_t port() const;
  // 127.0.0.0/8 or ::1.
  bool loopback() const;

  // Serves until accepting fails, or stop(); the answer says why (never success). Connections
  // run on `threads` threads, the caller's among them.
  Error serve(Workspace workspace, Limits limits = {}, unsigned threads = 2);
  // From any thread: serve() returns soon; open connections are dropped without a word.
  void stop();

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestov::live::server
