#pragma once
// A listening TCP socket on 127.0.0.1 at a port the system picks, for the hand-written peers
// of tests (servers that send what no library would, a proxy, a port held busy).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestov::testing {

struct Listening {
  int fd = -1;    // -1 when the system refused
  int port = 0;
};

inline Listening listen_loopback(int backlog = 16) {
  Listening out;
  out.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (out.fd < 0 || ::bind(out.fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(out.fd, backlog) != 0 ||
      ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (out.fd >= 0) ::close(out.fd);
    return {};
  }
  out.port = ntohs(address.sin_port);
  return out;
}

}  // namespace kestov::testing
