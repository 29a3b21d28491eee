#include "live/support/relay.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace kestov::testing {

Relay::Relay(int upstream, std::function<void(std::string_view)> sent)
    : upstream_(upstream), sent_(std::move(sent)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 16);
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  accepting_ = std::thread([this] { accept(); });
}

Relay::~Relay() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  accepting_.join();
  cut();
  for (std::thread& pump : pumps_) pump.join();
  ::close(listener_);
}

void Relay::cut() {
  std::lock_guard lock(mutex_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void Relay::accept() {
  while (!stopping_) {
    const int near = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (near < 0) return;
    const int far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(upstream_));
    if (::connect(far, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(near);
      ::close(far);
      continue;
    }
    std::lock_guard lock(mutex_);
    open_.insert(near);
    open_.insert(far);
    // Each way on its own, as the network buffers each way apart: one copy that waited for
    // a full side to drain while the other side filled up would hold both ends still.
    auto left = std::make_shared<std::atomic<int>>(2);
    pumps_.emplace_back([this, near, far, left] { pump(near, far, *left, true); });
    pumps_.emplace_back([this, near, far, left] { pump(far, near, *left, false); });
  }
}

// Copies `from` to `to` until either ends; then the connection ends both ways, and the last
// of its two copies closes it.
void Relay::pump(int from, int to, std::atomic<int>& left, bool from_client) {
  char chunk[65536];
  for (bool open = true; open;) {
    const ssize_t got = ::read(from, chunk, sizeof chunk);
    if (got <= 0) break;
    if (from_client && sent_) sent_(std::string_view(chunk, std::size_t(got)));
    // MSG_NOSIGNAL: a peer gone mid-copy ends this copy, not the whole test binary.
    for (ssize_t sent = 0; sent < got && open;) {
      const ssize_t n = ::send(to, chunk + sent, std::size_t(got - sent), MSG_NOSIGNAL);
      if (n <= 0) open = false;
      sent += n;
    }
  }
  std::lock_guard lock(mutex_);
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
  if (--left > 0) return;
  open_.erase(from);
  open_.erase(to);
  ::close(from);
  ::close(to);
}

}  // namespace kestov::testing
