/*
 * Finds the tokens stored for a request's OAuth settings and hands the access token to the send,
 * trading the refresh token for new ones when expiry is near. attach drives this: config resolves
 * the settings and hashes part of them into a key, load reads the store, exchange posts to the
 * token endpoint, and save writes the result back before it is used. Concurrent sends share the
 * secret store and a process-wide map of locks by key, so a refresh takes the lock first and then
 * reads the store again.
 */
#include "engine/oauth.hpp"

#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "engine/http.hpp"
#include "engine/network.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"
#include "workspace/secrets.hpp"

namespace kestov::oauth {
namespace asio = boost::asio;
namespace {

// Ceiling at which the expiry sums stop; wrapping past it would make a far-off expiry look long
// gone.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Trims before interpolating, so blanks typed around a setting go while blanks inside a variable's
// value stay.
std::string resolve(const env::Environment& context, std::string_view text) {
  return context.interpolate(text::trim(text));
}

// One waiter at a time per key; the next is resumed on its own executor when the holder leaves.
class KeyLock {
 public:
  template <class Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          // Tracked work keeps the waiter's execution context from running dry and returning while
          // the handler is still queued here.
          auto executor =
              asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                           asio::execution::outstanding_work.tracked);
          // std::function needs a copyable target and a completion handler may be move-only, so
          // the handler sits behind a shared_ptr.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          // Posting, not calling, means the waiter never runs inside async_lock or on the stack of
          // whoever unlocks.
          auto resume = [executor, shared] { asio::post(executor, [shared] { (*shared)(); }); };
          std::unique_lock lock(mutex_);
          if (held_) {
            waiters_.push_back(std::move(resume));
            return;
          }
          held_ = true;
          lock.unlock();
          resume();
        },
        token);
  }

  void unlock() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // held_ stays true through the handover, so a newcomer arriving before the waiter resumes
    // queues up and cannot overtake it.
    auto next = std::move(waiters_.front());  // the lock passes straight to the next waiter
    waiters_.pop_front();
    lock.unlock();
    next();
  }

 private:
  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

// The map holds only weak pointers, so a lock lives as long as some caller keeps the returned
// pointer. Expired entries are swept on each call, which keeps the map from growing with every key
// ever used.
std::shared_ptr<KeyLock> lock_for(const std::string& key) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<KeyLock>> locks;
  std::lock_guard guard(mutex);
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks[key];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<KeyLock>();
    slot = lock;
  }
  return lock;
}

// Releases on every way out of the scope, early co_return included. Create it only once the lock
// is held, and don't copy it: each copy would unlock again.
struct Unlock {
  std::shared_ptr<KeyLock> lock;
  ~Unlock() { lock->unlock(); }
};

// With the margin of 30, at 1000 a token expiring at 1030 is due and one expiring at 1031 is not.
// Without an expiry it is never due.
bool due(const Tokens& tokens, std::uint64_t at) {
  if (!tokens.expires_at) return false;
  const std::uint64_t soon = at > kMax - kRefreshMargin ? kMax : at + kRefreshMargin;
  return soon >= *tokens.expires_at;
}

// A non-negative integer, or a text of decimal digits with an optional leading "+".
std::optional<std::uint64_t> seconds_of(const nlohmann::json& value) {
  // Must come before the signed case: is_number_integer is also true for unsigned values, and
  // those above the int64 range would not survive that conversion.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Stops at kMax instead of wrapping, and stays there for further digits. The loop still runs
    // on, so a stray character after a huge number is rejected.
    out = out > (kMax - digit) / 10 ? kMax : out * 10 + digit;
  }
  return out;
}

}  // namespace

std::uint64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Error invalid(std::string message) { return Error::message(std::move(message)); }

Result<std::optional<Config>> config(const model::Request& request,
                                     const env::Environment& context) {
  if (!request.auth) return std::nullopt;
  const auto* code = std::get_if<model::auth::OAuth2Code>(&*request.auth);
  if (!code) return std::nullopt;
  Config out;
  out.auth_url = resolve(context, code->auth_url);
  out.token_url = resolve(context, code->token_url);
  out.client_id = resolve(context, code->client_id);
  out.scope = resolve(context, code->scope);
  const auto address = url::parse_known(resolve(context, request.url), context.address.get());
  auto origin = url::origin(address ? &*address : nullptr);
  if (!origin) return fail(std::move(origin).error());
  // Null when the context has no root. Otherwise the canonical path is used, so a root reached
  // through a symlink gives the same key; if it can't be resolved, the path goes in as written.
  nlohmann::json root = nullptr;
  if (context.root) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(*context.root, ec);
    root = ec ? context.root->string() : canonical.string();
  }
  // Order and content of this array decide the key: changing either orphans stored logins. The
  // client secret and redirect URL are left out, so editing those keeps the login.
  const nlohmann::json parts = {root, out.auth_url, out.token_url, out.client_id, out.scope,
                                *origin};
  // Both programs hash this exact text, so a login made in one is found by the other.
  const std::string compact = parts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.key = "oauth\n" + crypto::sha256_hex(compact);
  out.client_secret = resolve(context, code->client_secret);
  out.redirect_uri = resolve(context, code->redirect_uri);
  // Checked after interpolation, so a variable that expands to nothing also gets the default.
  if (out.redirect_uri.empty()) out.redirect_uri = kDefaultRedirect;
  out.network = context.network;
  return out;
}

std::string to_json(const Tokens& tokens) {
  nlohmann::ordered_json out;
  out["access_token"] = tokens.access_token;
  out["refresh_token"] = tokens.refresh_token ? nlohmann::ordered_json(*tokens.refresh_token)
                                              : nlohmann::ordered_json(nullptr);
  out["expires_at"] = tokens.expires_at ? nlohmann::ordered_json(*tokens.expires_at)
                                        : nlohmann::ordered_json(nullptr);
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A missing or null optional field counts as absent, but one of the wrong type rejects the whole
// text, as does a missing access token. Parsing reports bad JSON as a discarded value, not an
// exception.
std::optional<Tokens> from_json(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto access = doc.find("access_token");
  if (access == doc.end() || !access->is_string()) return std::nullopt;
  Tokens tokens{access->get<std::string>(), std::nullopt, std::nullopt};
  if (auto it = doc.find("refresh_token"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    tokens.refresh_token = it->get<std::string>();
  }
  if (auto it = doc.find("expires_at"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return std::nullopt;
    tokens.expires_at = it->get<std::uint64_t>();
  }
  return tokens;
}

Result<std::optional<Tokens>> load(secrets::SecretStore& store, std::string_view key) {
  auto value = store.get(key);
  if (!value) return fail(std::move(value).error());
  if (!*value) return std::nullopt;
  return from_json(**value);
}

Result<void> save(secrets::SecretStore& store, std::string_view key, const Tokens& tokens) {
  return store.set(key, to_json(tokens));
}

Result<url::Url> secure(std::string_view label, std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return fail(Error::message(fmt::format("OAuth: enter the {} as a full address", label)));
  if (parsed->scheme == "https") return parsed;
  const std::string host = parsed->host.value_or("");
  if (parsed->scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]")) {
    return parsed;
  }
  return fail(Error::message(fmt::format("OAuth: the {} must use https", label)));
}

// `config` is held by reference across the await, so the caller must keep it alive until the
// exchange ends; attach keeps it in its own coroutine frame.
asio::awaitable<Result<Tokens>> exchange(const Config& config,
                                         std::vector<std::pair<std::string, std::string>> form,
                                         Clock clock) {
  auto checked = secure("token URL", config.token_url);
  if (!checked) co_return fail(std::move(checked).error());
  auto client = network::apply(config.network, http::builder(), config.token_url);
  if (!client) co_return fail(std::move(client).error());
  // Set after network::apply so that these values win over whatever the settings put on the
  // client.
  client->timeout = kExchangeTimeLimit;
  client->follow_redirects = false;  // the client secret never follows a redirect
  client->jar.reset();
  form.emplace_back("client_id", config.client_id);
  http::Headers headers = {{"accept", "application/json"},
                           {"content-type", "application/x-www-form-urlencoded"}};
  if (!config.client_secret.empty()) {
    headers.emplace_back("authorization",
                         "Basic " + crypto::base64(config.client_id + ":" + config.client_secret));
  }
  // Named first: g++ 12 miscompiles a braced temporary handed to a coroutine by value.
  http::BuiltRequest prepared{std::move(*client), "POST", config.token_url, std::move(headers),
                              url::form_encode(form), {}};
  auto answer = co_await http::send_with(std::move(prepared));
  if (!answer) co_return fail(std::move(answer).error());
  auto doc = nlohmann::json::parse(answer->body, nullptr, false);
  // A body that is not JSON becomes null, so the lookups below find nothing and the failure still
  // reports the status.
  if (doc.is_discarded()) doc = nullptr;
  const auto member = [&](const char* key) -> const nlohmann::json* {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto* m = member(key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
  };
  const auto access = text("access_token");
  // Both are required: a 200 that carries an error object instead of a token falls through to the
  // failure below.
  if (answer->status >= 200 && answer->status <= 299 && access) {
    Tokens tokens{*access, text("refresh_token"), std::nullopt};
    if (auto* expires_in = member("expires_in")) {
      if (auto seconds = seconds_of(*expires_in)) {
        // Read once the answer is in: at 1000, an expires_in of 3600 gives 4600, which due reports
        // from 4570 on. An unreadable expires_in leaves the expiry absent.
        const std::uint64_t at = clock();
        tokens.expires_at = *seconds > kMax - at ? kMax : at + *seconds;
      }
    }
    co_return tokens;
  }
  const std::string reason = text("error_description").value_or(
      text("error").value_or("no access_token in the response"));
  co_return fail(invalid(fmt::format("OAuth token request failed ({}): {}", answer->status, reason)));
}

// With no OAuth settings or no stored login this succeeds and leaves context.token alone, as do
// the failures; the token is set only at the very end.
asio::awaitable<Result<void>> attach(const model::Request& request, env::Environment& context,
                                     secrets::SecretStore& store, Clock clock) {
  auto settings = config(request, context);
  if (!settings) co_return fail(std::move(settings).error());
  if (!*settings) co_return Result<void>{};
  const Config& cfg = **settings;
  auto stored = load(store, cfg.key);
  if (!stored) co_return fail(std::move(stored).error());
  if (!*stored) co_return Result<void>{};
  Tokens tokens = std::move(**stored);
  // A first look without the lock, so sends with a fresh token never wait for one another.
  if (due(tokens, clock())) {
    // With rotating refresh tokens, two refreshes of one login would spend the same refresh
    // token twice and the loser would end the login; so they take turns, and each reads the
    // store again once it is its turn.
    auto lock = lock_for(cfg.key);
    // Suspends this coroutine, not its thread.
    co_await lock->async_lock(asio::use_awaitable);
    // Lives until after save, so the next in line reads the new tokens: if two sends find one
    // token due, the second normally sees it renewed and skips its own exchange.
    Unlock unlock{lock};
    auto again = load(store, cfg.key);
    if (!again) co_return fail(std::move(again).error());
    if (!*again) co_return Result<void>{};
    tokens = std::move(**again);
    if (due(tokens, clock())) {
      if (!tokens.refresh_token) {
        co_return fail(invalid("the login has expired: log in again under Authorization"));
      }
      std::vector<std::pair<std::string, std::string>> form;
      form.emplace_back("grant_type", "refresh_token");
      form.emplace_back("refresh_token", *tokens.refresh_token);
      auto fresh = co_await exchange(cfg, std::move(form), clock);
      if (!fresh) co_return fail(std::move(fresh).error());
      // A server may omit the refresh token when the old one stays valid; without this carry-over
      // the next refresh would report an expired login.
      if (!fresh->refresh_token) fresh->refresh_token = tokens.refresh_token;
      auto saved = save(store, cfg.key, *fresh);
      // A failed save fails the send too, although the new access token is at hand.
      if (!saved) co_return fail(std::move(saved).error());
      tokens = std::move(*fresh);
    }
  }
  context.token = tokens.access_token;
  co_return Result<void>{};
}

}  // namespace kestov::oauth
