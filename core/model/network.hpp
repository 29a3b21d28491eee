#pragma once
// The network settings of every HTTP send of a run, as plain records. They live here, below
// the engine, because the send context carries them; engine/network applies them.

#include <string>
#include <vector>

namespace kestov::network {

struct ClientCert {
  std::string host;  // "host" (any port) or "host:port"; trimmed, ASCII case ignored
  std::string cert;  // PEM file paths, used as written
  std::string key;
  friend bool operator==(const ClientCert&, const ClientCert&) = default;
};

struct Network {
  bool insecure = false;  // no server certificate verification at all
  std::string proxy;      // empty or blank: no proxy
  std::vector<ClientCert> certs;
  friend bool operator==(const Network&, const Network&) = default;
};

}  // namespace kestov::network
