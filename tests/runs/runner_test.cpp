// One request's road through a run: scripts around a real send, and what the session keeps.

#include "runs/runner.hpp"
#include "support/serving.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "engine/cookies.hpp"
#include "model/request.hpp"
#include "workspace/secrets.hpp"

namespace kestov::runner {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;

// The rows fix an order of decisions. An error fails the outcome whatever else it holds;
// otherwise, if there are tests, all must pass and the status is ignored, so 500 can pass; without
// tests a status below 400 passes. No response and no tests is a failure.
TEST(RunnerOutcome, PassesByTestsWhenThereAreAnyElseByStatus) {
  const script::TestResult ok{"ok", true, std::nullopt};
  const script::TestResult bad{"bad", false, "no"};
  struct Case { std::string_view name; Outcome outcome; bool passed; };
  const Case cases[] = {
      {"399 without tests", {{}, {}, http::Response{.status = 399}, {}}, true},
      {"400 without tests", {{}, {}, http::Response{.status = 400}, {}}, false},
      {"500 with passing tests", {{ok}, {}, http::Response{.status = 500}, {}}, true},
      {"a failed test", {{ok, bad}, {}, http::Response{.status = 200}, {}}, false},
      {"an error", {{ok}, {}, http::Response{.status = 200}, "request failed: x"}, false},
      {"nothing at all", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome.passed(), c.passed);
  }
}

// `push` keeps the two counters as it appends, so an item put straight into `items` would be
// missing from the totals.
TEST(RunnerReport, PushCountsEachVerdict) {
  Report report;
  report.push({.path = "a", .passed = true});
  report.push({.path = "b", .passed = false});
  report.push({.path = "c", .passed = true});
  EXPECT_EQ(report.passed, 2u);
  EXPECT_EQ(report.failed, 1u);
  ASSERT_EQ(report.items.size(), 3u);
  EXPECT_EQ(report.items[1].path, "b");
}

// A server that sets a cookie and counts what it gets, and a session over a memory store.
class RunnerExecute : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/login", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_header("Set-Cookie", "sid=abc; Path=/");
      res.set_content("in", "text/plain");
    });
    server_.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      res.set_content(req.get_header_value("X-Seen"), "text/plain");
    });
    // The process keeps its connections for reuse; one answer per connection lets stop()
    // return at once instead of waiting out the server's keep-alive time.
    server_.set_keep_alive_max_count(1);
    port_ = serving_.start(server_);
    // A fatal failure in `SetUp` keeps the test body from running against a server that did not
    // start.
    ASSERT_GT(port_, 0);
  }
  // Stops the server while all members still exist. The handlers use `hits_`, which is declared
  // after `server_` and so would be destroyed before it.
  void TearDown() override {
    serving_.stop();
  }

  model::Request request(std::string_view path) {
    return model::Request::make("GET", fmt::format("http://127.0.0.1:{}{}", port_, path));
  }

  // Each call drives its own context, while `session_` is shared, so what one request leaves in
  // the session is there for the next call in the same test.
  Outcome execute(const model::Request& sent) {
    asio::io_context context;
    auto outcome = asio::co_spawn(
        context, runner::execute(session_, sent, nlohmann::json::object(), 0, 1),
        asio::use_future);
    // Must come before `get()`: nothing else drives the context, so waiting on the future first
    // would block for good. It returns once the coroutine has finished, and `get()` then hands
    // over the outcome or rethrows its exception.
    context.run();
    return outcome.get();
  }

  httplib::Server server_;
  int port_ = 0;
  kestov::testing::Serving serving_;
  // Atomic because the handlers raise it on the server's threads while the test reads it on its
  // own.
  std::atomic<int> hits_ = 0;
  secrets::MemoryStore store_;
  // Declared after `store_`, which it is made from and refers to, so the store is built first and
  // destroyed last.
  Session session_ = Session::make(store_);
};

TEST_F(RunnerExecute, ChangesAndCookiesCarryIntoLaterRequestsOfTheSession) {
  model::Request first = request("/login");
  first.tests = R"(pm.environment.set("who", "ada"); pm.globals.set("g", 1);)";
  const Outcome one = execute(first);
  // The streamed text is evaluated only when the assertion fails, so `one.error` is not
  // dereferenced while it is empty.
  ASSERT_FALSE(one.error) << *one.error;

  model::Request second = request("/echo");
  // Resolved when the request is sent: `who` was recorded as `ada` and the number 1 as the text
  // `1`, so the echoed header reads `ada/1`.
  second.headers.push_back({"X-Seen", "{{who}}/{{g}}", true});
  second.pre_request = R"(console.log(pm.cookies.get("sid"), pm.environment.get("who"));)";
  const Outcome two = execute(second);
  ASSERT_FALSE(two.error) << *two.error;
  ASSERT_TRUE(two.response);
  EXPECT_EQ(two.response->body, "ada/1");
  // `abc` is the cookie that `/login` set in the first response, now read from the session's jar
  // before the second send.
  EXPECT_EQ(two.logs, (std::vector<std::string>{"abc ada"}));
  EXPECT_EQ(session_.changes.environment, (script::ChangeMap{{"who", "ada"}}));
}

// The failure is reported twice, as a failed test and as the outcome's `error`, and the counter
// proves that the server was not reached.
TEST_F(RunnerExecute, APreRequestScriptThatThrowsSendsNothing) {
  model::Request sent = request("/echo");
  sent.pre_request = R"(throw new Error("boom");)";
  const Outcome outcome = execute(sent);
  EXPECT_EQ(hits_, 0);
  EXPECT_FALSE(outcome.response);
  ASSERT_EQ(outcome.tests.size(), 1u);
  EXPECT_EQ(outcome.tests[0].name, "prerequest script");
  ASSERT_TRUE(outcome.error);
  // Compared by its start because the script's stack follows the message.
  EXPECT_TRUE(outcome.error->starts_with("pre-request script failed: Error: boom"))
      << *outcome.error;
  EXPECT_FALSE(outcome.passed());
}

TEST_F(RunnerExecute, AFailedSendRunsNoTestScript) {
  // Port 1 normally has no listener, so the connection is refused at once. The rest of the message
  // depends on the system, hence the prefix check.
  model::Request sent = model::Request::make("GET", "http://127.0.0.1:1/");
  sent.tests = R"(pm.test("never", () => {});)";
  const Outcome outcome = execute(sent);
  EXPECT_FALSE(outcome.response);
  EXPECT_TRUE(outcome.tests.empty());
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.error->starts_with("request failed: ")) << *outcome.error;
}

// A throw after the response is not an `error`, since the send itself worked. It is added as a
// failed test called `test script` behind those already recorded, and that is what makes the
// outcome fail.
TEST_F(RunnerExecute, ATestScriptThatThrowsKeepsTheResponseAndEarlierTests) {
  model::Request sent = request("/login");
  sent.tests = R"(pm.test("first", () => {}); throw new Error("late");)";
  const Outcome outcome = execute(sent);
  EXPECT_FALSE(outcome.error);
  ASSERT_TRUE(outcome.response);
  ASSERT_EQ(outcome.tests.size(), 2u);
  EXPECT_TRUE(outcome.tests[0].passed);
  EXPECT_EQ(outcome.tests[1].name, "test script");
  EXPECT_FALSE(outcome.passed());
}

// The address is parsed once for the send and shared by its steps: a pre-request script that
// changes it sends the request to the new address, and each script sees the cookies of the
// address it stood before: the pre-request script those of the saved one, the test script
// those of the one the request went to.
TEST_F(RunnerExecute, EachScriptSeesTheCookiesOfTheAddressItStandsBefore) {
  const std::string base = fmt::format("http://127.0.0.1:{}", port_);
  // The paths keep the two cookies apart: `here` belongs to `/login` alone and `there` to `/echo`
  // alone, so the one a script can read tells which address it was given.
  session_.cookies->set_cookies({"here=a; Path=/login"}, base + "/login");
  session_.cookies->set_cookies({"there=b; Path=/echo"}, base + "/echo");
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved);
    model::Request sent = request("/login");
    sent.headers.push_back({"X-Seen", "sent", true});
    // The `{}` at the end of the script is its only brace pair, so the text can serve as a format
    // string. When the address stays, it is filled with nothing.
    sent.pre_request = fmt::format(
        "console.log('pre', pm.cookies.get('here'), pm.cookies.get('there'));{}",
        moved ? fmt::format("pm.request.url = '{}/echo';", base) : "");
    sent.tests = "console.log('test', pm.cookies.get('here'), pm.cookies.get('there'));";
    const Outcome outcome = execute(sent);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    ASSERT_TRUE(outcome.response);
    // The body shows which handler answered: `/echo` returns the `X-Seen` header, `/login` the
    // fixed text `in`.
    EXPECT_EQ(outcome.response->body, moved ? "sent" : "in");
    EXPECT_EQ(outcome.logs, (std::vector<std::string>{
                                "pre a undefined",
                                moved ? "test undefined b" : "test a undefined"}));
  }
}

}  // namespace
}  // namespace kestov::runner
