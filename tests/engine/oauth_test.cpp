/*
 * Checks the OAuth login from its storage key to the token put on a send. config() derives the key
 * from a request and an environment, save() and load() keep tokens under it, and attach() loads
 * them, refreshes them at the token endpoint when they are near expiry, saves the result and sets
 * the token in the environment. exchange() is also tested alone for how it reads answers. The last
 * tests cover client credentials, where http::send fetches the token itself. A fixed clock makes
 * the expiry sums exact.
 */
#include "engine/oauth.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/http.hpp"
#include "engine/support/peers.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"
#include "workspace/secrets.hpp"

namespace kestov::oauth {
namespace {

using peers::run;

// Expiries are this plus the lifetime in the answer: 1700000000 + 3600 = 1700003600.
constexpr std::uint64_t kNow = 1'700'000'000;
std::uint64_t fixed_clock() { return kNow; }

// Client secret and redirect URI stay empty, so tests that need them set them afterwards, and
// config() supplies its default callback address.
model::Request code_request(std::string url, std::string token_url, std::string scope = "s") {
  auto request = model::Request::make("GET", std::move(url));
  request.auth = model::auth::OAuth2Code{"https://auth.test/authorize", std::move(token_url),
                                         "app", "", std::move(scope), ""};
  return request;
}

TEST(OAuthKey, DependsOnWhereTheLoginBelongsNotOnSecrets) {
  auto context = env::Environment::make();
  context.root = "/collections/one";
  // config() returns a result that holds an optional, so both layers are checked before use. The
  // checks are EXPECT because ASSERT needs a function returning void, and this lambda returns the
  // key.
  const auto key = [&](const model::Request& r, const env::Environment& c) {
    auto cfg = config(r, c);
    EXPECT_TRUE(cfg && *cfg);
    return (*cfg)->key;
  };
  const auto base = code_request("https://api.test/v1/a", "https://auth.test/token");
  const std::string k = key(base, context);
  EXPECT_TRUE(k.starts_with("oauth\n"));
  // Five letters and a newline, then 64 hex digits for the 256-bit hash.
  EXPECT_EQ(k.size(), 6u + 64u);
  // Only the origin of the request URL counts, so another path and query on the same host share
  // the login.
  auto other_path = code_request("https://api.test/v2/b?q", "https://auth.test/token");
  auto secret = base;
  // Neither field enters the key, so changing the secret or the callback address still finds the
  // stored login.
  std::get<model::auth::OAuth2Code>(*secret.auth).client_secret = "s3";
  std::get<model::auth::OAuth2Code>(*secret.auth).redirect_uri = "http://127.0.0.1:1/cb";
  EXPECT_EQ(key(other_path, context), k);
  EXPECT_EQ(key(secret, context), k);
  // Port, scheme, host and scope change in turn, and each must give a new key. The paths differ
  // from the base request too, but the check above has shown that they do not matter.
  for (const auto& changed : {code_request("https://api.test:8443/", "https://auth.test/token"),
                              code_request("http://api.test/", "https://auth.test/token"),
                              code_request("https://api2.test/", "https://auth.test/token"),
                              code_request("https://api.test/", "https://auth.test/token", "t")}) {
    SCOPED_TRACE(changed.url);
    EXPECT_NE(key(changed, context), k);
  }
  // The root is part of the key, so identical requests in two collections have separate logins.
  auto elsewhere = context;
  elsewhere.root = "/collections/two";
  EXPECT_NE(key(base, elsewhere), k);
  auto cfg = config(base, context);
  EXPECT_EQ((*cfg)->redirect_uri, "http://127.0.0.1:8765/callback");
  // A relative address has no origin to build a key from, so config() fails instead of returning a
  // key.
  auto no_origin = code_request("api/users", "https://auth.test/token");
  auto failed = config(no_origin, context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()), "enter a full address, starting with http:// or https://");
}

// Known answers computed apart from this code (SHA-256 of the compact JSON array), so both
// programs finding one login is checked against the bytes, not against itself.
TEST(OAuthKey, MatchesKnownAnswers) {
  struct Case {
    std::optional<std::filesystem::path> root;
    std::string url, scope, key;
  };
  // The second root mixes a non-ASCII letter, quotes, a backslash, a tab and control characters,
  // where JSON writers may escape differently. A different escape would change the bytes and so
  // the hash. The third case has no root at all.
  const Case cases[] = {
      {"/collections/one", "https://api.test/v1/a", "s",
       "fb57e6964c5f8583abc455d17cf1a5808b1fe0ecc30f9d3a9490e5a2bd0eea56"},
      {"/nonexistent/kestov/caf\u00e9 \"x\"\\\t\x01/\x7f", "https://api.test:8443/p", "read write",
       "bcc042212210656a46b0fa3faa3422306e074c98cd872ebcf272f195b6987cb1"},
      {std::nullopt, "http://127.0.0.1:9/x", "s",
       "59dbae7474c45c4722e9ea97eafa1d267d1b9f491b8298d75aa4f9d262decab7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto context = env::Environment::make();
    context.root = c.root;
    auto cfg = config(code_request(c.url, "https://auth.test/token", c.scope), context);
    ASSERT_TRUE(cfg && *cfg);
    EXPECT_EQ((*cfg)->key, "oauth\n" + c.key);
  }
}

TEST(OAuthSecure, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case { std::string address; std::string error; };
  // An empty error means the address is accepted. Plain http passes only for the loopback hosts,
  // IPv6 included. An address without a scheme gets its own message, not the https one. The label
  // passed to secure() appears in both texts.
  const Case cases[] = {
      {"https://auth.test/token", ""},
      {"http://localhost:9/token", ""},
      {"http://127.0.0.1/token", ""},
      {"http://[::1]:8080/token", ""},
      {"http://auth.test/token", "OAuth: the token URL must use https"},
      {"auth.test/token", "OAuth: enter the token URL as a full address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto parsed = secure("token URL", c.address);
    EXPECT_EQ(parsed ? "" : to_string(parsed.error()), c.error);
  }
}

TEST(OAuthStore, StoredFormReadsBackAndJunkCountsAsNothing) {
  secrets::MemoryStore store;
  // The missing refresh token must be written as an explicit null, not left out, as the exact
  // stored text below shows.
  const Tokens tokens{"a", std::nullopt, 42};
  ASSERT_TRUE(save(store, "k", tokens));
  EXPECT_EQ(store.items["k"], R"({"access_token":"a","refresh_token":null,"expires_at":42})");
  auto loaded = load(store, "k");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, tokens);
  // In turn: no JSON, no access token, an access token of the wrong type, a negative expiry, and
  // text after a valid object.
  for (std::string junk : {"not json", R"({"refresh_token":"r"})", R"({"access_token":1})",
                           R"({"access_token":"a","expires_at":-1})", R"({"access_token":"a"} x)"}) {
    SCOPED_TRACE(junk);
    store.items["k"] = junk;
    auto none = load(store, "k");
    // Unreadable content is a successful load with no tokens, so the user counts as logged out and
    // does not see a storage error.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(store.items["k"], junk);  // left in place
  }
}

// A token endpoint that rotates refresh tokens: each one works once.
class OAuthRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http().Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      last_body_ = req.body;
      if (delay_) std::this_thread::sleep_for(*delay_);
      // A canned answer wins over the rotation below: the presented refresh token is not checked
      // and live_refresh_ does not move.
      if (!answer_.empty()) return res.set_content(answer_, "application/json"), void();
      const auto presented = req.get_param_value("refresh_token");
      if (presented != live_refresh_) {
        res.status = 400;
        return res.set_content(R"({"error":"invalid_grant"})", "application/json");
      }
      // The first valid refresh hands out a1 and r1 and makes r1 the only token accepted next.
      // Presenting r0 again then gets invalid_grant.
      ++generation_;
      live_refresh_ = fmt::format("r{}", generation_);
      res.set_content(fmt::format(R"({{"access_token":"a{}","refresh_token":"{}","expires_in":3600}})",
                                  generation_, live_refresh_),
                      "application/json");
    });
    // Picks its error form by a word in the request body: "both" gives error and description,
    // "only" gives the error alone, and anything else gives an error that is a number, not text.
    server_.http().Post("/err", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 400;
      res.set_content(req.body.find("both") != std::string::npos
                          ? R"({"error":"e","error_description":"d"})"
                      : req.body.find("only") != std::string::npos ? R"({"error":"e"})"
                                                                   : R"({"error":7})",
                      "application/json");
    });
    server_.http().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/token", 302);
    });
    // The server has to run before its URL goes into request_, and key_ is derived from that
    // request so that tests and attach() use the same store entry.
    server_.start();
    request_ = code_request("https://api.test/", server_.url("/token"));
    auto cfg = config(request_, context_);
    key_ = (*cfg)->key;
  }

  // A failed ASSERT here leaves only this helper, and the calling test carries on.
  void store(const Tokens& tokens) { ASSERT_TRUE(save(store_, key_, tokens)); }
  Result<void> attach_now() { return run(attach(request_, context_, store_, &fixed_clock)); }

  peers::Server server_;
  secrets::MemoryStore store_;
  // attach() reports its outcome through the token of this environment, which stays unset when
  // there is nothing to send.
  env::Environment context_ = env::Environment::make();
  model::Request request_;
  std::string key_;
  // Atomic because the handler counts on the server's side while the test reads and resets it.
  std::atomic<int> requests_ = 0;
  int generation_ = 0;
  std::string live_refresh_ = "r0";
  std::string last_body_;
  std::string answer_;
  std::optional<std::chrono::milliseconds> delay_;
};

TEST_F(OAuthRefresh, UsesStoredTokensUntilThirtySecondsBeforeExpiry) {
  struct Case { std::optional<std::uint64_t> expires_at; std::string token; int requests; };
  // A token is used as it is while more than 30 seconds remain, so 31 passes and 30 refreshes.
  // Without an expiry it is used as is. The refreshing case comes last, since it spends r0 and
  // leaves the body and the saved tokens that are checked after the loop.
  const Case cases[] = {
      {std::nullopt, "a0", 0},
      {kNow + 31, "a0", 0},
      {kNow + 30, "a1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_at.value_or(0));
    requests_ = 0;
    store({"a0", "r0", c.expires_at});
    // Cleared so that a token left by the previous case cannot satisfy the check.
    context_.token.reset();
    ASSERT_TRUE(attach_now());
    EXPECT_EQ(context_.token, c.token);
    EXPECT_EQ(requests_, c.requests);
  }
  // The client secret is empty, so the body carries the client id alone.
  EXPECT_EQ(last_body_, "grant_type=refresh_token&refresh_token=r0&client_id=app");
  auto saved = load(store_, key_);
  EXPECT_EQ(**saved, (Tokens{"a1", "r1", kNow + 3600}));
}

TEST_F(OAuthRefresh, OtherAuthsAndMissingLoginsPassUntouched) {
  auto bearer = model::Request::make("GET", "https://api.test/");
  bearer.auth = model::auth::Bearer{"b"};
  ASSERT_TRUE(run(attach(bearer, context_, store_, &fixed_clock)));
  EXPECT_FALSE(context_.token);
  ASSERT_TRUE(attach_now());  // nothing stored
  EXPECT_FALSE(context_.token);
  // attach() does not complain about a missing login. The error appears only when the headers are
  // built and no token is there.
  auto list = run(http::header_list(request_, context_));
  ASSERT_FALSE(list);
  EXPECT_EQ(to_string(list.error()), "not logged in: use Log in under Authorization");
}

// Reads work, saves fail: the keychain refusing the refreshed tokens.
class FailingSaves final : public secrets::SecretStore {
 public:
  // Keeps a reference, so the inner store must outlive this object.
  explicit FailingSaves(secrets::SecretStore& inner) : inner_(inner) {}
  Result<std::optional<std::string>> get(std::string_view account) override {
    return inner_.get(account);
  }
  Result<void> set(std::string_view, std::string_view) override {
    return std::unexpected(Error::message(std::string(secrets::MemoryStore::kFailure)));
  }
  Result<void> remove(std::string_view account) override { return inner_.remove(account); }

 private:
  secrets::SecretStore& inner_;
};

TEST_F(OAuthRefresh, KeychainFailuresOnLoadAndOnSaveAfterARefreshSendNoToken) {
  // An expiry equal to the clock is inside the 30 seconds, so these tokens need a refresh.
  store({"a0", "r0", kNow});
  // With the entry unreadable, attach() must stop before it contacts the token endpoint, so the
  // request count stays at 0.
  store_.broken.insert(key_);
  auto loaded = attach_now();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(to_string(loaded.error()), secrets::MemoryStore::kFailure);
  EXPECT_FALSE(context_.token);
  EXPECT_EQ(requests_, 0);

  store_.broken.clear();
  // The load now works through the wrapper and the refresh runs, so the failure comes from the
  // save alone.
  FailingSaves saves(store_);
  auto saved = run(attach(request_, context_, saves, &fixed_clock));
  ASSERT_FALSE(saved);
  EXPECT_EQ(to_string(saved.error()), secrets::MemoryStore::kFailure);
  EXPECT_FALSE(context_.token);  // the new token is kept nowhere, not even for this send
  EXPECT_EQ(requests_, 1);
  EXPECT_EQ(**load(store_, key_), (Tokens{"a0", "r0", kNow}));
}

TEST_F(OAuthRefresh, ExpiredWithoutRefreshTokenAsksForANewLogin) {
  // Expired and with nothing to refresh, so the error must come without any request to the
  // endpoint.
  store({"a0", std::nullopt, kNow});
  auto result = attach_now();
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()), "the login has expired: log in again under Authorization");
  EXPECT_EQ(requests_, 0);
}

TEST_F(OAuthRefresh, AnswersWithoutATokenFailAndKeepTheStore) {
  struct Case { std::string answer; std::string text; };
  // The first answer has status 200 but a token that is not text, which still counts as a failure.
  // The second has neither refresh token nor lifetime, so the store ends with "new", the old r0
  // and no expiry.
  const Case cases[] = {
      {R"({"access_token":5})", "OAuth token request failed (200): no access_token in the response"},
      {R"({"access_token":"new"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    answer_ = c.answer;
    // Stored afresh for each case, so the second does not depend on what the first left behind.
    store({"a0", "r0", kNow});
    auto result = attach_now();
    EXPECT_EQ(result ? "" : to_string(result.error()), c.text);
  }
  // The answer without a refresh token keeps the old one.
  EXPECT_EQ(**load(store_, key_), (Tokens{"new", "r0", std::nullopt}));
}

TEST_F(OAuthRefresh, ExchangeReadsReasonsAndExpiryForms) {
  auto cfg = **config(request_, context_);
  struct Case { std::string answer; std::string result; };
  // A lifetime may be a whole number or a string of digits with an optional plus sign. A fraction,
  // a negative number or a leading space leaves the expiry unknown but still accepts the token. A
  // value too large for 64 bits stops at the maximum, 18446744073709551615, and does not wrap
  // round to a time in the past.
  const Case cases[] = {
      {R"({"access_token":"t","expires_in":3600})", "t 1700003600"},
      {R"({"access_token":"t","expires_in":"3600"})", "t 1700003600"},
      {R"({"access_token":"t","expires_in":"+3600"})", "t 1700003600"},
      {R"({"access_token":"t","expires_in":3600.5})", "t -"},
      {R"({"access_token":"t","expires_in":-1})", "t -"},
      {R"({"access_token":"t","expires_in":" 3600"})", "t -"},
      {R"({"access_token":"t","expires_in":"99999999999999999999999"})", "t 18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    answer_ = c.answer;
    auto tokens = run(exchange(cfg, {}, &fixed_clock));
    ASSERT_TRUE(tokens) << to_string(tokens.error());
    EXPECT_EQ(fmt::format("{} {}", tokens->access_token,
                          tokens->expires_at ? std::to_string(*tokens->expires_at) : "-"),
              c.result);
  }
  answer_.clear();
  // The description is preferred, then the error code. An error that is not text falls back to the
  // message about the missing token.
  for (auto [field, text] : {std::pair{"both", "d"}, {"only", "e"},
                             {"number", "no access_token in the response"}}) {
    SCOPED_TRACE(field);
    auto err = cfg;
    err.token_url = server_.url("/err");
    // The extra form field carries the word that the /err handler looks for in the body.
    auto tokens = run(exchange(err, {{"x", field}}, &fixed_clock));
    ASSERT_FALSE(tokens);
    EXPECT_EQ(to_string(tokens.error()), fmt::format("OAuth token request failed (400): {}", text));
  }
  // The redirect is not followed: its own status, 302, is reported as the failure.
  auto moved = cfg;
  moved.token_url = server_.url("/moved");
  auto redirected = run(exchange(moved, {}, &fixed_clock));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(to_string(redirected.error()),
            "OAuth token request failed (302): no access_token in the response");
}

TEST_F(OAuthRefresh, ParallelRefreshesOfOneLoginSpendTheRefreshTokenOnce) {
  store({"a0", "r0", kNow});
  // Holds the first refresh open long enough for the second coroutine to start while it is still
  // running.
  delay_ = std::chrono::milliseconds(200);
  boost::asio::io_context io;
  // Each send has its own copy of the environment, so both must receive the token and not just the
  // one that did the refresh.
  auto first = context_, second = context_;
  int ok = 0;
  for (auto* context : {&first, &second}) {
    boost::asio::co_spawn(io, attach(request_, *context, store_, &fixed_clock),
                          [&](std::exception_ptr, Result<void> r) { ok += r.has_value(); });
  }
  // Runs both coroutines on this thread until they finish. If the second had presented r0 again,
  // the endpoint would have answered invalid_grant, giving two requests and only one success.
  io.run();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(requests_, 1);
  EXPECT_EQ(first.token, "a1");
  EXPECT_EQ(second.token, "a1");
}

TEST(OAuthClientCredentials, FetchesATokenForEverySend) {
  peers::Server server;
  std::atomic<int> tokens = 0;
  std::string seen_auth, seen_body;
  // The scope selects the answer: "deny" is an error with a reason, "junk" is a 200 that is not
  // JSON, and anything else yields cc1, cc2 and so on.
  server.http().Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
    seen_auth = req.get_header_value("Authorization");
    seen_body = req.body;
    if (req.get_param_value("scope") == "deny") {
      res.status = 401;
      return res.set_content(R"({"error":"x","error_description":"bad client"})", "application/json");
    }
    if (req.get_param_value("scope") == "junk") return res.set_content("<html>", "text/html");
    res.set_content(fmt::format(R"({{"access_token":"cc{}"}})", ++tokens), "application/json");
  });
  // Echoes the header, so the response body shows which token the send carried.
  server.http().Get("/api", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization"), "text/plain");
  });
  server.start();
  auto context = env::Environment::make();
  auto request = model::Request::make("GET", server.url("/api"));
  request.auth = model::auth::OAuth2{server.url("/token"), "id", "secret", ""};
  // The same request and context are sent twice, and the second must carry cc2. A cached token
  // would repeat cc1.
  for (int i = 1; i <= 2; ++i) {
    auto response = run(http::send(request, context));
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->body, fmt::format("Bearer cc{}", i));
  }
  // The Base64 form of "id:secret": the client credentials travel in the header and not in the
  // body.
  EXPECT_EQ(seen_auth, "Basic aWQ6c2VjcmV0");
  EXPECT_EQ(seen_body, "grant_type=client_credentials");  // no scope when it is empty
  struct Case { std::string scope, text; };
  const Case cases[] = {
      {"deny", "OAuth2 token request failed (401): bad client"},
      {"junk", "OAuth2 token request failed (200): no access_token in the response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    std::get<model::auth::OAuth2>(*request.auth).scope = c.scope;
    auto response = run(http::send(request, context));
    ASSERT_FALSE(response);
    EXPECT_EQ(to_string(response.error()), c.text);
  }
}


TEST(OAuthClientCredentials, TheClientSecretNeverFollowsARedirectElsewhere) {
  peers::Server other;
  // A start value that differs from an empty header. Ending as "" proves that the redirect was
  // followed and arrived without credentials, while "unset" would mean that this server was never
  // reached.
  std::string reached_auth = "unset";
  other.http().Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
    reached_auth = req.get_header_value("Authorization");
    res.set_content(R"({"access_token":"t"})", "application/json");
  });
  other.start();
  peers::Server server;
  server.http().Post("/token", [&](const httplib::Request&, httplib::Response& res) {
    // Status 307 keeps the method and body, so the request arrives as a POST and meets the handler
    // above. The other server listens on its own port, which makes it a different origin.
    res.set_redirect(other.url("/token"), 307);
  });
  server.http().Get("/api", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.start();
  auto request = model::Request::make("GET", server.url("/api"));
  request.auth = model::auth::OAuth2{server.url("/token"), "id", "secret", ""};
  auto response = run(http::send(request, env::Environment::make()));
  ASSERT_TRUE(response) << to_string(response.error());
  EXPECT_EQ(reached_auth, "");  // the Basic credentials stayed with the first origin
}

}  // namespace
}  // namespace kestov::oauth
