#pragma once
// The load test's own HTTP/1.1 client on Beast over Asio, for requests libcurl would only write
// to a connection and read the answer of (plain http and https, no proxy, no client
// certificate): libcurl's own work per transfer kept `load` at half the rate a lean client
// reaches. It writes the bytes libcurl writes (`http::wire`), once per request, and reads the
// answer whole, dropping its body. Where the answer asks for more than that (a redirect to
// follow), or a connection cannot be made, that one sample goes on through libcurl; an answer
// it cannot read exactly as libcurl would (a body libcurl decodes, an odd status, framing or
// head) is sent again by libcurl, and so is the rest of the test. So every sample's outcome is
// the one libcurl gives, error texts and cookies included.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "engine/http.hpp"

namespace kestov::load {

// A request's bytes as this client writes them.
struct Bytes {
  http::Wire wire;
  std::string whole;    // head and tail together: what goes out when the jar adds no line
  // Where the connection goes, read once from `wire.url`, so a request on a kept connection
  // asks nothing of the address: its host name (an IPv6 address without brackets) and port.
  std::string host;
  std::uint16_t port = 0;
  bool closes = false;  // the request says "Connection: close": its connection is not kept
};

// The bytes of `prepared`; absent when libcurl has to send it; fails as a send of it would
// before anything is sent.
[[nodiscard]] Result<std::optional<Bytes>> bytes_of(const http::BuiltRequest& prepared);

// A libcurl send's final status, or its failure: what a sample keeps of it.
[[nodiscard]] Result<std::uint16_t> status_of(Result<http::Response> response);

// What the connections of one test share: its scheme and, for https, the TLS context with
// the roots libcurl trusts (or none when the client is insecure). Made once per test.
class Road {
 public:
  // Null when no road can be made for `first` (a TLS context that cannot be set up): the test
  // then goes through libcurl.
  static std::shared_ptr<const Road> open(const http::BuiltRequest& first, const Bytes& bytes);
  ~Road();
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // Whether `bytes` can travel on this road: its scheme is the road's, and no answer of the
  // test was one this client cannot read exactly as libcurl does.
  bool takes(const Bytes& bytes) const;
  // After an answer this client cannot read exactly: every later sample of the test goes
  // through libcurl, so a server whose answers only libcurl reads rightly gets the summary a
  // libcurl test gives.
  void give_up() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Road(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One virtual user's connection, kept from one request to the next while the answers allow it,
// closed and opened again after one that ended in any doubt. Lives on the one thread that
// serves `executor`; never used by two requests at once. `crowded`: other users share that
// thread, so a request lets them run between its write and its read.
class Connection {
 public:
  Connection(boost::asio::any_io_executor executor, std::shared_ptr<const Road> road,
             bool crowded);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One sample's exchange of `prepared`, whose bytes are `bytes`, begun at `start` (its time
  // limit counts from there): the final status, or the error a libcurl send would give.
  // Whether the server is verified is the road's, as every request of a test has one client.
  // `prepared` and `bytes` must outlive it.
  [[nodiscard]] boost::asio::awaitable<Result<std::uint16_t>> exchange(
      const http::BuiltRequest& prepared, const Bytes& bytes,
      std::chrono::steady_clock::time_point start);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with its time-limit wait, which may end after it
};

}  // namespace kestov::load
