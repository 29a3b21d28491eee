// The stream-session commands through the dispatcher, against real peers on 127.0.0.1: the
// Beast WebSocket server of tests/support and the graphql-ws server of tests/peers. Every
// event the host is given is recorded, so each test asserts on the whole event sequence.
#include "desktop/sockets.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "model/forms.hpp"
#include "model/request.hpp"
#include "support/live_desk.hpp"
#include "support/node_peer.hpp"
#include "support/ws_server.hpp"

namespace kestov::desktop {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;
const std::string kNull = "null";

std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

class SocketSessions : public testing::LiveDesk {
 protected:
  static nlohmann::json context_args(const model::Request& request, std::string_view id) {
    return {{"id", id},
            {"request", nlohmann::json::parse(json::dump(model::to_json_value(request)))},
            {"globals", nlohmann::json::object()},
            {"changes", nlohmann::json::object()},
            {"dir", nullptr},
            {"env", nullptr}};
  }
  Answer connect(std::string_view id, const model::Request& request) {
    return call("ws_connect", context_args(request, id));
  }
  Answer connect(std::string_view id, std::string url) {
    return connect(id, model::Request::make("WS", std::move(url)));
  }
  Answer send(std::string_view id, std::string_view message, std::string_view encoding = "text") {
    return call("ws_send", {{"id", id}, {"message", message}, {"encoding", encoding}});
  }
  Answer close(std::string_view id) { return call("ws_close", {{"id", id}}); }
  // Sends a burst of messages to the echo session `id` and checks both directions' order.
  void burst_keeps_its_order(std::string_view id);

  kestov::testing::WsServer server_;
};

TEST_F(SocketSessions, EchoesTextAndBinaryAndEndsWithDisconnected) {
  ASSERT_EQ(connect("a", server_.url("/echo")).json, kNull);
  EXPECT_EQ(send("a", "hello").json, kNull);
  wait_events("a", 3);
  EXPECT_EQ(send("a", "AAEC", "base64").json, kNull);
  wait_events("a", 5);
  EXPECT_EQ(send("a", "ff00", "hex").json, kNull);
  wait_events("a", 7);
  EXPECT_EQ(send("a", "ignored", "end").json, kNull);  // a WebSocket takes no action for it
  EXPECT_EQ(close("a").json, kNull);
  EXPECT_EQ(wait_events("a"),
            (Events{{"open", "Connected"},
                    {"out", "hello"},
                    {"in", "hello"},
                    {"out", "binary, 3 bytes (base64): AAEC"},
                    {"in", "binary, 3 bytes (base64): AAEC"},
                    {"out", "binary, 2 bytes (base64): /wA="},
                    {"in", "binary, 2 bytes (base64): /wA="},
                    {"closed", "Disconnected"}}));
  EXPECT_TRUE(ended_cleanly("a"));
  EXPECT_EQ(send("a", "late").json, json_text("not connected"));
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].messages.size(), 3u);  // the end marker sent nothing
}

TEST_F(SocketSessions, ReportsHowTheServerEndedTheSession) {
  std::string first(3072, '\0');
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i % 256);
  struct Case {
    std::string path;
    Events tail;
  };
  const Case cases[] = {
      {"/close", {{"out", "x"}, {"closed", "Closed by the server: 1000 bye"}}},
      {"/close-bare", {{"out", "x"}, {"closed", "Closed by the server"}}},
      {"/drop", {{"out", "x"}, {"closed", "Connection ended"}}},
      {"/binary/4000",
       {{"in", "binary, 4000 bytes (base64): " + crypto::base64(first) + "…"},
        {"out", "x"},
        {"in", "x"}}},
      {"/binary/3072",
       {{"in", "binary, 3072 bytes (base64): " + crypto::base64(first)}, {"out", "x"}, {"in", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(connect(c.path, server_.url(c.path)).json, kNull);
    if (c.path.starts_with("/binary/")) wait_events(c.path, 2);
    EXPECT_EQ(send(c.path, "x").json, kNull);
    Events expected{{"open", "Connected"}};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(wait_events(c.path, expected.size()), expected);
  }
}

TEST_F(SocketSessions, RefusesWhatItCannotSendOrOpen) {
  EXPECT_EQ(send("nobody", "x").json, json_text("not connected"));
  EXPECT_EQ(close("nobody").json, kNull);
  ASSERT_EQ(connect("a", server_.url("/echo")).json, kNull);
  EXPECT_EQ(send("a", "@@", "base64").json, json_text("websocket: that is not base64"));
  EXPECT_EQ(send("a", "abc", "hex").json, json_text("websocket: hex needs pairs of 0-9 and a-f"));
  EXPECT_EQ(send("a", "x", "morse").json, json_text("websocket: unknown encoding morse"));
  // Answered on the calling thread, an echoed value is cut as in any other answer.
  const std::string refused =
      nlohmann::json::parse(send("a", "x", std::string(5000, 'm')).json).get<std::string>();
  EXPECT_TRUE(refused.starts_with("websocket: unknown encoding mmm")) << refused;
  EXPECT_NE(refused.find("mmm…mmm"), std::string::npos) << refused;
  EXPECT_LT(refused.size(), 200u) << refused;
  EXPECT_EQ(send("a", "still here").json, kNull);  // the session goes on
  EXPECT_EQ(wait_events("a", 3), (Events{{"open", "Connected"}, {"out", "still here"},
                                         {"in", "still here"}}));
  // An ordinary HTTP request is opened as a WebSocket, and refused for its scheme.
  EXPECT_EQ(connect("b", model::Request::make("GET", "http://127.0.0.1:1/")).json,
            json_text("websocket: the address must start with ws:// or wss://"));
  EXPECT_EQ(send("b", "x").json, json_text("not connected"));
  auto args = context_args(model::Request::make("WS", server_.url("/echo")), "c");
  args.erase("id");
  EXPECT_EQ(call("ws_connect", args).json,
            json_text("invalid args `id` for command `ws_connect`: command ws_connect missing "
                   "required key id"));
}

TEST_F(SocketSessions, ASecondConnectUnderOneIdReplacesTheFirst) {
  ASSERT_EQ(connect("same", server_.url("/echo")).json, kNull);
  ASSERT_EQ(connect("same", server_.url("/echo")).json, kNull);
  // Both sessions report under the one id: the first one's end, the second one's opening.
  wait_events("same", 3);
  EXPECT_EQ(send("same", "second").json, kNull);
  auto events = wait_events("same", 5);
  ASSERT_EQ(events.size(), 5u);
  std::erase(events, std::pair<std::string, std::string>{"open", "Connected"});
  EXPECT_EQ(events, (Events{{"closed", "Disconnected"}, {"out", "second"}, {"in", "second"}}));
}

TEST_F(SocketSessions, TwoSessionsRunSideBySide) {
  ASSERT_EQ(connect("one", server_.url("/echo")).json, kNull);
  ASSERT_EQ(connect("two", server_.url("/echo")).json, kNull);
  EXPECT_EQ(close("one").json, kNull);
  EXPECT_EQ(wait_events("one"), (Events{{"open", "Connected"}, {"closed", "Disconnected"}}));
  EXPECT_EQ(send("two", "alive").json, kNull);
  EXPECT_EQ(wait_events("two", 3),
            (Events{{"open", "Connected"}, {"out", "alive"}, {"in", "alive"}}));
}

TEST_F(SocketSessions, ClosingEndsASessionStuckWritingToAServerThatStoppedReading) {
  ASSERT_EQ(connect("deaf", server_.url("/deaf")).json, kNull);
  // Far more than the socket buffers hold: the session stalls inside a write, the outgoing
  // channel fills, and later sends wait for room.
  const std::string big(1 << 20, 'x');
  std::vector<std::shared_future<Answer>> pending;
  for (int i = 0; i < 64; ++i) {
    pending.push_back(start("ws_send", {{"id", "deaf"}, {"message", big}, {"encoding", "text"}}));
  }
  wait_events("deaf", 2);  // the first writes went out before the buffers filled
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(close("deaf").json, kNull);
  const auto events = wait_events("deaf");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"closed", "Disconnected"}));
  EXPECT_TRUE(ended_cleanly("deaf"));
  // The grace for an orderly close, and room for a loaded machine; never the write limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  for (auto& answer : pending) {
    ASSERT_EQ(answer.wait_for(testing::kAnswerBound), std::future_status::ready);
    const std::string json = answer.get().json;
    EXPECT_TRUE(json == kNull || json == json_text("not connected")) << json;
  }
}

// Messages sent in a burst, without waiting for one answer before the next: most go into the
// channel on the calling thread, the rest wait for room in tasks; none overtakes another.
void SocketSessions::burst_keeps_its_order(std::string_view id) {
  constexpr int kMessages = 300;  // many times the channel's room
  std::vector<std::shared_future<Answer>> answers;
  for (int i = 0; i < kMessages; ++i) {
    answers.push_back(start("ws_send", {{"id", id}, {"message", fmt::format("m{}", i)},
                                        {"encoding", "text"}}));
  }
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(testing::kAnswerBound), std::future_status::ready);
    EXPECT_EQ(answer.get().json, kNull);
  }
  const auto events = wait_events(id, 1 + 2 * kMessages);
  std::vector<std::string> out;
  std::vector<std::string> in;
  for (const auto& [kind, text] : events) {
    if (kind == "out") out.push_back(text);
    if (kind == "in") in.push_back(text);
  }
  std::vector<std::string> sent;
  for (int i = 0; i < kMessages; ++i) sent.push_back(fmt::format("m{}", i));
  EXPECT_EQ(out, sent);
  EXPECT_EQ(in, sent);
}

TEST_F(SocketSessions, ABurstOfMessagesGoesOutInTheOrderSent) {
  ASSERT_EQ(connect("burst", server_.url("/echo")).json, kNull);
  burst_keeps_its_order("burst");
}

// Sessions on a lane of their own, one thread, as the window runs them.
class LaneSessions : public SocketSessions {
 protected:
  void SetUp() override {
    SocketSessions::SetUp();
    lane_thread_ = std::thread([this] { lane_.run(); });
    context_.lane = &lane_;
  }
  void TearDown() override {
    lane_work_.reset();
    lane_.stop();
    lane_thread_.join();
    SocketSessions::TearDown();
  }

  boost::asio::io_context lane_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      lane_work_{lane_.get_executor()};
  std::thread lane_thread_;
};

TEST_F(LaneSessions, EchoAndOrderAsOnTheRuntime) {
  ASSERT_EQ(connect("a", server_.url("/echo")).json, kNull);
  burst_keeps_its_order("a");
  EXPECT_EQ(close("a").json, kNull);
  const auto events = wait_events("a");
  EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"closed", "Disconnected"}));
  EXPECT_TRUE(ended_cleanly("a"));
  EXPECT_EQ(send("a", "late").json, json_text("not connected"));
}

// The real graphql-transport-ws server from npm, started once for the suite.
class Subscriptions : public SocketSessions {
 protected:
  static void SetUpTestSuite() { peer_ = new kestov::testing::NodePeer("graphql_ws_server.mjs"); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    SocketSessions::SetUp();
    ASSERT_NE(peer_->port(), 0) << "the graphql-ws peer did not start";
  }
  static model::Request subscription(std::string query) {
    auto r = model::Request::make("POST", peer_->url("http", "/graphql"));
    r.graphql = model::GraphQl{std::move(query), ""};
    return r;
  }
  static std::vector<std::string> last_socket_messages() {
    httplib::Client client("127.0.0.1", peer_->port());
    auto answer = client.Get("/seen");
    if (!answer) return {};
    const auto seen = nlohmann::json::parse(answer->body);
    if (seen.empty()) return {};
    return seen.back()["messages"].get<std::vector<std::string>>();
  }
  static kestov::testing::NodePeer* peer_;
};
kestov::testing::NodePeer* Subscriptions::peer_ = nullptr;

TEST_F(Subscriptions, ReportsEachResultUntilTheServerCompletes) {
  ASSERT_EQ(connect("g", subscription("subscription { count(to: 2) }")).json, kNull);
  EXPECT_EQ(wait_events("g"), (Events{{"open", "Subscribed"},
                                      {"in", R"({"data":{"count":1}})"},
                                      {"in", R"({"data":{"count":2}})"},
                                      {"closed", "The server finished the subscription"}}));
  EXPECT_TRUE(ended_cleanly("g"));
}

TEST_F(Subscriptions, ClosingSendsCompleteBeforeTheSocketCloses) {
  ASSERT_EQ(connect("w", subscription("subscription { whoami }")).json, kNull);
  wait_events("w", 2);
  // Sent while the subscription is surely open (this one ends only when closed); a
  // subscription sends nothing for the user, so no "out" event follows.
  EXPECT_EQ(send("w", "dropped").json, kNull);
  EXPECT_EQ(close("w").json, kNull);
  EXPECT_EQ(wait_events("w"), (Events{{"open", "Subscribed"},
                                      {"in", R"({"data":{"whoami":"nobody"}})"},
                                      {"closed", "Disconnected"}}));
  const auto messages = last_socket_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), R"({"id":"1","type":"complete"})");
}

}  // namespace
}  // namespace kestov::desktop

namespace kestov::desktop {
namespace {

// An event-stream server in the test process (cpp-httplib): /events sends its pieces and ends
// the body, /open sends one event and holds the body open until the test ends, /missing
// answers 404 with a long body of two-byte characters.
class EventStreams : public SocketSessions {
 protected:
  void SetUp() override {
    SocketSessions::SetUp();
    http_.Get("/events", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
        sink.write("data: one\n\ndata: two\n\n", 22);
        sink.write("event: tick\ndata: th", 20);
        sink.write("ree\n\n", 5);
        sink.done();
        return true;
      });
    });
    http_.Get("/open", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [this](std::size_t offset,
                                                                   httplib::DataSink& sink) {
        if (offset == 0) return sink.write("data: hi\n\n", 10);
        // Bounded: the server's end, or a minute, whichever is first.
        for (int i = 0; i < 6000 && !stopping_; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sink.done();
        return true;
      });
    });
    http_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      std::string body;
      for (int i = 0; i < 600; ++i) body += "é";
      res.set_content(body, "text/plain");
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    for (int i = 0; i < 500 && !http_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void TearDown() override {
    stopping_ = true;
    http_.stop();
    thread_.join();
    SocketSessions::TearDown();
  }
  model::Request stream(std::string_view path) const {
    auto r = model::Request::make("GET", fmt::format("http://127.0.0.1:{}{}", port_, path));
    r.headers.push_back({"Accept", "text/event-stream", true});
    return r;
  }

  httplib::Server http_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
};

TEST_F(EventStreams, ReportsEachCompleteEventUntilTheBodyEnds) {
  ASSERT_EQ(connect("s", stream("/events")).json, kNull);
  EXPECT_EQ(wait_events("s"), (Events{{"open", "Connected"},
                                      {"in", "one"},
                                      {"in", "two"},
                                      {"in", "tick: three"},
                                      {"closed", "The server ended the stream"}}));
  EXPECT_TRUE(ended_cleanly("s"));
}

TEST_F(EventStreams, TakesMessagesWithoutSendingAndEndsOnClose) {
  ASSERT_EQ(connect("s", stream("/open")).json, kNull);
  wait_events("s", 2);
  EXPECT_EQ(send("s", "nothing goes out").json, kNull);
  EXPECT_EQ(close("s").json, kNull);
  EXPECT_EQ(wait_events("s"),
            (Events{{"open", "Connected"}, {"in", "hi"}, {"closed", "Disconnected"}}));
}

TEST_F(EventStreams, AnErrorAnswerShowsItsStatusAndFirstCharacters) {
  std::string shown;
  for (int i = 0; i < 500; ++i) shown += "é";
  EXPECT_EQ(connect("s", stream("/missing")).json,
            json_text("the server answered 404 Not Found: " + shown));
  EXPECT_TRUE(events("s").empty());
  EXPECT_EQ(send("s", "x").json, json_text("not connected"));
}

}  // namespace
}  // namespace kestov::desktop
