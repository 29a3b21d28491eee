// Interactive gRPC calls through the desktop dispatcher (ws_connect, ws_send, ws_close) against
// the gRPC test server, with reflection and from the .proto file: every call shape, and every
// event the host is given recorded in order with whether it ended the session.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "desktop/support/live_desk.hpp"
#include "engine/support/grpc_peer.hpp"
#include "model/forms.hpp"
#include "model/request.hpp"

namespace kestov::desktop {
namespace {

using peers::GrpcPeer;
using Reflection = GrpcPeer::Reflection;
using Events = std::vector<std::pair<std::string, std::string>>;
// The answer of a command that was accepted. What then happens to the call arrives as events, not
// here.
const std::string kNull = "null";

// Drives sessions by id, as the host does. A test calls serve first, then open, then send under
// the same id, and reads the outcome from the recorded events.
class GrpcSessions : public testing::LiveDesk {
 protected:
  // The new peer is built before the assignment destroys the old one, so a test may call this
  // again for each case. open reads the port from peer_, which is null until the first call.
  void serve(Reflection reflection) {
    peer_ = std::make_unique<GrpcPeer>(GrpcPeer::Options{reflection});
  }
  // The request is written out as text and parsed again to turn the model's own JSON value into
  // the nlohmann one the command takes. An empty `proto` leaves the description to reflection.
  Answer open(std::string_view id, std::string method, std::string proto = "") {
    auto request =
        model::Request::make("GRPC", "grpc://127.0.0.1:" + std::to_string(peer_->port()));
    request.grpc = model::Grpc{std::move(method), std::move(proto)};
    return call("ws_connect",
                {{"id", id},
                 {"request", nlohmann::json::parse(json::dump(model::to_json_value(request)))},
                 {"globals", nlohmann::json::object()},
                 {"changes", nlohmann::json::object()},
                 {"dir", folder_.string()},
                 {"env", nullptr}});
  }
  // The encoding also carries control: "end" closes the sending side and its message is empty,
  // while "base64" is refused for gRPC.
  Answer send(std::string_view id, std::string_view message, std::string_view encoding = "text") {
    return call("ws_send", {{"id", id}, {"message", message}, {"encoding", encoding}});
  }
  // The events of `id` with each "in" answer cut to its item's name (or its whole summary), so
  // the sequences read plainly.
  static Events named(Events events) {
    // Works on its own copy of the events. An Item becomes just its name, such as "a"; the answer
    // of Collect has no name, so it stays whole as {"names":["a","b","c"],"total":6}.
    for (auto& [kind, text] : events) {
      if (kind != "in") continue;
      auto value = nlohmann::json::parse(text);
      text = value.contains("name") ? value["name"].get<std::string>() : value.dump();
    }
    return events;
  }

  std::unique_ptr<GrpcPeer> peer_;
};

TEST_F(GrpcSessions, EveryCallShapeThroughReflectionAndTheProtoFile) {
  // folder_ is the directory open hands to the command, so the case that names shop.proto finds it
  // there.
  std::filesystem::copy_file(peers::shop_proto(), folder_ / "shop.proto");
  const std::string done = "The call finished: OK";
  // The name doubles as the session id, which keeps the events of one case apart from those of the
  // others.
  struct Case {
    const char* name;
    Reflection reflection;
    std::string proto;
    std::string method;
    // Message and encoding; the encoding "wait" waits until the session has that many events.
    std::vector<std::pair<std::string, std::string>> sends;
    // An "out" event shows the message as it was understood, not as it was typed: {"name":"a"}
    // comes back with its defaults filled in and the int64 price as "0". An array sent to a client
    // stream gives one "out" for each element.
    Events expected;
  } cases[] = {
      {"unary by reflection", Reflection::V1, "", "shop.Orders/Get",
       {{R"({"name":"a"})", "text"}},
       {{"open", "Stream opened"}, {"out", R"({"blobBytes":0,"count":0,"failCode":0,"name":"a","price":"0","timestamp":false})"},
        {"in", "a"}, {"closed", done}}},
      {"unary from the file", Reflection::None, "shop.proto", "shop.Orders/Get",
       {{R"([{"name": "a"}])", "text"}, {R"({"name":"b"})", "text"}},
       {{"open", "Stream opened"},
        {"error", "gRPC: the message does not match the request type: "},
        {"out", R"({"blobBytes":0,"count":0,"failCode":0,"name":"b","price":"0","timestamp":false})"},
        {"in", "b"}, {"closed", done}}},
      {"server stream, library reflection", Reflection::Library, "", "/shop.Orders/List",
       {{R"({"count":2,"name":"s"})", "text"}},
       {{"open", "Stream opened"},
        {"out", R"({"blobBytes":0,"count":2,"failCode":0,"name":"s","price":"0","timestamp":false})"},
        {"in", "s"}, {"in", "s"}, {"closed", done}}},
      {"server stream ending in a failed status", Reflection::V1, "", "shop.Orders/List",
       {{R"({"count":2,"failCode":5,"name":"s"})", "text"}},
       {{"open", "Stream opened"},
        {"out", R"({"blobBytes":0,"count":2,"failCode":5,"name":"s","price":"0","timestamp":false})"},
        {"in", "s"}, {"in", "s"}, {"error", "gRPC: NotFound: gone"}}},
      {"client stream", Reflection::V1, "", "shop.Orders/Collect",
       {{R"([{"name": "a", "count": 1}, {"name": "b", "count": 2}])", "text"},
        {R"({"count":3,"name":"c"})", "text"}, {"", "end"}, {"", "end"}},
       {{"open", "Stream opened"},
        {"out", R"({"blob":"","count":1,"kind":"KIND_UNSPECIFIED","name":"a","notes":[],"price":"0","stock":{},"tag":""})"},
        {"out", R"({"blob":"","count":2,"kind":"KIND_UNSPECIFIED","name":"b","notes":[],"price":"0","stock":{},"tag":""})"},
        {"out", R"({"blob":"","count":3,"kind":"KIND_UNSPECIFIED","name":"c","notes":[],"price":"0","stock":{},"tag":""})"},
        {"out", "(end of messages)"},
        {"in", R"({"names":["a","b","c"],"total":6})"}, {"closed", done}}},
      {"bidirectional, with refused messages between", Reflection::V1, "", "shop.Orders/Chat",
       {{"{not json", "text"}, {"AAE=", "base64"}, {R"({"name":5,"nope":1})", "text"},
        {R"({"name":"x"})", "text"}, {"6", "wait"}, {"", "end"}},
       {{"open", "Stream opened"},
        {"error", "gRPC: the message is not JSON: "},  // the reader's own words follow
        {"error", "gRPC messages are typed as JSON"},
        {"error", "gRPC: the message does not match the request type: "},
        {"out", R"({"blob":"","count":0,"kind":"KIND_UNSPECIFIED","name":"x","notes":[],"price":"0","stock":{},"tag":""})"},
        {"in", "echo x"}, {"out", "(end of messages)"}, {"closed", done}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.reflection);
    const std::string id = c.name;
    ASSERT_EQ(open(id, c.method, c.proto).json, kNull);
    for (const auto& [message, encoding] : c.sends) {
      // In the bidirectional case the count is 6: the opening, three refusals, one "out" and one
      // "in". Waiting for them fixes the order, since otherwise the end of messages could be
      // recorded before the echo.
      if (encoding == "wait") {
        wait_events(id, std::stoul(message));
        continue;
      }
      // A refused message still answers null and its refusal comes as an "error" event. A second
      // "end" answers null too and adds no event.
      const auto answer = send(id, message, encoding);
      ASSERT_EQ(answer.json, kNull);
    }
    auto events = named(wait_events(id));
    // Errors whose ends are the libraries' words are checked by their beginning.
    for (std::size_t i = 0; i < events.size() && i < c.expected.size(); ++i) {
      const auto& [kind, text] = c.expected[i];
      // Only an expected text ending in ": " is matched by its beginning; "gRPC: NotFound: gone"
      // is compared in full. A text that does not match is left as it came, so the comparison
      // below shows it.
      if (kind == "error" && text.ends_with(": ") && events[i].second.starts_with(text)) {
        events[i].second = text;
      }
    }
    EXPECT_EQ(events, c.expected);
    EXPECT_TRUE(ended_cleanly(id));
    // The session is gone from the registry once its last event is out.
    const auto after = std::chrono::steady_clock::now() + testing::kEventBound;
    std::string late;
    do {
      late = send(id, "{}").json;
      if (late != kNull) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < after);
    // If the deadline passes first, `late` is still null and this fails.
    EXPECT_EQ(late, nlohmann::json("not connected").dump());
  }
}

TEST_F(GrpcSessions, TheSendingSideEndsAndClosingCancelsTheCall) {
  serve(Reflection::V1);
  // A stream that goes on until the client gives up; its one request ends the sending side.
  ASSERT_EQ(open("forever", "shop.Orders/List").json, kNull);
  // A count of -1 makes the server stream without end.
  ASSERT_EQ(send("forever", R"({"count":-1,"name":"f"})").json, kNull);
  // Five events are the opening, the request and at least three answers, so the stream is known to
  // be running before the second text is sent.
  wait_events("forever", 5);
  ASSERT_EQ(send("forever", R"({"name":"g"})").json, kNull);
  ASSERT_EQ(call("ws_close", {{"id", "forever"}}).json, kNull);
  const Events events = wait_events("forever");
  // The checks below index the list, so a short one must stop the test here.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front(), (std::pair<std::string, std::string>{"open", "Stream opened"}));
  EXPECT_EQ(events[1].first, "out");
  EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"closed", "Cancelled"}));
  EXPECT_TRUE(ended_cleanly("forever"));
  // Between them only answers, and the one refusal of the second text.
  int refusals = 0;
  // Starts after the opening and the request and stops before the closing event, which were
  // checked above. The refusal may fall anywhere among the answers, so it is counted rather than
  // looked for at one place.
  for (std::size_t i = 2; i + 1 < events.size(); ++i) {
    if (events[i].first == "error") {
      EXPECT_EQ(events[i].second, "the sending side has ended");
      ++refusals;
    } else {
      EXPECT_EQ(events[i].first, "in");
    }
  }
  EXPECT_EQ(refusals, 1);
}

TEST_F(GrpcSessions, OpeningFailuresAnswerTheCommandAndRegisterNothing) {
  serve(Reflection::None);
  // The peer is up, but an empty method is refused in the answer to ws_connect itself.
  EXPECT_EQ(open("no method", "").json, nlohmann::json("gRPC: choose a method first").dump());
  const auto unknown = open("unknown", "shop.Orders/Nope", "missing.proto");
  EXPECT_FALSE(unknown.ok);
  // A failed open leaves no session behind, so its id is as unknown as one never used.
  EXPECT_EQ(send("unknown", "{}").json, nlohmann::json("not connected").dump());
  // The failures were told in the answers alone; the host got no event for either id.
  EXPECT_TRUE(recorded().empty());
}

}  // namespace
}  // namespace kestov::desktop
