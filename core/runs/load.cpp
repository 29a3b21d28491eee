#include "runs/load.hpp"

#include <algorithm>
#include <exception>
#include <ranges>
#include <span>
#include <system_error>
#include <thread>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "engine/protocols.hpp"
#include "engine/http.hpp"
#include "engine/transport.hpp"
#include "model/request.hpp"
#include "runs/load_client.hpp"
#include "workspace/dynamic.hpp"
#include "workspace/env.hpp"

namespace kestov::load {
namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Result<void> check(const model::Request& request, std::uint64_t users, std::uint64_t seconds) {
  if (users < 1 || users > kMaxUsers || seconds < 1 || seconds > kMaxSeconds) {
    return fail(Error::message(
        fmt::format("use 1 to {} users and 1 to {} seconds", kMaxUsers, kMaxSeconds)));
  }
  if (!protocols::allows(request, &protocols::Protocol::load_testable)) {
    return fail(Error::message("only HTTP requests can be load tested"));
  }
  return {};
}

// A client-credentials request turned into a bearer one: one token for every user, so the
// test measures the API and not its token endpoint.
asio::awaitable<Result<void>> fetch_token_once(model::Request& request,
                                               const env::Environment& environment) {
  if (!request.auth || !std::holds_alternative<model::auth::OAuth2>(*request.auth)) {
    co_return Result<void>{};
  }
  auto headers = co_await http::header_list(request, environment);
  if (!headers) co_return fail(std::move(headers).error());
  constexpr std::string_view kBearer = "Bearer ";
  std::string token;
  // Header names carry no case, and the token's header is written "Authorization".
  const auto found = std::ranges::find_if(*headers, [](const auto& header) {
    return text::equals_ignore_ascii_case(header.first, "authorization");
  });
  if (found != headers->end() && found->second.starts_with(kBearer)) {
    token = found->second.substr(kBearer.size());
  }
  request.auth = model::auth::Bearer{std::move(token)};
  co_return Result<void>{};
}

// What every user reads and nothing writes while the test runs.
struct Shared {
  model::Request request;
  env::Environment environment;
  http::Client client;
  Clock::time_point deadline;
  std::uint64_t share = 0;  // samples per user
  std::shared_ptr<const std::atomic<bool>> stop;
  // The request as built once, when building it again gives the same request every time.
  std::optional<http::BuiltRequest> fixed;
  // The test's own HTTP/1.1 client, when the request allows it; null: libcurl sends them all.
  std::shared_ptr<const Road> road;
  std::optional<Bytes> fixed_bytes;  // `fixed` as that client writes it
  bool crowded = false;              // more users than threads
};

// Whether building `request` again makes the same request: no fresh value was asked for
// while it was built, and it has no form (whose boundary is random each time) or file body
// (read afresh from the disk).
asio::awaitable<std::optional<http::BuiltRequest>> built_once(const Shared& shared) {
  const auto& request = shared.request;
  if (!request.form.empty() || request.body_file) co_return std::nullopt;
  const auto asked = dynamic::asked_for();
  auto prepared = co_await http::build(shared.client, request, shared.environment);
  if (!prepared || dynamic::asked_for() != asked) co_return std::nullopt;
  co_return std::move(*prepared);
}

// The road every request of the test takes, chosen once from the first request: the test's
// own client when libcurl would only write the request and read its answer, else libcurl.
asio::awaitable<void> choose_road(Shared& shared) {
  std::optional<http::BuiltRequest> probe;
  if (!shared.fixed) {
    auto built = co_await http::build(shared.client, shared.request, shared.environment);
    if (!built) co_return;  // every sample fails alike, as libcurl reports it
    probe = std::move(*built);
  }
  const http::BuiltRequest& first = shared.fixed ? *shared.fixed : *probe;
  auto bytes = bytes_of(first);
  if (!bytes || !*bytes) co_return;
  shared.road = Road::open(first, **bytes);
  if (shared.road && shared.fixed) shared.fixed_bytes = std::move(*bytes);
}

asio::awaitable<Result<std::uint16_t>> exchange(const Shared& shared, Connection* own,
                                                Clock::time_point start) {
  if (shared.fixed) co_return status_of(co_await http::send_prepared(*shared.fixed));
  auto built = co_await http::build(shared.client, shared.request, shared.environment);
  if (!built) co_return fail(std::move(built).error());
  if (own) {
    auto bytes = bytes_of(*built);
    if (!bytes) co_return fail(std::move(bytes).error());
    if (*bytes && shared.road->takes(**bytes)) {
      co_return co_await own->exchange(*built, **bytes, start);
    }
  }
  co_return status_of(co_await http::send_with(std::move(*built)));
}

bool going(const Shared& shared, std::size_t taken, Clock::time_point now) {
  return taken < shared.share && now < shared.deadline &&
         !(shared.stop && shared.stop->load(std::memory_order_relaxed));
}

// One virtual user: back-to-back requests, no pause, until told to stop.
asio::awaitable<std::vector<Sample>> user(std::shared_ptr<const Shared> shared) {
  std::vector<Sample> samples;
  // Only touched pages count, so reserving the share costs memory as samples arrive.
  samples.reserve(shared->share);
  std::optional<Connection> own;
  if (shared->road) {
    own.emplace(co_await asio::this_coro::executor, shared->road, shared->crowded);
  }
  std::shared_ptr<const std::string> last_error;
  // The end of one request is the start of the next: one reading of the clock for both.
  auto now = Clock::now();
  while (going(*shared, samples.size(), now)) {
    const auto start = now;
    // A fixed request on the own client is awaited here, one coroutine frame fewer for every
    // request to allocate. (Not in a conditional expression: g++ 12 frees its result early.)
    Result<std::uint16_t> status = 0;
    if (own && shared->fixed && shared->road->takes(*shared->fixed_bytes)) {
      status = co_await own->exchange(*shared->fixed, *shared->fixed_bytes, start);
    } else {
      status = co_await exchange(*shared, own ? &*own : nullptr, start);
    }
    now = Clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    Sample sample;
    sample.ms = static_cast<std::uint64_t>(ms.count());
    if (status) {
      sample.status = *status;
    } else {
      std::string text = to_string(status.error());
      if (!last_error || *last_error != text) {
        last_error = std::make_shared<const std::string>(std::move(text));
      }
      sample.error = last_error;
    }
    samples.push_back(std::move(sample));
  }
  co_return samples;
}

struct Finished {
  std::exception_ptr failure;
  std::vector<Sample> samples;
};
using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, Finished)>;

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& thrown) {
    return fmt::format("a virtual user stopped: {}", thrown.what());
  } catch (...) {
    return "a virtual user stopped";
  }
}

// Threads of the test's own, each serving one context whose sends have a transport of their
// own: a user stays on its thread, so no request waits on another thread's lock or crosses
// threads between its answer and the next request. Stopped and joined when it goes.
class Lanes {
 public:
  explicit Lanes(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      auto context = std::make_unique<asio::io_context>(1);
      http::own_transport(*context);
      guards_.emplace_back(context->get_executor());
      contexts_.push_back(std::move(context));
    }
    try {
      for (auto& context : contexts_) threads_.emplace_back([&io = *context] { io.run(); });
    } catch (const std::system_error&) {
      // The lanes that have a thread serve every user.
      while (guards_.size() > threads_.size()) guards_.pop_back();
      contexts_.resize(threads_.size());
    }
  }
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;
  ~Lanes() {
    // Every user is done by now: what is left (a cancelled wait) needs no running.
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
  }

  std::size_t size() const { return contexts_.size(); }
  asio::any_io_executor executor(std::size_t index) {
    return contexts_[index % contexts_.size()]->get_executor();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

unsigned lane_count(const Limits& limits, std::uint64_t users) {
  if (limits.threads != 0) return static_cast<unsigned>(std::min<std::uint64_t>(limits.threads, users));
  return lanes_for(users, Runtime::hardware_threads());
}

}  // namespace

unsigned lanes_for(std::uint64_t users, unsigned cores) {
  const std::uint64_t filled = std::max<std::uint64_t>(users / kUsersPerLane, 1);
  return static_cast<unsigned>(std::min<std::uint64_t>(std::max(cores, 1u), filled));
}

namespace {

// Starts the users and gathers their samples in the order they finish.
asio::awaitable<Result<std::vector<std::vector<Sample>>>> drive(
    std::shared_ptr<const Shared> shared, std::uint64_t users, unsigned lanes_wanted) {
  const auto executor = co_await asio::this_coro::executor;
  Lanes lanes(lanes_wanted);
  // Room for every user's answer, so no finishing user ever waits on the collector.
  auto done = std::make_shared<Done>(executor, users);
  for (std::uint64_t i = 0; i < users; ++i) {
    asio::co_spawn(lanes.size() != 0 ? lanes.executor(i) : executor, user(shared),
                   [done](std::exception_ptr failure, std::vector<Sample> samples) {
                     (void)done->try_send(boost::system::error_code{},
                                          Finished{failure, std::move(samples)});
                   });
  }
  // Kept per user rather than merged, so the samples are never held twice.
  std::vector<std::vector<Sample>> parts;
  parts.reserve(users);
  std::optional<std::string> failed;
  for (std::uint64_t i = 0; i < users; ++i) {
    auto [code, finished] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    if (code) {
      co_return fail(Error::message(fmt::format("a virtual user stopped: {}", code.message())));
    }
    if (finished.failure) {
      if (!failed) failed = failure_text(finished.failure);
      continue;
    }
    parts.push_back(std::move(finished.samples));
  }
  if (failed) co_return fail(Error::message(std::move(*failed)));
  co_return parts;
}

// The time at rank ceil(n * percent / 100), counted from 1, in sorted `times`.
std::uint64_t nearest_rank(const std::vector<std::uint64_t>& times, std::uint64_t percent) {
  const std::uint64_t rank = (times.size() * percent + 99) / 100;
  return times[std::max<std::uint64_t>(rank, 1) - 1];
}

}  // namespace

Summary summarise(std::span<const std::vector<Sample>> parts,
                  std::chrono::duration<double> elapsed) {
  Summary summary;
  for (const auto& part : parts) summary.requests += part.size();
  summary.seconds = elapsed.count();
  std::vector<std::uint64_t> times;
  times.reserve(summary.requests);
  std::uint64_t total = 0;
  for (const Sample& sample : parts | std::views::join) {
    times.push_back(sample.ms);
    total += sample.ms;
    if (!sample.error) {
      ++summary.statuses[sample.status];
      if (sample.status >= 400) ++summary.failed;
      continue;
    }
    ++summary.failed;
    const auto known = summary.errors.find(*sample.error);
    if (known != summary.errors.end()) {
      ++known->second;
    } else if (summary.errors.size() < kMaxErrors) {
      summary.errors.emplace(*sample.error, 1);
    }
  }
  if (times.empty()) return summary;
  std::ranges::sort(times);
  summary.min_ms = times.front();
  summary.max_ms = times.back();
  summary.average_ms = total / times.size();
  summary.p50_ms = nearest_rank(times, 50);
  summary.p90_ms = nearest_rank(times, 90);
  summary.p95_ms = nearest_rank(times, 95);
  summary.p99_ms = nearest_rank(times, 99);
  summary.per_second = static_cast<double>(summary.requests) / std::max(summary.seconds, 0.001);
  return summary;
}

Summary summarise(const std::vector<Sample>& samples, std::chrono::duration<double> elapsed) {
  return summarise(std::span(&samples, 1), elapsed);
}

nlohmann::ordered_json to_json(const Summary& summary) {
  nlohmann::ordered_json statuses = nlohmann::ordered_json::object();
  for (const auto& [code, count] : summary.statuses) statuses[std::to_string(code)] = count;
  nlohmann::ordered_json errors = nlohmann::ordered_json::object();
  for (const auto& [text, count] : summary.errors) errors[text] = count;
  return {{"requests", summary.requests}, {"failed", summary.failed},
          {"seconds", summary.seconds},   {"per_second", summary.per_second},
          {"min_ms", summary.min_ms},     {"average_ms", summary.average_ms},
          {"p50_ms", summary.p50_ms},     {"p90_ms", summary.p90_ms},
          {"p95_ms", summary.p95_ms},     {"p99_ms", summary.p99_ms},
          {"max_ms", summary.max_ms},     {"statuses", std::move(statuses)},
          {"errors", std::move(errors)}};
}

asio::awaitable<Result<Summary>> run(model::Request request, env::Environment environment,
                                     std::uint64_t users,
                                     std::uint64_t seconds,
                                     std::shared_ptr<const std::atomic<bool>> stop,
                                     Limits limits) {
  if (auto checked = check(request, users, seconds); !checked) {
    co_return fail(std::move(checked).error());
  }
  auto shared = std::make_shared<Shared>();
  shared->request = std::move(request);
  shared->environment = std::move(environment);
  if (auto token = co_await fetch_token_once(shared->request, shared->environment); !token) {
    co_return fail(std::move(token).error());
  }
  auto client = http::client(shared->environment, shared->request);
  if (!client) co_return fail(std::move(client).error());
  shared->client = std::move(*client);
  // A summary needs a status, a size and a time: bodies are counted as they arrive, never
  // held, so a body that decodes to hundreds of megabytes costs no user its memory.
  shared->client.consumer = std::make_shared<http::Consumer>();
  shared->fixed = co_await built_once(*shared);
  co_await choose_road(*shared);
  shared->share = limits.samples / users;
  shared->stop = std::move(stop);
  const unsigned lanes = lane_count(limits, users);
  shared->crowded = users > lanes;
  const auto start = Clock::now();
  shared->deadline = start + std::chrono::seconds(seconds);
  auto samples = co_await drive(std::move(shared), users, lanes);
  if (!samples) co_return fail(std::move(samples).error());
  co_return summarise(*samples, Clock::now() - start);
}

}  // namespace kestov::load
