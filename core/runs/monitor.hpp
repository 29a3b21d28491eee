#pragma once
// The monitor: a collection test run repeated on a timer, posting a message to a webhook
// whenever the result turns from passing to failing or back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "model/network.hpp"
#include "model/request.hpp"

namespace kestov::monitor {

// The shortest interval a user may ask for: a shorter one would hammer the API under watch.
inline constexpr std::chrono::seconds kShortestInterval{10};

// `seconds` as the pause between cycles. Far-future values are capped at a century, so the
// timer's arithmetic cannot overflow; to a monitor that is forever all the same.
std::chrono::milliseconds interval(std::uint64_t seconds);

// One cycle's test run: true when every request passed, false when one failed, or the error
// that kept the run from starting.
using Cycle = std::function<boost::asio::awaitable<Result<bool>>()>;

// Where the monitor's own lines go ("monitor: tests failed" and the webhook's problems).
using Complain = std::function<void(std::string_view line)>;

struct Watch {
  std::string name;                    // the collection's name in alerts
  std::chrono::milliseconds interval;  // the pause after each cycle ends
  std::optional<std::string> webhook;  // no webhook: the state still changes, nothing is sent
  network::Network network;            // the run's proxy, certificates and insecure mode
  std::optional<std::uint64_t> cycles;  // stop after this many; none: forever (tests set it)
};

// The name alerts give a folder argument: its last component, or "collection" when it has
// none (the root, or a path ending in "." or "..").
std::string collection_name(std::string_view folder);

// Whether the collection is failing, and the messages its changes send.
class State {
 public:
  // The alert a cycle's result calls for, if any, after moving the state.
  std::optional<std::string> observe(const Result<bool>& cycle, std::string_view name);
  bool failing() const { return failing_; }

 private:
  bool failing_ = false;  // the collection counts as passing before the first cycle
};

// The webhook's POST of `message` as {"text": message}.
model::Request webhook_request(std::string_view url, std::string_view message);

// Posts `message` to `url` through `network`, so a proxied or certificate-guarded CI reaches
// the hook the way its tests reach the API. The problem as a line, or none.
boost::asio::awaitable<std::optional<std::string>> alert(std::string url, std::string message,
                                                         network::Network network);

// Runs `cycle` every `watch.interval`, counted from the end of each cycle, reporting through
// `complain` and alerting on each change. Returns only after `watch.cycles` cycles.
boost::asio::awaitable<void> watch(Watch watch, Cycle cycle, Complain complain);

}  // namespace kestov::monitor
