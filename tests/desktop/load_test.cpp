// load_start and load_stop through the dispatcher, against a cpp-httplib peer.
#include "desktop/load.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "desktop/flag.hpp"
#include "desktop/state.hpp"
#include "desktop/support/desk.hpp"
#include "support/scratch.hpp"
#include "support/serving.hpp"

namespace kestov::desktop {
namespace {
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Runs load tests against an in-process HTTP server whose handlers leave evidence for the tests:
// one recorded Authorization value per /ok request and a count of token requests. Those handlers
// run on the server's threads, so the vector sits behind a mutex and the counter and release gate
// are atomics. Tests build their input with get and args. They then either use call for a finished
// answer, or use start and turn runtime_ themselves, which lets them act while a load test is
// still running.
class DesktopLoad : public kestov::testing::Scratch, protected testing::Desk {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    data_ = folder_ / "data";
    server_.Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard guard(lock_);
        // A request without the header adds an empty string, so the vector's size equals the
        // number of /ok requests received.
        authorizations_.push_back(req.get_header_value("Authorization"));
      }
      res.set_content("ok", "text/plain");
    });
    server_.Post("/token", [this](const httplib::Request&, httplib::Response& res) {
      ++tokens_;
      res.set_content(R"({"access_token":"tok-1","token_type":"Bearer"})", "application/json");
    });
    // A token endpoint that answers only once the test lets it (bounded), so a test can act
    // while load_start is still setting up.
    server_.Post("/slow-token", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the wait, so a test can see that the token was asked for while its answer
      // is still held back.
      ++tokens_;
      // At most 500 waits of 10 ms, about 5 seconds; after that the token is sent even if release_
      // was never set.
      for (int i = 0; i < 500 && !release_.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content(R"({"access_token":"tok-1","token_type":"Bearer"})", "application/json");
    });
    port_ = serving_.start(server_);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // The handlers capture this, so the server has to stop before the fixture's members go away.
    serving_.stop();
    Scratch::TearDown();
  }
  json args(json request, int users, int seconds) {
    return {{"request", std::move(request)}, {"globals", json::object()},
            {"changes", json::object()},     {"approved", json::array()},
            {"users", users},                {"seconds", seconds}};
  }
  json get(std::string_view path) const {
    return {{"method", "GET"}, {"url", fmt::format("http://127.0.0.1:{}{}", port_, path)}};
  }
  // Starts a call without running the runtime; the answer lands in `into`.
  void start(json call_args, std::optional<Answer>& into) {
    // The callback keeps a reference to `into`, so the caller's optional must outlive the call.
    ASSERT_TRUE(dispatch(context_, {"load_start", kestov::json::from_value(call_args),
                                    [&into](Answer a) { into = a; }}));
  }

  // Takes lock_, which is not recursive, so don't call it while holding that mutex.
  std::size_t sent() {
    std::lock_guard guard(lock_);
    return authorizations_.size();
  }

  httplib::Server server_;
  kestov::testing::Serving serving_;
  int port_ = 0;
  std::mutex lock_;
  std::vector<std::string> authorizations_;
  std::atomic<int> tokens_{0};
  std::atomic<bool> release_{false};
};

TEST_F(DesktopLoad, TwoUsersForOneSecondAnswerTheSummary) {
  const Answer got = call("load_start", args(get("/ok"), 2, 1));
  ASSERT_TRUE(got.ok) << got.json;
  // ordered_json keeps the keys as they were written; plain json would sort them, and the
  // comparison below could not check their order.
  const auto summary = nlohmann::ordered_json::parse(got.json);
  std::vector<std::string> keys;
  for (auto& [key, value] : summary.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"requests", "failed", "seconds", "per_second",
                                            "min_ms", "average_ms", "p50_ms", "p90_ms",
                                            "p95_ms", "p99_ms", "max_ms", "statuses", "errors"}));
  EXPECT_GT(summary["requests"].get<int>(), 1);
  EXPECT_EQ(summary["failed"], 0);
  EXPECT_GE(summary["seconds"].get<double>(), 1.0);
  // Every request must have ended in a 200: with 37 requests the expected text is {"200":37}. The
  // doubled braces are fmt's escape for literal ones.
  EXPECT_EQ(summary["statuses"].dump(), fmt::format(R"({{"200":{}}})", summary["requests"].dump()));
  EXPECT_EQ(summary["errors"].dump(), "{}");
  // The flag of this test stays in the slot until the next start or stop.
  EXPECT_TRUE(state_.load.flag);
}

TEST_F(DesktopLoad, LimitsAndKindsAreRefused) {
  struct Case { json args; std::string error; };
  // The cases using this text sit just outside the limits: 0 and 201 users, and 601 seconds. A
  // negative count fails earlier, while the arguments are read, and gets a different message.
  const std::string limits = "use 1 to 200 users and 1 to 600 seconds";
  json ws = get("/ok");
  ws["method"] = "WS";
  json stream = get("/ok");
  // The outer braces make an array holding one header object. The method stays GET, so this header
  // alone gets the request refused.
  stream["headers"] = {{{"key", "Accept"}, {"value", "text/event-stream"}, {"enabled", true}}};
  const Case cases[] = {
      {args(get("/ok"), 0, 1), limits},
      {args(get("/ok"), 201, 1), limits},
      {args(get("/ok"), 1, 601), limits},
      {args(ws, 1, 1), "only HTTP requests can be load tested"},
      {args(stream, 1, 1), "only HTTP requests can be load tested"},
      {args(get("/ok"), -1, 1),
       "invalid args `users` for command `load_start`: invalid value: integer `-1`, expected "
       "u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(call("load_start", c.args).json, json(c.error).dump());
  }
  json fraction = args(get("/ok"), 1, 1);
  // Set afterwards because args takes whole seconds only.
  fraction["seconds"] = 2.5;
  EXPECT_FALSE(call("load_start", fraction).ok);
}

TEST_F(DesktopLoad, ANewStartStopsTheRunningTest) {
  std::optional<Answer> first, second;
  start(args(get("/ok"), 1, 60), first);
  const auto began = Clock::now();
  // Let the first test send for a moment, then start the second beside it.
  runtime_.restart();
  // Runs in 10 ms slices until three requests have arrived, giving up after about 2 seconds.
  for (int i = 0; i < 200 && sent() < 3; ++i) runtime_.run_for(std::chrono::milliseconds(10));
  start(args(get("/ok"), 1, 1), second);
  runtime_.restart();
  runtime_.run();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->ok) << first->json;
  // Being displaced is not an error: the first test still answers with a summary, whose time falls
  // well short of the 60 seconds it asked for.
  EXPECT_LT(json::parse(first->json)["seconds"].get<double>(), 30.0);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(30));
  EXPECT_TRUE(second->ok) << second->json;
}

TEST_F(DesktopLoad, ADisplacedFlagIsRaisedAndLoadStopRaisesTheNewest) {
  const Flag before = make_flag();
  // Put in the slot by hand, this flag stands for an earlier test, so load_start has something to
  // displace.
  state_.load.flag = before;
  ASSERT_TRUE(call("load_start", args(get("/ok"), 1, 1)).ok);
  EXPECT_TRUE(raised(before));
  // A copy, because load_stop empties the slot and the flag must still be readable afterwards.
  const Flag current = state_.load.flag;
  ASSERT_TRUE(current);
  // Running to its normal end does not raise a test's own flag.
  EXPECT_FALSE(raised(current));
  EXPECT_EQ(call("load_stop").json, "null");
  EXPECT_TRUE(raised(current));
  EXPECT_FALSE(state_.load.flag);
}

TEST_F(DesktopLoad, AStopPressedWhileTheTestSetsUpIsNotLost) {
  json request = get("/ok");
  request["auth"] = {{"type", "oauth2"},
                     {"token_url", fmt::format("http://127.0.0.1:{}/slow-token", port_)},
                     {"client_id", "c"}, {"client_secret", "s"}};
  std::optional<Answer> answer;
  start(args(request, 1, 60), answer);
  const auto began = Clock::now();
  runtime_.restart();
  for (int i = 0; i < 500 && tokens_.load() == 0; ++i)
    runtime_.run_for(std::chrono::milliseconds(10));
  ASSERT_EQ(tokens_.load(), 1) << "the token was never asked for";
  load::stop_load(state_.load);  // what load_stop does, while the token is still on its way
  // Opened only after the stop, so the stop is sure to come before the token answer unless the
  // handler's 5 second bound runs out first.
  release_ = true;
  runtime_.restart();
  runtime_.run();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok) << answer->json;
  // A lost stop would let the test run its full 60 seconds; the held token accounts for 5 at most.
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(20)) << "the stop was lost";
  EXPECT_EQ(sent(), 0u);
}

TEST_F(DesktopLoad, AClientCredentialsTokenIsFetchedOnceAndSentAsBearer) {
  json request = get("/ok");
  request["auth"] = {{"type", "oauth2"},
                     {"token_url", fmt::format("http://127.0.0.1:{}/token", port_)},
                     {"client_id", "c"}, {"client_secret", "s"}};
  const Answer got = call("load_start", args(request, 2, 1));
  ASSERT_TRUE(got.ok) << got.json;
  // Two users share a single token request.
  EXPECT_EQ(tokens_.load(), 1);
  std::lock_guard guard(lock_);
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(authorizations_.empty());
  for (const std::string& sent : authorizations_) EXPECT_EQ(sent, "Bearer tok-1");
}

}  // namespace
}  // namespace kestov::desktop
