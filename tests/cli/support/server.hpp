#pragma once
// A real HTTP peer for black-box tests: cpp-httplib on 127.0.0.1, port 0, in the test process.
// It records what it received, so tests assert on the bytes kestov sent.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "support/serving.hpp"

namespace kestov::testing {

struct Received {
  std::string method;
  std::string path;
  std::string target;  // the path with its query, as sent
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;

  // The first value of a header (any letter case), or "" without one.
  std::string header(const std::string& name) const;
};

class Server {
 public:
  // Routes are added before start(); each answer is built by the handler.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, Handler handler);
  // Binds to a free port on 127.0.0.1 and serves on a thread until destroyed.
  void start();

  // "http://127.0.0.1:PORT"
  std::string base() const;
  std::vector<Received> received() const;

 private:
  Handler recorded(Handler handler);

  httplib::Server server_;
  int port_ = -1;
  mutable std::mutex lock_;
  std::vector<Received> received_;
  Serving serving_;  // last: stopped before the records and handlers go
};

}  // namespace kestov::testing
