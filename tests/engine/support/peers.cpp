/*
 * Implements the HTTP peers that the engine tests talk to over loopback sockets. Server wraps a
 * cpp-httplib server: start installs the connection counter and begins serving, hang parks a
 * handler, and release wakes it. Proxy has one thread that accepts and one worker per client; a
 * worker reads the request head, records its first line, connects to a local port and then copies
 * bytes both ways. Both classes guard what their threads share with a mutex, and both join their
 * threads on destruction.
 */
#include "engine/support/peers.hpp"
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestov::peers {
namespace fs = std::filesystem;

Server::Server() : server_(std::make_unique<httplib::Server>()) {}

Server::Server(const std::string& cert, const std::string& key, const std::string& client_ca)
    : server_(std::make_unique<httplib::SSLServer>(
          cert.c_str(), key.c_str(), client_ca.empty() ? nullptr : client_ca.c_str())),
      tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("the TLS test server cannot start");
}

void Server::start() {
  server_->set_keep_alive_max_count(1'000'000);
  server_->set_tcp_nodelay(true);
  // Idle kept-alive connections hold a server thread until this passes, and stopping waits
  // for them; one second keeps teardown short.
  server_->set_keep_alive_timeout(1);
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // This runs before routing, and Unhandled passes the request on to the test's handlers. The set
  // holds one entry per client port, so ten requests on one kept-alive connection count as one.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    remote_ports_.insert(req.remote_port);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  port_ = serving_.start(*server_);
}

Server::~Server() {
  // Handlers parked in hang must wake first, because stopping waits for them.
  release();
  serving_.stop();
}

std::string Server::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

std::size_t Server::connections() const {
  std::lock_guard lock(mutex_);
  return remote_ports_.size();
}

void Server::hang(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The flag stays set after release, so a handler that arrives late does not wait at all. The
  // predicate also covers spurious wake-ups.
  released_cv_.wait_for(lock, limit, [this] { return released_; });
}

void Server::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

// --- the proxy -------------------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

int connect_local(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE, which would end the whole test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Copies bytes both ways until one side closes or the proxy stops.
void relay(int a, int b, const std::atomic<bool>& stop) {
  char buffer[16384];
  while (!stop) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // The 100 ms limit lets an idle tunnel notice stop; a timeout leaves revents at zero and the
    // loop goes round.
    if (::poll(fds, 2, 100) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      if (!write_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)))) {
        return;
      }
    }
  }
}

// Only the port matters, since the connection goes to loopback whatever the host: shop.test:8443
// gives 8443, and shop.test gives the fallback.
int port_of(std::string_view authority, int fallback) {
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return fallback;
  return std::stoi(std::string(authority.substr(colon + 1)));
}

}  // namespace

Proxy::Proxy() {
  const kestov::testing::Listening listening = kestov::testing::listen_loopback();
  listener_ = listening.fd;
  port_ = listening.port;
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd fd{listener_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, client] { serve(client); });
    }
  });
}

Proxy::~Proxy() {
  stop_ = true;
  // Once the accept thread has ended, no worker can be added, so the list is walked without the
  // lock. Holding it would block a worker that still has to record its request line.
  thread_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listener_);
}

std::vector<std::string> Proxy::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void Proxy::serve(int client) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(client);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(line);
  }
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  int upstream = -1;
  if (method == "CONNECT") {
    upstream = connect_local(port_of(target, 443));
    if (upstream >= 0) {
      write_all(client, "HTTP/1.1 200 Connection Established\r\n\r\n");
      relay(client, upstream, stop_);
    }
  } else if (target.starts_with("http://")) {
    // Absolute form: rewritten to origin form, one request per connection.
    const auto slash = target.find('/', 7);
    const std::string authority = target.substr(7, slash - 7);
    const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    std::string rest = head.substr(line_end + 2);
    std::string forwarded = method + " " + path + line.substr(sp2) + "\r\nConnection: close\r\n";
    for (std::size_t at = 0; at < rest.size();) {
      const auto end = rest.find("\r\n", at);
      const std::string header = rest.substr(at, end - at);
      at = end + 2;
      if (header.empty()) {
        // The blank line ends the headers. What follows it is the part of the body that came along
        // with the head; relay carries the rest.
        forwarded += "\r\n" + rest.substr(at);
        break;
      }
      const std::string lowered = [&] {
        std::string s = header.substr(0, header.find(':'));
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
      }();
      // The client's own connection headers are dropped because the forwarded head already says
      // close. On a connection kept open, relay would pass a second request on without rewriting
      // it.
      if (lowered != "connection" && lowered != "proxy-connection") forwarded += header + "\r\n";
    }
    upstream = connect_local(port_of(authority, 80));
    if (upstream >= 0 && write_all(upstream, forwarded)) relay(client, upstream, stop_);
  }
  if (upstream >= 0) ::close(upstream);
  ::close(client);
}

}  // namespace kestov::peers
