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
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    remote_ports_.insert(req.remote_port);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  port_ = serving_.start(*server_);
}

Server::~Server() {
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
  released_cv_.wait_for(lock, limit, [this] { return released_; });
}

void Server::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuer_key,
              const char* usage) {
  static long serial = 1;
  Cert cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_extension(cert.get(), signer, NID_ext_key_usage, usage);
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string write_cert(const fs::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "wb");
  PEM_write_X509(f, cert);
  std::fclose(f);
  return path.string();
}

std::string write_key(const fs::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  return path.string();
}

}  // namespace

Pki make_pki(const fs::path& folder) {
  Key ca_key = new_key(), server_key = new_key(), client_key = new_key(), other = new_key();
  Cert ca = new_cert(ca_key.get(), "Kestov Test CA", nullptr, nullptr, nullptr);
  Cert server = new_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), "serverAuth");
  Cert client = new_cert(client_key.get(), "client", ca.get(), ca_key.get(), "clientAuth");
  return Pki{write_cert(folder / "ca.pem", ca.get()),
             write_cert(folder / "server.pem", server.get()),
             write_key(folder / "server.key", server_key.get()),
             write_cert(folder / "client.pem", client.get()),
             write_key(folder / "client.key", client_key.get()),
             write_key(folder / "other.key", other.get())};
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
        forwarded += "\r\n" + rest.substr(at);
        break;
      }
      const std::string lowered = [&] {
        std::string s = header.substr(0, header.find(':'));
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
      }();
      if (lowered != "connection" && lowered != "proxy-connection") forwarded += header + "\r\n";
    }
    upstream = connect_local(port_of(authority, 80));
    if (upstream >= 0 && write_all(upstream, forwarded)) relay(client, upstream, stop_);
  }
  if (upstream >= 0) ::close(upstream);
  ::close(client);
}

}  // namespace kestov::peers
