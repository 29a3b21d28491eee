/*
 * Repeats a test run with a pause between runs and turns the stream of results into alerts on
 * change. The loop awaits one cycle, passes a failure to the complaint callback, then feeds the
 * result to a state object that yields a message only when passing and failing swap. That message
 * goes out as a JSON POST, awaited before the pause begins, so cycles never overlap and a slow
 * webhook delays the next one.
 */
#include "runs/monitor.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "engine/http.hpp"
#include "workspace/env.hpp"

namespace kestov::monitor {
namespace asio = boost::asio;

std::chrono::milliseconds interval(std::uint64_t seconds) {
  constexpr std::uint64_t kCentury = 100ull * 366 * 24 * 3600;
  // The cap is applied while the value is still in seconds: 3,162,240,000 at most, which fits
  // easily once converted to milliseconds.
  return std::chrono::seconds(std::min(seconds, kCentury));
}

// Trailing slashes go first, so "api/v1//" gives "v1", while "/" shrinks to nothing and takes the
// fallback name.
std::string collection_name(std::string_view folder) {
  while (folder.ends_with('/')) folder.remove_suffix(1);
  const auto slash = folder.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "collection";
  return text::lossy_utf8(last);
}

// A failed test and a run that could not start count as the same failing state, so going from one
// to the other sends no second alert.
std::optional<std::string> State::observe(const Result<bool>& cycle, std::string_view name) {
  if (cycle && *cycle) {
    if (!failing_) return std::nullopt;
    failing_ = false;
    return fmt::format("Kestov: {} is passing again", name);
  }
  if (failing_) return std::nullopt;
  failing_ = true;
  const std::string reason = cycle ? "tests failed" : to_string(cycle.error());
  return fmt::format("Kestov: {} is failing ({})", name, reason);
}

model::Request webhook_request(std::string_view url, std::string_view message) {
  auto request = model::Request::make("POST", std::string(url));
  request.headers.push_back({"content-type", "application/json", true});
  // Replace, not throw: a reason quoted from a failing run may carry bytes that are not UTF-8.
  request.body = nlohmann::json{{"text", message}}.dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace);
  return request;
}

asio::awaitable<std::optional<std::string>> alert(std::string url, std::string message,
                                                  network::Network network) {
  auto environment = env::Environment::make();
  environment.network = std::move(network);
  auto response = co_await http::send(webhook_request(url, message), environment);
  if (!response) {
    co_return fmt::format("monitor: the webhook failed: {}", to_string(response.error()));
  }
  if (response->status > 299) {
    co_return fmt::format("monitor: the webhook answered {}", response->status);
  }
  co_return std::nullopt;
}

asio::awaitable<void> watch(Watch watch, Cycle cycle, Complain complain) {
  State state;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A limit of 0 runs no cycle at all.
  for (std::uint64_t done = 0; !watch.cycles || done < *watch.cycles; ++done) {
    const Result<bool> result = co_await cycle();
    if (!result || !*result) {
      const std::string reason = result ? "tests failed" : to_string(result.error());
      if (!reason.empty()) complain(fmt::format("monitor: {}", reason));
    }
    // The state moves even without a webhook or when the post fails, so later cycles with the same
    // result do not send the message again.
    auto message = state.observe(result, watch.name);
    if (message && watch.webhook) {
      auto problem = co_await alert(*watch.webhook, std::move(*message), watch.network);
      if (problem) complain(*problem);
    }
    if (watch.cycles && done + 1 == *watch.cycles) break;  // no pause after the last
    timer.expires_after(watch.interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace kestov::monitor
