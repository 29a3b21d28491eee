#pragma once
// Real peers for the engine tests, all in the test process on 127.0.0.1 with port 0: HTTP and
// HTTPS servers (cpp-httplib), a test certificate authority made with OpenSSL at test time, and a
// forward proxy that speaks both the absolute form and CONNECT.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/pki.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <httplib.h>

#include "support/serving.hpp"

namespace kestov::peers {

// Runs one task to completion on a fresh io_context (two threads, as the programs run many).
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  std::thread helper([&io] { io.run(); });
  io.run();
  helper.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// A server thread around a cpp-httplib server; stops and joins when dropped. Handlers that
// must hang wait on `release()`, which the destructor calls, so no test waits out a sleep.
class Server {
 public:
  Server();  // plain HTTP
  // HTTPS with `cert`/`key` PEM files; with `client_ca`, a client certificate is required.
  Server(const std::string& cert, const std::string& key, const std::string& client_ca = "");
  ~Server();

  httplib::Server& http() { return *server_; }
  int port() const { return port_; }
  std::string url(std::string_view path) const;  // "http(s)://127.0.0.1:PORT" + path
  void start();  // after the handlers are set

  // Distinct client connections seen so far (by remote port).
  std::size_t connections() const;
  // Blocks a handler until the server goes away, at most `limit`.
  void hang(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void release();

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  testing::Serving serving_;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::set<int> remote_ports_;
};

// A certificate authority and the certificates it issued (tests/support/pki.hpp).
using testing::Pki;
using testing::make_pki;

// A forward proxy: absolute-form requests and CONNECT tunnels. Every host it is asked for is
// reached at 127.0.0.1, so tests can name origins that only the proxy can reach.
class Proxy {
 public:
  Proxy();
  ~Proxy();
  int port() const { return port_; }
  // The request lines seen ("GET http://… HTTP/1.1", "CONNECT host:port HTTP/1.1").
  std::vector<std::string> seen() const;

 private:
  void serve(int client);
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  std::vector<std::thread> workers_;
};

}  // namespace kestov::peers
