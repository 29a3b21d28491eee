/*
 * Puts the user's network settings onto an HTTP client: certificate checking, the proxy and a
 * client certificate chosen by the address being called. apply is the entry point and works on its
 * own copy of the client, which it returns changed or replaces with an error. The proxy text is
 * first brought into full URL form. A certificate entry is matched by host, its two files are read
 * and joined into one PEM text, and OpenSSL checks that text before the client gets it.
 */
#include "engine/network.hpp"

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/text.hpp"
#include "base/url.hpp"

namespace kestov::network {
namespace {

bool is_socks(std::string_view scheme) {
  return scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h";
}

// A host can be present yet empty; both cases count as having none.
bool has_host(const url::Url& url) { return url.host && !url.host->empty(); }

Result<std::string> proxy_url(std::string_view text) {
  const Error invalid = Error::message("the proxy address is not valid");
  auto parsed = url::parse(text);
  if (parsed && has_host(*parsed)) {
    // Only a missing port is filled in, so a port written in the address stays.
    if (!parsed->port && is_socks(parsed->scheme)) parsed->port = kSocksPort;
    return parsed->href();
  }
  // No scheme of its own ("proxy.test:3128", or "localhost:8080" read as a scheme): plain HTTP.
  const bool schemeless = parsed ? parsed->opaque_path
                                 : parsed.error().payload() == "relative URL without a base";
  // An address with a real scheme but no host ends here instead of getting a second scheme. The
  // relative case is known by the parser's exact error text, so the two must stay in step.
  if (!schemeless) return fail(invalid);
  auto again = url::parse(fmt::format("http://{}", text));
  if (!again || !has_host(*again)) return fail(invalid);
  return again->href();
}

Result<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, as later calls may overwrite errno.
    const int code = errno;
    return fail(Error::message(fmt::format(
        "client certificate {}: {}", path,
        Error::io(std::error_code(code, std::system_category())).payload())));
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Takes the oldest queued error and empties the queue, so leftovers are not blamed on a later
// OpenSSL call in this thread.
std::string openssl_reason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason ? std::string(reason) : std::string(fallback);
}

// Proves the PEM text holds a certificate and its matching private key before any send.
Result<void> check_identity(const std::string& pem) {
  const auto invalid = [](std::string why) {
    return fail(Error::message(fmt::format("client certificate: {}", why)));
  };
  using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
  // The BIO reads from pem without copying it. The key gets a second BIO that starts from the
  // beginning again, so the order of the two blocks does not matter.
  Bio certs(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return invalid(openssl_reason("no certificate in the PEM text"));
  Bio keys(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  ERR_clear_error();
  if (!key) return invalid("no private key in the PEM text");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return invalid("the private key does not match the certificate");
  }
  return {};
}

// Returns the first matching entry or null. The pointer leads into settings.certs and is good only
// as long as that list is unchanged.
const ClientCert* choose(const Network& settings, std::string_view address,
                        const url::Parsed* known) {
  if (settings.certs.empty()) return nullptr;  // spares every send a parse of its address
  auto parsed = url::parse_known(address, known);
  if (!parsed || !has_host(*parsed)) return nullptr;
  const auto port = parsed->port_or_default();
  if (!port) return nullptr;
  const std::string host = *parsed->host;
  const std::string host_port = fmt::format("{}:{}", host, *port);
  for (const auto& entry : settings.certs) {
    const auto wanted = text::trim(entry.host);
    if (text::equals_ignore_ascii_case(wanted, host) ||
        text::equals_ignore_ascii_case(wanted, host_port)) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

Result<http::Client> apply(const Network& settings, http::Client client, std::string_view url,
                           const url::Parsed* known) {
  // The setting can only switch this on; a client that is already insecure stays so.
  if (settings.insecure) client.insecure = true;
  const auto proxy = text::trim(settings.proxy);
  if (!proxy.empty()) {
    auto address = proxy_url(proxy);
    if (!address) return fail(std::move(address).error());
    client.proxy = std::move(*address);
  }
  const ClientCert* entry = choose(settings, url, known);
  if (!entry) return client;
  auto cert = read_whole(entry->cert);
  if (!cert) return fail(std::move(cert).error());
  auto key = read_whole(entry->key);
  if (!key) return fail(std::move(key).error());
  // The line feed keeps the END line of a certificate file without a final one apart from the
  // BEGIN line of the key.
  std::string pem = *cert + "\n" + *key;
  auto usable = check_identity(pem);
  if (!usable) return fail(std::move(usable).error());
  client.identity = std::move(pem);
  // A client certificate proves who we are to this host only; a redirect must not carry it on.
  client.follow_redirects = false;
  return client;
}

}  // namespace kestov::network
