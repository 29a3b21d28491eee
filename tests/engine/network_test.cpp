/*
 * Checks how the proxy, client certificate and insecure settings shape an HTTP client. The first
 * tests call apply() on a fresh builder and inspect the client or error it returns, so they need
 * no peer. The later ones register handlers on a peers::Server, start it, and drive http::send
 * through run(), with the settings held in the network member of an env::Environment. Tests change
 * those settings between sends on one context to show that each send obeys the current values.
 */
#include "engine/network.hpp"

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/support/peers.hpp"
#include "model/request.hpp"
#include "support/scratch.hpp"
#include "workspace/env.hpp"

namespace kestov::network {
namespace {

using peers::run;

TEST(NetworkProxy, ReadsTheProxyAddress) {
  struct Case { std::string proxy; std::optional<std::string> url; };
  const Case cases[] = {
      {"   ", std::nullopt},
      {"localhost:8080", "http://localhost:8080/"},
      {" proxy.test:3128 ", "http://proxy.test:3128/"},
      {"http://proxy.test", "http://proxy.test/"},
      {"socks5://proxy.test", "socks5://proxy.test:1080"},
      {"socks5h://proxy.test:9050", "socks5h://proxy.test:9050"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto client = apply({false, c.proxy, {}}, http::builder(), "http://a.test/");
    ASSERT_TRUE(client) << to_string(client.error());
    EXPECT_EQ(client->proxy, c.url);
  }
  // In turn: no host, a space inside the host, and a port above 65535. All three give the same
  // message, which does not repeat the address.
  for (std::string bad : {"http://", "http://a b:1", "http://proxy.test:99999"}) {
    SCOPED_TRACE(bad);
    auto client = apply({false, bad, {}}, http::builder(), "http://a.test/");
    ASSERT_FALSE(client);
    EXPECT_EQ(to_string(client.error()), "the proxy address is not valid");
  }
}

class NetworkTls : public testing::Scratch {
 protected:
  // The base SetUp runs first because make_pki is handed folder_, which belongs to Scratch.
  void SetUp() override {
    Scratch::SetUp();
    pki_ = peers::make_pki(folder_);
  }
  peers::Pki pki_;
};

TEST_F(NetworkTls, ChoosesTheCertificateByHostAndPort) {
  struct Case { std::vector<ClientCert> certs; std::string url; bool chosen; };
  // The spaces around the host are deliberate: matching has to trim them.
  const ClientCert good{" 127.0.0.1 ", pki_.client_cert, pki_.client_key};
  // Loading this entry would fail on its key path, so a successful apply() shows that it was never
  // read.
  const ClientCert broken{"127.0.0.1", pki_.client_cert, "/missing.key"};
  const Case cases[] = {
      {{good}, "https://127.0.0.1:9443/", true},
      {{{"LOCALHOST", pki_.client_cert, pki_.client_key}}, "https://localhost/", true},
      {{{"127.0.0.1:8443", pki_.client_cert, pki_.client_key}}, "https://127.0.0.1:9443/", false},
      {{{"127.0.0.1:443", pki_.client_cert, pki_.client_key}}, "https://127.0.0.1/", true},
      {{good, broken}, "https://127.0.0.1/", true},  // the first match wins
      {{good}, "not a url", false},
      {{good}, "foo://127.0.0.1/", false},  // no port, no default port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = apply({false, "", c.certs}, http::builder(), c.url);
    ASSERT_TRUE(client) << to_string(client.error());
    EXPECT_EQ(client->identity.has_value(), c.chosen);
    // Choosing a certificate also turns redirects off, so the two values must stay opposite in
    // every case.
    EXPECT_EQ(client->follow_redirects, !c.chosen);
  }
}

TEST_F(NetworkTls, RefusesUnreadableOrUnusableCertificates) {
  const std::string junk = (folder_ / "junk.pem").string();
  std::ofstream(junk) << "not pem";
  struct Case { ClientCert cert; std::string text; };
  // The same junk file serves once as certificate and once as key, to tell the two parse errors
  // apart. Only the unreadable file is reported with its path. The other_key case parses on both
  // sides and fails when the pair is compared.
  const Case cases[] = {
      {{"h.test", pki_.client_cert, (folder_ / "none.key").string()},
       fmt::format("client certificate {}: No such file or directory (os error 2)",
                   (folder_ / "none.key").string())},
      {{"h.test", junk, pki_.client_key}, "client certificate: no start line"},
      {{"h.test", pki_.client_cert, pki_.other_key},
       "client certificate: the private key does not match the certificate"},
      {{"h.test", pki_.client_cert, junk}, "client certificate: no private key in the PEM text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert.key);
    // The URL host equals the host of the entry. Otherwise the entry would be skipped, its files
    // left unread, and apply() would succeed.
    auto client = apply({false, "", {c.cert}}, http::builder(), "https://h.test/");
    ASSERT_FALSE(client);
    EXPECT_EQ(to_string(client.error()), c.text);
  }
}

TEST_F(NetworkTls, VerifiesServersUnlessInsecure) {
  peers::Server server(pki_.server_cert, pki_.server_key);
  server.http().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  server.start();
  auto context = env::Environment::make();
  const auto request = model::Request::make("GET", server.url("/ok"));
  auto refused = run(http::send(request, context));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(to_string(refused.error()).starts_with("request failed: error sending request: "))
      << to_string(refused.error());
  context.network.insecure = true;
  // Repeated sends with unchanged settings must share one pooled connection, which the count after
  // the loop checks.
  for (int i = 0; i < 3; ++i) {
    auto accepted = run(http::send(request, context));
    ASSERT_TRUE(accepted) << to_string(accepted.error());
    EXPECT_EQ(accepted->body, "secure");
  }
  EXPECT_EQ(server.connections(), 1u);  // one TLS connection serves the sequential sends
  // The pooled connection was never verified, so a verifying send must not ride on it.
  context.network.insecure = false;
  auto verified = run(http::send(request, context));
  ASSERT_FALSE(verified);
}

TEST_F(NetworkTls, PresentsTheClientCertificateAndFollowsNoRedirect) {
  // The extra CA argument makes this server demand a client certificate, which is why the
  // anonymous send below fails.
  peers::Server server(pki_.server_cert, pki_.server_key, pki_.ca_cert);
  server.http().Get("/who", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/elsewhere", 302);
  });
  server.start();
  auto context = env::Environment::make();
  // Server verification is off, so the first failure can only come from the missing client
  // certificate, not from the server's own one.
  context.network.insecure = true;
  const auto request = model::Request::make("GET", server.url("/who"));
  auto anonymous = run(http::send(request, context));
  ASSERT_FALSE(anonymous);
  context.network.certs = {{"127.0.0.1", pki_.client_cert, pki_.client_key}};
  auto known = run(http::send(request, context));
  ASSERT_TRUE(known) << to_string(known.error());
  // The redirect itself is the answer. No handler exists for /elsewhere, so following it would
  // have given 404 instead.
  EXPECT_EQ(known->status, 302);
}

TEST_F(NetworkTls, SendsThroughAForwardProxyExceptToLoopbackNames) {
  peers::Server plain;
  plain.http().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  plain.start();
  peers::Server tls(pki_.server_cert, pki_.server_key);
  tls.http().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("tunnelled", "text/plain");
  });
  tls.start();
  peers::Proxy proxy;
  auto context = env::Environment::make();
  // TLS inside the tunnel runs between the client and the origin server, so the test certificate
  // would still be refused without this.
  context.network.insecure = true;
  context.network.proxy = fmt::format("127.0.0.1:{}", proxy.port());  // no scheme: http://
  // origin.test resolves nowhere; only the proxy, which reaches every host locally, can answer.
  struct Case { std::string url, body, seen; };
  // A plain http request reaches the proxy as a GET with the absolute URL. An https one opens a
  // tunnel with CONNECT, host and port, and the path stays hidden from the proxy.
  const Case cases[] = {
      {fmt::format("http://origin.test:{}/ok", plain.port()), "plain",
       fmt::format("GET http://origin.test:{}/ok HTTP/1.1", plain.port())},
      {fmt::format("https://origin.test:{}/ok", tls.port()), "tunnelled",
       fmt::format("CONNECT origin.test:{} HTTP/1.1", tls.port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = run(http::send(model::Request::make("GET", c.url), context));
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->body, c.body);
    // Calling back() on an empty list is undefined, hence the assertion first.
    ASSERT_FALSE(proxy.seen().empty());
    EXPECT_EQ(proxy.seen().back(), c.seen);
  }
  const auto before = proxy.seen().size();
  auto direct = run(http::send(model::Request::make("GET", plain.url("/ok")), context));
  ASSERT_TRUE(direct) << to_string(direct.error());
  EXPECT_EQ(proxy.seen().size(), before);
}

}  // namespace
}  // namespace kestov::network
