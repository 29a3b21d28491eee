/*
 * Tests GraphQL subscriptions over WebSocket from the request to the last event, against a server
 * run by Node; only the test of `is_subscription` does without it. `connect` opens the socket and
 * waits for the acknowledgement, and its failures come back as an error; after that `session`
 * reports results and the ending as events. The fixture's `listen` joins the two and gathers the
 * events, while the peer records the messages it received, so a test can compare both sides. That
 * record grows from test to test, as the peer is shared.
 */
#include "engine/subscribe.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "engine/support/peers.hpp"
#include "model/request.hpp"
#include "support/node_peer.hpp"
#include "workspace/env.hpp"

namespace kestov::ws {
// Has to be in the namespace of `Event`, where GoogleTest looks it up by argument; a failed
// comparison then prints kind and text.
inline void PrintTo(const Event& event, std::ostream* out) { *out << event.kind << ": " << event.text; }
}  // namespace kestov::ws

namespace kestov::subscribe {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ws::Event;
using Events = std::vector<Event>;

Event ev(std::string_view kind, std::string text) { return Event{kind, std::move(text)}; }

constexpr auto kSessionBound = std::chrono::seconds(20);

TEST(SubscribeIsSubscription, TheFirstLineOfTheStoredQueryDecides) {
  struct Case { std::string method; std::string query; bool subscription; };
  // The word has to end where `subscription` ends: a blank, a brace or `#` may follow, but a
  // letter, an underscore or a character outside ASCII makes it another name. Comment and blank
  // lines ahead are skipped, and a later operation is not looked at.
  const Case cases[] = {
      {"POST", "subscription", true},
      {"POST", "subscription{ a }", true},
      {"POST", "subscription OnTick { a }", true},
      {"POST", "# first\r\n\n   # second\n  subscription { a }", true},
      {"POST", "subscription# trailing comment", true},
      {"POST", "subscriptions { a }", false},
      {"POST", "subscription_x { a }", false},
      {"POST", "subscription\u00e9 { a }", false},
      {"POST", "Subscription { a }", false},
      {"POST", "query { a }\nsubscription { b }", false},
      {"POST", "mutation { a }", false},
      {"POST", "", false},
      {"POST", "# only a comment\n", false},
      {"WS", "subscription { a }", false},
      {"GRPC", "subscription { a }", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query);
    auto request = model::Request::make(c.method, "http://127.0.0.1/");
    request.graphql = model::GraphQl{c.query, ""};
    EXPECT_EQ(is_subscription(request), c.subscription);
  }
  EXPECT_FALSE(is_subscription(model::Request::make("POST", "http://127.0.0.1/")));
}

// The real graphql-transport-ws server from npm, started once for the suite.
class Subscribe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new testing::NodePeer("graphql_ws_server.mjs"); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // A fatal failure here keeps GoogleTest from running the test body, which would otherwise talk
  // to port 0.
  void SetUp() override { ASSERT_NE(peer_->port(), 0) << "the graphql-ws peer did not start"; }

  static model::Request request(std::string_view path, std::string query,
                                std::string variables = "") {
    // The address is given as http, and `connect` has to open a WebSocket on it.
    auto r = model::Request::make("POST", peer_->url("http", path));
    r.graphql = model::GraphQl{std::move(query), std::move(variables)};
    return r;
  }

  // What the peer received on its sockets so far.
  static nlohmann::json seen() {
    httplib::Client client("127.0.0.1", peer_->port());
    auto answer = client.Get("/seen");
    if (!answer) return nlohmann::json::array();
    return nlohmann::json::parse(answer->body);
  }
  // The text messages of the newest socket opened on `path`.
  static std::vector<std::string> messages(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& socket : seen()) {
      // Each match replaces the one before, which leaves the newest. That matters because several
      // tests open sockets on the same path of one peer.
      if (socket["path"] == path) out = socket["messages"].get<std::vector<std::string>>();
    }
    return out;
  }

  // Subscribes and runs the session; the last sender goes once `in_before_close` results came
  // (after one ignored item is sent through it). The bound only stops a fault.
  static Result<Events> listen(const model::Request& r, std::size_t in_before_close,
                               const env::Environment& context = env::Environment::make(),
                               Limits limits = {}) {
    // The lambda captures by reference and is a temporary, so its coroutine must finish within
    // this statement, which it does because `run` waits for the result.
    return peers::run([&]() -> asio::awaitable<Result<Events>> {
      auto connection = co_await connect(r, context, limits);
      if (!connection) co_return kestov::fail(std::move(connection).error());
      auto box = ws::Outbox::make(co_await asio::this_coro::executor, 1);
      // Shared and optional so that a copy of the callback still reaches the one sender and can
      // destroy it before the session is over.
      auto sender = std::make_shared<std::optional<ws::Sender>>(std::move(box.sender));
      Events events;
      std::size_t in = 0;
      auto on_event = [&events, &in, in_before_close, sender](Event event) {
        // Counts results alone, so `kOpen` does not bring the close nearer, and the equality lets
        // it happen once. A test that passes 99 gets fewer results than that, so the server has to
        // end the session.
        if (event.kind == ws::kIn && ++in == in_before_close) {
          (*sender)->try_send(ws::Outgoing{ws::Outgoing::Text{"ignored"}});
          // With its last sender gone the outbox is closed, which the session takes as the
          // caller's wish to leave.
          sender->reset();
        }
        events.push_back(std::move(event));
      };
      asio::steady_timer bound(co_await asio::this_coro::executor, kSessionBound);
      // Whichever side finishes first cancels the other. If the timer wins, the events so far are
      // returned and the comparison in the test fails.
      co_await (subscribe::session(std::move(*connection), std::move(box.receiver), on_event) ||
                bound.async_wait(asio::use_awaitable));
      co_return events;
    }());
  }

  static testing::NodePeer* peer_;
};
testing::NodePeer* Subscribe::peer_ = nullptr;

TEST_F(Subscribe, ReportsEachResultUntilTheServerCompletes) {
  auto events = listen(request("/graphql", "subscription { count(to: 3) }"), 99);
  ASSERT_TRUE(events) << to_string(events.error());
  EXPECT_EQ(*events, (Events{ev(ws::kOpen, "Subscribed"), ev(ws::kIn, R"({"data":{"count":1}})"),
                             ev(ws::kIn, R"({"data":{"count":2}})"),
                             ev(ws::kIn, R"({"data":{"count":3}})"),
                             ev(ws::kClosed, "The server finished the subscription")}));
  const auto socket = seen().back();
  EXPECT_EQ(socket["protocol"], "graphql-transport-ws");
  // Without auth the init message has no payload, and empty variables are sent as `{}`. There is
  // no `complete` from the client because the server finished first.
  EXPECT_EQ(socket["messages"], nlohmann::json::array(
      {R"({"type":"connection_init"})",
       R"({"id":"1","payload":{"query":"subscription { count(to: 3) }","variables":{}},"type":"subscribe"})"}));
}

TEST_F(Subscribe, SendsTheAuthorizationAndSortedVariablesAndCompletesWhenTheCallerCloses) {
  auto context = env::Environment::make();
  context.values["t"] = "hi";
  auto whoami = request("/graphql", "subscription { whoami }");
  whoami.auth = model::auth::Bearer{"tok"};
  // Closing after one result makes the client send `complete`; the item put in the outbox before
  // that does not show up among the messages.
  auto events = listen(whoami, 1);
  ASSERT_TRUE(events) << to_string(events.error());
  EXPECT_EQ(*events, (Events{ev(ws::kOpen, "Subscribed"),
                             ev(ws::kIn, R"({"data":{"whoami":"Bearer tok"}})"),
                             ev(ws::kClosed, "Disconnected")}));
  EXPECT_EQ(messages("/graphql"),
            (std::vector<std::string>{
                R"({"payload":{"Authorization":"Bearer tok"},"type":"connection_init"})",
                R"({"id":"1","payload":{"query":"subscription { whoami }","variables":{}},"type":"subscribe"})",
                R"({"id":"1","type":"complete"})"}));

  // `{{t}}` is filled in from the context as `hi`, the number stays a number, and keys are sorted
  // at both levels: `a` before `z` inside `extra`, and `extra`, `n`, `t` outside.
  auto echo = request("/graphql", "subscription ($t: String, $n: Int) { echo(text: $t, n: $n) }",
                      R"({"t": "{{t}}", "n": 2, "extra": {"z": 1, "a": 2}})");
  events = listen(echo, 99, context);
  ASSERT_TRUE(events) << to_string(events.error());
  EXPECT_EQ(events->at(1), ev(ws::kIn, R"({"data":{"echo":"hi/2"}})"));
  EXPECT_EQ(messages("/graphql").at(1),
            R"({"id":"1","payload":{"query":"subscription ($t: String, $n: Int) { echo(text: $t, n: $n) }",)"
            R"("variables":{"extra":{"a":2,"z":1},"n":2,"t":"hi"}},"type":"subscribe"})");
}

TEST_F(Subscribe, AnErrorMessageEndsTheSessionWithItsPayload) {
  auto events = listen(request("/graphql", "subscription { nope }"), 99);
  ASSERT_TRUE(events) << to_string(events.error());
  // The subscription counts as open once the connection is acknowledged, before the server's
  // verdict on the query is in. The error then ends the list, with no `kClosed` after it.
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(events->back().kind, ws::kError);
  const auto payload = nlohmann::json::parse(events->back().text);
  ASSERT_TRUE(payload.is_array());
  EXPECT_EQ(payload.at(0)["message"], "Cannot query field \"nope\" on type \"Subscription\".");
}

TEST_F(Subscribe, PingsAreAnsweredBeforeTheAcknowledgementAndDuringTheSession) {
  auto events = listen(request("/ping-first", "subscription { a }"), 99);
  ASSERT_TRUE(events) << to_string(events.error());
  EXPECT_EQ(*events, (Events{ev(ws::kOpen, "Subscribed"), ev(ws::kIn, R"({"data":{"pinged":true}})"),
                             ev(ws::kClosed, "The server finished the subscription")}));
  // The first pong comes before the subscribe message and the second after it, so pings are
  // answered while `connect` still waits as well as in the session. Neither ping is reported as an
  // event.
  const auto got = messages("/ping-first");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], R"({"type":"connection_init"})");
  EXPECT_EQ(got[1], R"({"type":"pong"})");
  EXPECT_TRUE(got[2].starts_with(R"({"id":"1","payload":)")) << got[2];
  EXPECT_EQ(got[3], R"({"type":"pong"})");
}

TEST_F(Subscribe, SessionsEndOnWhatTheServerDoesWrong) {
  struct Case { std::string path; Events events; };
  // Both connections were accepted, so the fault shows as a last `kError` event in a good Result.
  const Case cases[] = {
      {"/closer",
       {ev(ws::kOpen, "Subscribed"),
        ev(ws::kError, "subscription: the server closed the connection: bad thing")}},
      // A binary frame and an unknown type are skipped; text that is no JSON ends it.
      {"/noise",
       {ev(ws::kOpen, "Subscribed"), ev(ws::kIn, R"({"data":{"a":[true,null],"z":1}})"),
        ev(ws::kError, "subscription: expected ident at line 1 column 2")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto events = listen(request(c.path, "subscription { a }"), 99);
    ASSERT_TRUE(events) << to_string(events.error());
    EXPECT_EQ(*events, c.events);
  }
}

TEST_F(Subscribe, ConnectFailsWithTheExactTexts) {
  auto no_query = model::Request::make("POST", peer_->url("http", "/graphql"));
  auto bad_variables = request("/graphql", "subscription { a }", "{not json");
  auto not_a_socket = request("/graphql", "subscription { a }");
  not_a_socket.url = "ftp://127.0.0.1/";
  struct Case { std::string name; model::Request request; std::string error; };
  const Case cases[] = {
      {"no query", no_query, "subscription: write a query"},
      {"refused", request("/refuse", "subscription { a }"),
       R"(subscription: the server answered {"type":"nope"})"},
      {"never acknowledged", request("/noack", "subscription { a }"),
       "subscription: the server did not accept the connection within 30 seconds"},
      {"other scheme", not_a_socket, "websocket: the address must start with ws:// or wss://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 300 milliseconds keep the case without an acknowledgement short; the expected text says
    // 30 seconds all the same, as its wording does not follow the limit.
    auto events = listen(c.request, 99, env::Environment::make(),
                         Limits{std::chrono::seconds(10), std::chrono::milliseconds(300)});
    ASSERT_FALSE(events);
    EXPECT_EQ(to_string(events.error()), c.error);
  }
  auto variables = listen(bad_variables, 99);
  ASSERT_FALSE(variables);
  EXPECT_TRUE(to_string(variables.error()).starts_with("GraphQL variables are not valid JSON"))
      << to_string(variables.error());
}

}  // namespace
}  // namespace kestov::subscribe
