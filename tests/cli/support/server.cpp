/*
 * Serves test routes over loopback HTTP: get and post wrap a handler so that each request reaching
 * it is copied into a shared list under a mutex before the handler answers. Call start before
 * base, which needs the bound port.
 */
#include "cli/support/server.hpp"

#include <stdexcept>

namespace kestov::testing {
std::string Received::header(const std::string& name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

Server::Server() = default;

Server::~Server() { serving_.stop(); }

Server::Handler Server::recorded(Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& req,
                                              httplib::Response& res) {
    {
      // The lock covers only the copy and is released before the handler runs, so a slow answer
      // does not hold up received().
      std::lock_guard hold(lock_);
      Received got{req.method, req.path, req.target, {}, req.body};
      for (const auto& [name, value] : req.headers) got.headers.emplace(name, value);
      received_.push_back(std::move(got));
    }
    handler(req, res);
  };
}

void Server::get(const std::string& pattern, Handler handler) {
  server_.Get(pattern, recorded(std::move(handler)));
}

void Server::post(const std::string& pattern, Handler handler) {
  server_.Post(pattern, recorded(std::move(handler)));
}

void Server::start() {
  port_ = serving_.start(server_);
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
}

std::string Server::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<Received> Server::received() const {
  std::lock_guard hold(lock_);
  return received_;
}

}  // namespace kestov::testing
