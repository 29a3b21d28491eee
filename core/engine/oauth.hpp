#pragma once
// Stored OAuth 2 tokens of browser logins: where they live in the secret store, refreshing them
// shortly before they expire, and attaching the access token to a send.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/url.hpp"
#include "model/network.hpp"

namespace kestov::env { struct Environment; }
namespace kestov::model { struct Request; }
namespace kestov::secrets { class SecretStore; }

namespace kestov::oauth {

inline constexpr std::string_view kDefaultRedirect = "http://127.0.0.1:8765/callback";
// The whole token exchange, answer included.
inline constexpr std::chrono::milliseconds kExchangeTimeLimit{30'000};
// A token this close to its expiry is refreshed before use, so it cannot lapse in flight.
inline constexpr std::uint64_t kRefreshMargin = 30;

// The resolved OAuth settings of one request in one send context.
struct Config {
  std::string auth_url;
  std::string token_url;
  std::string client_id;
  std::string client_secret;  // empty: a public client
  std::string scope;
  std::string redirect_uri;
  network::Network network;
  std::string key;  // the secret-store account of these settings' tokens
};

struct Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_at;  // seconds since 1970; absent: never expires
  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// Seconds since 1970 (0 before it). Tests hand their own clock to `attach` and `exchange`.
using Clock = std::uint64_t (*)();
std::uint64_t now();

// Nothing when the request's auth is not `oauth2code`.
[[nodiscard]] Result<std::optional<Config>> config(const model::Request& request,
                                                   const env::Environment& context);

// The stored form: {"access_token":…,"refresh_token":…|null,"expires_at":…|null}.
std::string to_json(const Tokens& tokens);
// Absent when the text is no stored form.
std::optional<Tokens> from_json(std::string_view text);

// An unreadable stored value counts as nothing stored and is left in place.
[[nodiscard]] Result<std::optional<Tokens>> load(secrets::SecretStore& store,
                                                 std::string_view key);
[[nodiscard]] Result<void> save(secrets::SecretStore& store, std::string_view key,
                                const Tokens& tokens);

// `address` parsed, when it is https or http to a loopback host.
[[nodiscard]] Result<url::Url> secure(std::string_view label, std::string_view address);
Error invalid(std::string message);

// POSTs `form` (and client_id) to the token URL; no redirects, no cookies, 30 s.
[[nodiscard]] boost::asio::awaitable<Result<Tokens>> exchange(
    const Config& config, std::vector<std::pair<std::string, std::string>> form,
    Clock clock = &now);

// Puts the stored access token into `context.token`, refreshing it first when it is about to
// expire. Refreshes of one key run one at a time in this process, and each re-reads the store
// after its turn comes, so a rotating refresh token is never spent twice.
[[nodiscard]] boost::asio::awaitable<Result<void>> attach(const model::Request& request,
                                                          env::Environment& context,
                                                          secrets::SecretStore& store,
                                                          Clock clock = &now);

// --- browser login (authorization code with PKCE, redirect to a loopback listener) ---

// How long a login waits for the browser's redirect, and how often it looks at its cancel flag.
inline constexpr std::chrono::milliseconds kLoginTimeLimit{300'000};
inline constexpr std::chrono::milliseconds kListenPoll{200};

// 32 random bytes as base64url without padding: 43 characters. Fails with "no randomness: …".
[[nodiscard]] Result<std::string> random_state();

// The loopback HTTP listener of one login; closed when dropped.
class Listener;

// One login from its checks to its end; the listener is bound while the record lives.
struct BrowserLogin {
  Config settings;
  std::unique_ptr<Listener> listener;
  std::string callback_path;  // "/" when the redirect URL has none
  std::string state;
  std::string verifier;
  std::string authorization_url;  // the page the browser opens

  BrowserLogin();
  BrowserLogin(BrowserLogin&&) noexcept;
  BrowserLogin& operator=(BrowserLogin&&) noexcept;
  ~BrowserLogin();
};

// Checks the request's settings, binds the listener to the redirect URL's port on the loopback
// address (never shared with another socket) and builds the authorization URL.
[[nodiscard]] Result<BrowserLogin> browser_login(const model::Request& request,
                                                 const env::Environment& context);

// Blocks until the browser comes back to the callback path with the login's state, `limit`
// passes, or `cancelled` is raised (looked at every kListenPoll). Every other request is
// answered 404 and the wait goes on; the redirect gets one plain-text page, then the listener
// takes nothing more. Answers the authorization code.
[[nodiscard]] Result<std::string> wait_for_code(BrowserLogin& login, std::chrono::milliseconds limit,
                                                const std::atomic<bool>& cancelled);

// The form fields of the token request that trades the code for tokens.
std::vector<std::pair<std::string, std::string>> code_form(const BrowserLogin& login,
                                                           std::string_view code);

}  // namespace kestov::oauth
