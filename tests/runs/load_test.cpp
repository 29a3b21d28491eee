// Load test summaries over fixed samples, and load runs against a local server.

#include "runs/load.hpp"
#include "support/counting_server.hpp"
#include "support/serving.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov::load {
namespace {
namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<Sample> timed(std::vector<std::uint64_t> times) {
  std::vector<Sample> samples;
  for (std::uint64_t ms : times) samples.push_back({.ms = ms, .status = 200, .error = nullptr});
  return samples;
}

Sample error_sample(std::string text) {
  return {.ms = 1, .status = 0, .error = std::make_shared<const std::string>(std::move(text))};
}

TEST(LoadSummarise, LatencyByNearestRank) {
  struct Case {
    std::vector<std::uint64_t> times;
    std::uint64_t min, avg, p50, p90, p95, p99, max;
  };
  const Case cases[] = {
      {{100, 20, 30, 40, 50, 60, 70, 80, 90, 10}, 10, 55, 50, 90, 100, 100, 100},
      {{42}, 42, 42, 42, 42, 42, 42, 42},
      {{9, 5, 7}, 5, 7, 7, 9, 9, 9, 9},
      {{1, 2}, 1, 1, 1, 2, 2, 2, 2},
      {{}, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.times, ",")));
    const Summary s = summarise(timed(c.times), seconds(2));
    EXPECT_EQ(s.requests, c.times.size());
    EXPECT_EQ(s.min_ms, c.min);
    EXPECT_EQ(s.average_ms, c.avg);
    EXPECT_EQ(s.p50_ms, c.p50);
    EXPECT_EQ(s.p90_ms, c.p90);
    EXPECT_EQ(s.p95_ms, c.p95);
    EXPECT_EQ(s.p99_ms, c.p99);
    EXPECT_EQ(s.max_ms, c.max);
    EXPECT_DOUBLE_EQ(s.per_second, c.times.empty() ? 0.0 : c.times.size() / 2.0);
  }
}

TEST(LoadSummarise, CountsStatusesAndTheFirstTenDistinctErrors) {
  std::vector<Sample> samples = timed({1, 1, 1});
  samples[2].status = 503;
  for (int i = 0; i < 12; ++i) samples.push_back(error_sample(fmt::format("e{:02}", 11 - i)));
  samples.push_back(error_sample("e11"));  // a kept text counts again
  samples.push_back(error_sample("e00"));  // a dropped one only counts as failed
  const Summary s = summarise(samples, milliseconds(0));
  EXPECT_EQ(s.requests, 17u);
  EXPECT_EQ(s.failed, 15u);
  EXPECT_EQ(s.statuses, (std::map<std::uint16_t, std::uint64_t>{{200, 2}, {503, 1}}));
  std::map<std::string, std::uint64_t> errors;
  for (int i = 2; i < 12; ++i) errors[fmt::format("e{:02}", i)] = 1;
  errors["e11"] = 2;
  EXPECT_EQ(s.errors, errors);
  EXPECT_DOUBLE_EQ(s.per_second, 17 / 0.001);  // no time at all counts as a millisecond
  // Users' lists read one after another count as that one list.
  const std::vector<std::vector<Sample>> parts{
      {samples.begin(), samples.begin() + 9}, {}, {samples.begin() + 9, samples.end()}};
  EXPECT_EQ(summarise(parts, milliseconds(0)), s);
}

TEST(LoadSummarise, JsonKeepsFieldOrder) {
  std::vector<Sample> samples = timed({4});
  samples.push_back(error_sample("request failed: x"));
  const std::string text = to_json(summarise(samples, seconds(1))).dump();
  EXPECT_EQ(text,
            R"({"requests":2,"failed":1,"seconds":1.0,"per_second":2.0,"min_ms":1,)"
            R"("average_ms":2,"p50_ms":1,"p90_ms":4,"p95_ms":4,"p99_ms":4,"max_ms":4,)"
            R"("statuses":{"200":1},"errors":{"request failed: x":1}})");
}

// A local API: /scripted answers 200, 200, 503 over and over, /slow waits 30 ms, /token hands
// out client-credentials tokens, /stop raises the test's stop flag on its fifth hit.
class LoadRun : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/scripted", [this](const httplib::Request&, httplib::Response& res) {
      res.status = (hits_++ % 3 == 2) ? 503 : 200;
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      std::this_thread::sleep_for(milliseconds(30));  // the latency under test, not a wait
      res.set_content("slow", "text/plain");
    });
    server_.Post("/token", [this](const httplib::Request&, httplib::Response& res) {
      ++tokens_;
      res.set_content(R"({"access_token":"tok-1","token_type":"bearer"})", "application/json");
    });
    server_.Get("/api", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      std::lock_guard lock(mutex_);
      auth_.insert(req.get_header_value("Authorization"));
    });
    server_.Get("/ids", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      ids_.push_back(req.get_header_value("X-Id") + " " + req.path);
    });
    server_.Get("/stop", [this](const httplib::Request&, httplib::Response&) {
      if (++hits_ == 5) stop_->store(true);
    });
    server_.set_keep_alive_max_count(1);  // lets stop() return at once
    port_ = serving_.start(server_);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    serving_.stop();
  }

  model::Request request(std::string_view path) {
    return model::Request::make("GET", fmt::format("http://127.0.0.1:{}{}", port_, path));
  }

  // On a runtime of four threads, as the programs serve many users.
  Result<Summary> run(const model::Request& sent, std::uint64_t users, std::uint64_t secs,
                      Limits limits) {
    asio::io_context context;
    auto summary = asio::co_spawn(
        context, load::run(sent, env::Environment::make(), users, secs, stop_, limits),
        asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&context] { context.run(); });
    context.run();
    for (std::thread& thread : threads) thread.join();
    return summary.get();
  }

  httplib::Server server_;
  int port_ = 0;
  kestov::testing::Serving serving_;
  std::atomic<int> hits_ = 0;
  std::atomic<int> tokens_ = 0;
  std::mutex mutex_;
  std::set<std::string> auth_;
  std::vector<std::string> ids_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

// A lane per five users, at most one per core: more cores never bring lanes that too few users
// would leave to sleep and wake for every answer.
TEST(LoadLanes, GrowWithTheUsersUpToTheCores) {
  struct Case { std::uint64_t users; unsigned cores, lanes; };
  const Case cases[] = {
      {1, 4, 1},  {4, 4, 1},  {10, 1, 1},  {10, 2, 2},   {10, 4, 2},   {10, 16, 2},
      {20, 4, 4}, {200, 2, 2}, {200, 4, 4}, {200, 16, 16}, {200, 64, 40}, {3, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} users on {} cores", c.users, c.cores));
    EXPECT_EQ(lanes_for(c.users, c.cores), c.lanes);
  }
}

TEST_F(LoadRun, ScriptedStatusesAreCountedAndFailuresNamed) {
  auto summary = run(request("/scripted"), 1, 600, {.samples = 6});
  ASSERT_TRUE(summary) << to_string(summary.error());
  EXPECT_EQ(summary->requests, 6u);
  EXPECT_EQ(summary->failed, 2u);
  EXPECT_EQ(summary->statuses, (std::map<std::uint16_t, std::uint64_t>{{200, 4}, {503, 2}}));
  EXPECT_TRUE(summary->errors.empty());
}

TEST_F(LoadRun, EachUserStopsAtItsShareOfTheSampleCap) {
  // Uncoded, so each sample is one request: a body libcurl decodes is sent again through it.
  model::Request slow = request("/slow");
  slow.headers.push_back({"Accept-Encoding", "identity"});
  auto summary = run(slow, 4, 600, {.samples = 22});  // 5 each
  ASSERT_TRUE(summary) << to_string(summary.error());
  EXPECT_EQ(summary->requests, 20u);
  EXPECT_EQ(hits_, 20);
  EXPECT_GE(summary->min_ms, 30u);
  // Users one after another take at least the sum of their requests' times; four at once
  // take about a quarter of it, however slow the machine makes each request.
  const double summed_seconds = double(summary->requests * summary->average_ms) / 1000.0;
  EXPECT_LT(summary->seconds, 0.6 * summed_seconds)
      << summary->seconds << " s for requests that took " << summed_seconds << " s together";
}

TEST_F(LoadRun, TheStopFlagEndsEveryUser) {
  auto summary = run(request("/stop"), 3, 600, {.samples = 3000});
  ASSERT_TRUE(summary) << to_string(summary.error());
  EXPECT_GE(summary->requests, 5u);
  EXPECT_LE(summary->requests, 7u);  // each user finishes the request it had on its way
}

TEST_F(LoadRun, AFlagSetBeforehandSendsNothingAndTheLargestTestIsAccepted) {
  stop_->store(true);
  auto summary = run(request("/slow"), kMaxUsers, kMaxSeconds, {});
  ASSERT_TRUE(summary) << to_string(summary.error());
  EXPECT_EQ(summary->requests, 0u);
  EXPECT_EQ(hits_, 0);
}

TEST_F(LoadRun, OneTokenServesEveryUser) {
  model::Request sent = request("/api");
  sent.auth = model::auth::OAuth2{.token_url = fmt::format("http://127.0.0.1:{}/token", port_),
                                  .client_id = "id", .client_secret = "secret", .scope = ""};
  auto summary = run(sent, 3, 600, {.samples = 9});
  ASSERT_TRUE(summary) << to_string(summary.error());
  EXPECT_EQ(summary->requests, 9u);
  EXPECT_EQ(tokens_, 1);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(auth_, (std::set<std::string>{"Bearer tok-1"}));
}

// The request is built once when it comes out the same every time; a fresh value it names
// is made again for every request.
TEST_F(LoadRun, FreshValuesAreMadeForEveryRequest) {
  struct Case {
    std::string id;
    std::size_t distinct;
  };
  const Case cases[] = {{"{{$guid}}", 12}, {"{{ $randomInt }}-{{$guid}}", 12}, {"same", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    {
      std::lock_guard lock(mutex_);
      ids_.clear();
    }
    model::Request sent = request("/ids");
    sent.headers.push_back({"X-Id", c.id});
    auto summary = run(sent, 3, 600, {.samples = 12});
    ASSERT_TRUE(summary) << to_string(summary.error());
    EXPECT_EQ(summary->requests, 12u);
    std::lock_guard lock(mutex_);
    ASSERT_EQ(ids_.size(), 12u);
    EXPECT_EQ(std::set<std::string>(ids_.begin(), ids_.end()).size(), c.distinct);
    for (const auto& id : ids_) EXPECT_FALSE(id.starts_with("{{")) << id;
  }
}

TEST_F(LoadRun, FailedSendsAreErrorSamples) {
  auto summary = run(model::Request::make("GET", "http://127.0.0.1:1/"), 2, 600, {.samples = 6});
  ASSERT_TRUE(summary) << to_string(summary.error());
  EXPECT_EQ(summary->requests, 6u);
  EXPECT_EQ(summary->failed, 6u);
  ASSERT_EQ(summary->errors.size(), 1u);
  EXPECT_TRUE(summary->errors.begin()->first.starts_with("request failed: "))
      << summary->errors.begin()->first;
  EXPECT_EQ(summary->errors.begin()->second, 6u);
}

// Half the connections end after one answer without warning: the users go on, and every
// answer the server gave is counted once, as a success.
TEST_F(LoadRun, ConnectionsTheServerDropsAreNeitherLostNorCountedTwice) {
  kestov::testing::CountingServer dropping(true);
  auto summary = run(model::Request::make("GET", dropping.url("/")), 4, 600, {.samples = 400});
  ASSERT_TRUE(summary) << to_string(summary.error());
  EXPECT_EQ(summary->requests, 400u);
  EXPECT_EQ(summary->failed, 0u) << nlohmann::ordered_json(to_json(*summary)).dump();
  EXPECT_EQ(summary->statuses, (std::map<std::uint16_t, std::uint64_t>{{200, 400}}));
  EXPECT_EQ(dropping.answers(), 400u);
  // The second connection is dropped after its answer; the users go on over fresh connections
  // or over the ones their thread still keeps, so only that a drop happened is certain.
  EXPECT_GE(dropping.connections(), 2u);
}

TEST_F(LoadRun, RefusesOutOfRangeTestsAndRequestsThatAreNoPlainHttp) {
  const std::string range = "use 1 to 200 users and 1 to 600 seconds";
  const std::string http_only = "only HTTP requests can be load tested";
  model::Request stream = request("/slow");
  stream.headers.push_back({" Accept ", "Text/Event-Stream", true});
  model::Request off_stream = request("/slow");
  off_stream.headers.push_back({"accept", "text/event-stream", false});
  struct Case {
    std::string_view name;
    model::Request request;
    std::uint64_t users, secs;
    std::string error;
  };
  model::Request grpc = request("/slow");
  grpc.method = "GRPC";
  const Case cases[] = {
      {"no users", request("/slow"), 0, 1, range},
      {"201 users", request("/slow"), 201, 1, range},
      {"no seconds", request("/slow"), 1, 0, range},
      {"601 seconds", request("/slow"), 1, 601, range},
      {"gRPC", grpc, 1, 1, http_only},
      {"WebSocket", model::Request::make("WS", "ws://127.0.0.1:1/"), 1, 1, http_only},
      {"MCP", model::Request::make("MCP", "x"), 1, 1, http_only},
      {"event stream", stream, 1, 1, http_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto summary = run(c.request, c.users, c.secs, {.samples = 1});
    ASSERT_FALSE(summary);
    EXPECT_EQ(to_string(summary.error()), c.error);
  }
  EXPECT_EQ(hits_, 0);
  auto plain = run(off_stream, 1, 1, {.samples = 1});  // a disabled Accept header asks nothing
  ASSERT_TRUE(plain) << to_string(plain.error());
  EXPECT_EQ(plain->requests, 1u);
}

}  // namespace
}  // namespace kestov::load
