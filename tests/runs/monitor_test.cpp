/*
 * Checks a monitoring loop that runs test cycles and posts webhook alerts, using real HTTP over
 * loopback but scripted cycle results. The first tests cover the pure helpers for naming, interval
 * capping and building the webhook request. In the watch tests, run() feeds a script to the loop
 * and collects the complaint lines, while a Hook server records what was posted. Comparing the two
 * shows which results are merely reported and which also raise an alert.
 */
#include "runs/monitor.hpp"
#include "support/serving.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

namespace kestov::monitor {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(MonitorName, IsTheLastComponent) {
  struct Case { std::string_view folder, name; };
  // Trailing slashes are dropped before the last component is taken, so "a/b//" gives "b". Dots
  // and a bare root name no folder and fall back to "collection". The byte 0xFF is not valid UTF-8
  // and becomes the replacement character U+FFFD.
  const Case cases[] = {{"api", "api"},          {"api/", "api"},         {"a/b//", "b"},
                        {"/srv/tests", "tests"}, {".", "collection"},     {"..", "collection"},
                        {"a/.", "collection"},   {"a/..", "collection"},  {"/", "collection"},
                        {"", "collection"},      {"x\xff", "x\xEF\xBF\xBD"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(collection_name(c.folder), c.name);
  }
}

TEST(MonitorInterval, CountsSecondsAndCapsTheFarFuture) {
  EXPECT_EQ(interval(10), 10s);
  // Two different huge inputs giving the same result proves there is a cap; the next check puts it
  // beyond 99 years of 365 days.
  EXPECT_EQ(interval(UINT64_MAX), interval(UINT64_MAX / 2));
  EXPECT_GT(interval(UINT64_MAX), std::chrono::hours(24 * 365 * 99));
}

TEST(MonitorWebhook, PostsTheMessageAsJson) {
  const auto request = webhook_request("http://127.0.0.1:9/hook", "Kestov: \"api\" is failing");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "http://127.0.0.1:9/hook");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0], (model::Header{"content-type", "application/json", true}));
  EXPECT_EQ(request.body, R"j({"text":"Kestov: \"api\" is failing"})j");
}

// A webhook peer on 127.0.0.1 that records each body and answers with `status`.
class Hook {
 public:
  explicit Hook(int status) {
    // The pattern takes any path, so the same peer can also stand in for a proxy. The handler runs
    // on a server thread, hence the lock here and in the getters, which return copies. The status
    // is captured by value because the constructor's parameter is gone by the time a request
    // arrives.
    server_.Post(".*", [this, status](const httplib::Request& request, httplib::Response& out) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(request.body);
      targets_.push_back(request.target);
      out.status = status;
    });
    // One request per connection: a kept-alive one would hold up stop() for seconds.
    server_.set_keep_alive_max_count(1);
    port_ = serving_.start(server_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/hook", port_); }
  std::string address() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::vector<std::string> targets_;
  testing::Serving serving_;  // last: stopped before the handler's state goes
};

// Runs a watch over scripted cycle results; returns the lines it complained with.
std::vector<std::string> run(Watch watch, std::vector<Result<bool>> script) {
  // One cycle per scripted result lets the watch finish, and with it context.run(). A cycle too
  // many would make at() throw instead of reading past the script.
  watch.cycles = script.size();
  std::size_t next = 0;
  Cycle cycle = [&]() -> asio::awaitable<Result<bool>> { co_return script.at(next++); };
  std::vector<std::string> lines;
  Complain complain = [&](std::string_view line) { lines.emplace_back(line); };
  asio::io_context context;
  auto done = asio::co_spawn(context, monitor::watch(std::move(watch), cycle, complain),
                             asio::use_future);
  context.run();
  // Rethrows anything that escaped the watch, so an exception is not mistaken for a quiet run.
  done.get();
  return lines;
}

Watch quick(std::optional<std::string> webhook) {
  return Watch{.name = "api", .interval = 1ms, .webhook = std::move(webhook)};
}

TEST(MonitorWatch, AlertsOnlyOnChanges) {
  Hook hook(204);
  // The four failures each write a line, but only cycles 1, 4 and 6 change the state and post. The
  // 204 answer counts as delivered, so no webhook complaint appears.
  const auto lines = run(quick(hook.url()), {false, false, false, true, true, false});
  EXPECT_EQ(lines, (std::vector<std::string>{"monitor: tests failed", "monitor: tests failed",
                                             "monitor: tests failed", "monitor: tests failed"}));
  // The raw strings need the j delimiter because the text itself contains )" after "tests failed".
  EXPECT_EQ(hook.bodies(),
            (std::vector<std::string>{R"j({"text":"Kestov: api is failing (tests failed)"})j",
                                      R"j({"text":"Kestov: api is passing again"})j",
                                      R"j({"text":"Kestov: api is failing (tests failed)"})j"}));
}

// A first pass is no recovery, so it posts nothing.
TEST(MonitorWatch, PassingFromTheStartStaysSilent) {
  Hook hook(200);
  EXPECT_TRUE(run(quick(hook.url()), {true, true}).empty());
  EXPECT_TRUE(hook.bodies().empty());
}

TEST(MonitorWatch, AnErrorIsTheReason) {
  Hook hook(404);
  // The refused alert is not sent again: the second failure adds its own line but no second post,
  // even though the first was answered 404.
  const auto lines = run(quick(hook.url()), {fail(Error::message("no such folder")),
                                             fail(Error::message("no such folder"))});
  EXPECT_EQ(lines, (std::vector<std::string>{"monitor: no such folder",
                                             "monitor: the webhook answered 404",
                                             "monitor: no such folder"}));
  EXPECT_EQ(hook.bodies(),
            (std::vector<std::string>{R"j({"text":"Kestov: api is failing (no such folder)"})j"}));
}

TEST(MonitorWatch, WithoutWebhookOnlyComplains) {
  EXPECT_EQ(run(quick(std::nullopt), {false, true, fail(Error::message(""))}),
            (std::vector<std::string>{"monitor: tests failed"}));
}

TEST(MonitorWatch, UnreachableWebhookIsReported) {
  std::string url;
  {
    // Stopped at once, maybe before its thread began to accept: the stop must still end it.
    Hook gone(200);
    url = gone.url();
  }  // stopped: its port now refuses connections
  const auto lines = run(quick(url), {false});
  // Must be an ASSERT, since the next line indexes lines[1]. The failure itself comes first, then
  // the webhook's; only the prefix is compared because the rest depends on the transport error.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("monitor: the webhook failed: request failed: ")) << lines[1];
}

TEST(MonitorWatch, AlertsGoThroughTheRunsProxy) {
  // A name only the proxy can reach: the reserved .test domain resolves nowhere, and loopback
  // addresses bypass proxies by design.
  Hook proxy(200);
  const std::string url = "http://hooks.example.test/alert";
  auto watch = quick(url);
  watch.network.proxy = proxy.address();
  EXPECT_EQ(run(std::move(watch), {false}),
            (std::vector<std::string>{"monitor: tests failed"}));
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{url}));  // the absolute proxy form
  EXPECT_EQ(proxy.bodies(),
            (std::vector<std::string>{R"j({"text":"Kestov: api is failing (tests failed)"})j"}));
}

}  // namespace
}  // namespace kestov::monitor
