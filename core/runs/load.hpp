#pragma once
// Load tests: one saved HTTP request sent over and over by virtual users for a fixed time,
// summed up as latency figures, status counts and errors. Users are coroutines spread over a
// few threads of the test's own, each thread with its own HTTP transport: no thread per user,
// and no user's request waits on another thread. A plain HTTP/1.1 request goes through the
// test's own lean client (runs/load_client.hpp), everything else through libcurl.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace kestov::env { struct Environment; }
namespace kestov::model { struct Request; }

namespace kestov::load {

inline constexpr std::uint64_t kMaxUsers = 200;
inline constexpr std::uint64_t kMaxSeconds = 600;
inline constexpr std::uint64_t kDefaultUsers = 10;
inline constexpr std::uint64_t kDefaultSeconds = 30;
// Keeps one test's memory bounded (a sample is a few dozen bytes) however fast the server is;
// each user records at most its equal share of it.
inline constexpr std::uint64_t kMaxSamples = 500'000;
// Distinct error texts kept in a summary; further texts are only counted as failed.
inline constexpr std::size_t kMaxErrors = 10;

// One measured request: whole milliseconds, and the status or why there was none.
struct Sample {
  std::uint64_t ms = 0;
  std::uint16_t status = 0;  // meaningful without an error
  // The error's text with its kind prefix; shared, so a run of failures holds one copy.
  std::shared_ptr<const std::string> error;
};

struct Summary {
  std::uint64_t requests = 0;
  std::uint64_t failed = 0;  // errors and statuses of 400 or more
  double seconds = 0;        // from the start until the last user finished
  double per_second = 0;
  std::uint64_t min_ms = 0;
  std::uint64_t average_ms = 0;
  std::uint64_t p50_ms = 0;
  std::uint64_t p90_ms = 0;
  std::uint64_t p95_ms = 0;
  std::uint64_t p99_ms = 0;
  std::uint64_t max_ms = 0;
  std::map<std::uint16_t, std::uint64_t> statuses;  // by code, ascending
  std::map<std::string, std::uint64_t> errors;      // the first kMaxErrors distinct texts
  friend bool operator==(const Summary&, const Summary&) = default;
};

// The summary's JSON object, members in field order (status codes as decimal keys).
nlohmann::ordered_json to_json(const Summary& summary);

// Latency by the nearest-rank method, counts by status and error, rate over `elapsed`.
Summary summarise(const std::vector<Sample>& samples, std::chrono::duration<double> elapsed);
// The same over several lists read as one, in order (each user's samples, as users finished).
Summary summarise(std::span<const std::vector<Sample>> parts,
                  std::chrono::duration<double> elapsed);

// Users a lane (a thread of the test's own) serves before another lane is started. A lane
// with fewer sleeps and wakes for nearly every answer, and each wake costs more than the
// request: at 10 users on four cores, three or four lanes spent up to a quarter more CPU per
// request than two (a third more waits, twice the context switches) for no more requests.
// With enough users to keep each lane busy, lanes grow with the cores.
inline constexpr std::uint64_t kUsersPerLane = 5;
// The lanes of a test of `users` on `cores` cores: one per kUsersPerLane users (at least
// one), at most one per core. So a test never runs more lanes on more cores than its users
// fill, and its rate does not drop as cores are added.
unsigned lanes_for(std::uint64_t users, unsigned cores);

// The bounds of one test; tests shorten them.
struct Limits {
  std::uint64_t samples = kMaxSamples;  // across all users
  // 0: one per few users, at most one per hardware thread; never more than the users.
  unsigned threads = 0;
};

// Runs the test: `request` already has its folder settings, `environment` is its completed
// send context. Users stop at the deadline, at their sample share, or once `stop` is set (read
// before each request; whoever holds the flag may set it from any thread). A client-credentials
// token is fetched once, up front, and shared. The users run on threads of their own; the
// caller's executor only gathers their samples. Takes its arguments by value, so nothing the caller holds needs
// to outlive the coroutine.
[[nodiscard]] boost::asio::awaitable<Result<Summary>> run(
    model::Request request, env::Environment environment, std::uint64_t users,
    std::uint64_t seconds, std::shared_ptr<const std::atomic<bool>> stop, Limits limits = {});

}  // namespace kestov::load
