/*
 * Signs the user in through the system browser and keeps, looks up or forgets the tokens in the
 * secret store. The commands rebuild the request from their arguments and use the key of its login
 * settings, so status, login and logout of one request meet at the same stored entry. A login goes
 * from the listener to the browser, the code, the token exchange and the store, and the first step
 * that fails ends it with nothing saved. The calls share the flag in the `logging_in` slot, which
 * a cancel or a newer login raises.
 */
#include "desktop/login.hpp"

#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gio/gio.h>

#include "base/url.hpp"
#include "desktop/context.hpp"
#include "desktop/state.hpp"
#include "engine/oauth.hpp"
#include "model/request.hpp"
#include "workspace/secrets.hpp"

namespace kestov::desktop {
namespace asio = boost::asio;

// Other schemes are refused, because the desktop would hand an address such as `file:` to whatever
// program is registered for it.
Result<void> Host::open_url(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return fail(Error::message("only http and https addresses open in the browser"));
  }
  // The serialized form: every byte that could confuse a launcher is percent-encoded.
  const std::string href = parsed->href();
  // GLib allocates the error and the caller frees it, so the message is copied into `text` before
  // `g_error_free`.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(href.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no browser to open";
    if (error) g_error_free(error);
    return fail(Error::message(fmt::format("the browser could not be opened: {}", text)));
  }
  return {};
}

namespace {

// Completions hand their error code back as a value in a tuple instead of throwing it into the
// coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The request and its environment from the send context with `path`, as a send builds them.
Result<Filled> filled_from(Context& context, Args& args) {
  auto request = saved_context(args);
  if (!request) return fail(std::move(request).error());
  return filled(context, std::move(*request));
}

// With 11 tries there are 10 pauses of 100 ms, so a lasting failure is answered after about a
// second. The loop doesn't tell failures apart, so one that waiting can't mend takes that second
// too. The pause suspends the coroutine and holds no thread.
asio::awaitable<Result<oauth::BrowserLogin>> checked_login(const Filled& given) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int attempt = 1;; ++attempt) {
    auto login = oauth::browser_login(given.request, given.environment);
    if (login || attempt == kLoginTries) co_return std::move(login);
    pause.expires_after(kLoginRetryPause);
    co_await pause.async_wait(kTuple);
  }
}

// The wait holds a thread of its own for as long as the browser takes; the runtime's threads
// stay free meanwhile.
asio::awaitable<Result<std::string>> code_from_browser(std::shared_ptr<oauth::BrowserLogin> login,
                                                       Flag cancelled) {
  using Done =
      asio::experimental::concurrent_channel<void(boost::system::error_code, Result<std::string>)>;
  // Room for one result lets the thread send before the receive below has begun to wait, without
  // losing the code.
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
  // A detached thread can outlive this coroutine's frame, so it captures its own shares of the
  // login, the flag and the channel, not references.
  std::thread([login, cancelled, done] {
    done->try_send(boost::system::error_code{},
                   oauth::wait_for_code(*login, oauth::kLoginTimeLimit, *cancelled));
  }).detach();
  auto [error, code] = co_await done->async_receive(kTuple);
  if (error) co_return fail(Error::message("the login's wait ended abnormally"));
  co_return std::move(code);
}

}  // namespace

namespace login {

// False means either that the request yields no login settings or that nothing is stored under
// their key; a store that can't be read is an error, not false.
asio::awaitable<Result<Json>> oauth_status(Context& context, Args args) {
  auto given = filled_from(context, args);
  if (!given) co_return fail(std::move(given).error());
  auto settings = oauth::config(given->request, given->environment);
  if (!settings) co_return fail(std::move(settings).error());
  if (!*settings) co_return Json(false);
  auto stored = oauth::load(context.secrets, (*settings)->key);
  if (!stored) co_return fail(std::move(stored).error());
  co_return Json(stored->has_value());
}

asio::awaitable<Result<Json>> oauth_logout(Context& context, Args args) {
  auto given = filled_from(context, args);
  if (!given) co_return fail(std::move(given).error());
  auto settings = oauth::config(given->request, given->environment);
  if (!settings) co_return fail(std::move(settings).error());
  if (!*settings) co_return Json(nullptr);
  auto removed = context.secrets.remove((*settings)->key);
  if (!removed) co_return fail(std::move(removed).error());
  co_return Json(nullptr);
}

asio::awaitable<Result<Json>> oauth_login(Context& context, Args args) {
  // A login still waiting gives up its listener, so this one can bind the same port.
  cancel_login(context.state.logging_in);
  auto given = filled_from(context, args);
  if (!given) co_return fail(std::move(given).error());
  auto checked = co_await checked_login(*given);
  if (!checked) co_return fail(std::move(checked).error());
  auto login = std::make_shared<oauth::BrowserLogin>(std::move(*checked));
  Flag cancelled = make_flag();
  {
    // The flag is in its slot before the browser opens, so a cancel can reach this login from the
    // moment the user sees the page.
    std::lock_guard guard(context.state.logging_in.lock);
    context.state.logging_in.flag = cancelled;
  }
  auto opened = context.host.open_url(login->authorization_url);
  if (!opened) co_return fail(std::move(opened).error());
  auto code = co_await code_from_browser(login, cancelled);
  if (!code) co_return fail(std::move(code).error());
  auto tokens = co_await oauth::exchange(login->settings, oauth::code_form(*login, *code));
  if (!tokens) co_return fail(std::move(tokens).error());
  auto saved = oauth::save(context.secrets, login->settings.key, *tokens);
  if (!saved) co_return fail(std::move(saved).error());
  co_return Json(nullptr);
}

Result<Json> oauth_cancel(Context& context, Args&) {
  cancel_login(context.state.logging_in);
  return Json(nullptr);
}

void cancel_login(LoggingIn& logging_in) { take_and_raise(logging_in); }

}  // namespace login
}  // namespace kestov::desktop
