/*
 * Checks how a request is sorted into one kind of protocol, and which uses of the program each
 * kind is open to. Requests are built in memory and handed to `of`, `marked_by` or `allows`;
 * nothing is sent, so the address in them is not contacted. The cases sit in tables walked by a
 * loop, apart from one test that reads its cases from a JSON file in the source tree.
 */
#include "engine/protocols.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "model/forms.hpp"
#include "model/request.hpp"

namespace kestov::protocols {
namespace {

constexpr std::string_view kStream = "text/event-stream";
// The comment line in front means that a case expecting a subscription also needs comments to be
// skipped before the query's first word is read.
constexpr std::string_view kSubscription = "# ticks\nsubscription { tick }";

// The Accept header goes in as ` ACCEPT `, so a case expecting an event stream also needs the name
// to be matched without regard to case or outer blanks. `enabled` touches that header alone and
// has no effect when `accept` is empty.
model::Request request(std::string method, std::optional<std::string_view> accept = {},
                       std::optional<std::string_view> query = {}, bool enabled = true) {
  model::Request out = model::Request::make(std::move(method), "http://127.0.0.1:1/");
  if (accept) out.headers.push_back({" ACCEPT ", std::string(*accept), enabled});
  if (query) out.graphql = model::GraphQl{std::string(*query), ""};
  return out;
}

TEST(Protocols, TellsTheKindByTheExactMethodThenByWhatTheRequestAsks) {
  struct Case { std::string_view name; model::Request request; Kind kind; };
  // Rows with two signs at once fix the order of the checks: a marker method wins over a
  // subscription or an Accept header, and a subscription wins over an event stream.
  const Case cases[] = {
      {"gRPC", request("GRPC"), Kind::Grpc},
      {"lower-case grpc is an HTTP method", request("grpc"), Kind::Http},
      {"MCP", request("MCP"), Kind::Mcp},
      {"a trailing blank is no MCP", request("MCP "), Kind::Http},
      {"WebSocket", request("WS"), Kind::WebSocket},
      {"lower-case ws", request("ws"), Kind::Http},
      {"plain GET", request("GET"), Kind::Http},
      {"event stream", request("GET", "application/json, Text/Event-Stream"), Kind::EventStream},
      {"disabled Accept", request("GET", kStream, std::nullopt, false), Kind::Http},
      {"other Accept", request("GET", "application/json"), Kind::Http},
      {"event stream asked of a WS", request("WS", kStream), Kind::WebSocket},
      {"event stream asked of a gRPC call", request("GRPC", kStream), Kind::Grpc},
      {"subscription", request("POST", std::nullopt, kSubscription), Kind::Subscription},
      {"query", request("POST", std::nullopt, "query { tick }"), Kind::Http},
      {"subscription of an MCP", request("MCP", std::nullopt, kSubscription), Kind::Mcp},
      {"subscription of a WS", request("WS", std::nullopt, kSubscription), Kind::WebSocket},
      {"subscription that accepts a stream", request("POST", kStream, kSubscription),
       Kind::Subscription},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(of(c.request).kind, c.kind) << "taken for " << of(c.request).name;
  }
}

// The page tells kinds apart by the same cases (web/src/kinds.test.ts reads this file too).
TEST(Protocols, TellsTheKindOfEveryRequestThePageTellsAlike) {
  // Indexed by the number of the `Kind`, so the order here has to follow the enumerators; a kind
  // added or moved needs the same change in this list.
  const std::string names[] = {"Grpc", "Mcp", "WebSocket", "Subscription", "EventStream", "Http"};
  auto text = fs::read_text(std::string(KESTOV_SOURCE_DIR) +
                            "/tests/engine/support/request_kinds.json");
  ASSERT_TRUE(text) << to_string(text.error());
  auto cases = json::parse_ordered(*text);
  ASSERT_TRUE(cases) << to_string(cases.error());
  // With an empty list the loop would run zero times and the test would pass without checking
  // anything.
  ASSERT_FALSE(cases->at("cases").empty());
  for (const auto& c : cases->at("cases")) {
    SCOPED_TRACE(c.at("case").get<std::string>());
    nlohmann::ordered_json fields = c.at("request");
    fields["url"] = "http://127.0.0.1:1/";
    auto request = model::request_from_json_value(fields);
    ASSERT_TRUE(request) << to_string(request.error());
    EXPECT_EQ(names[static_cast<int>(of(*request).kind)], c.at("kind").get<std::string>());
  }
}

TEST(Protocols, OnlyTheThreeKindWordsAreMarkers) {
  struct Case { std::string_view method; std::optional<Kind> kind; };
  const Case cases[] = {
      {"GRPC", Kind::Grpc}, {"MCP", Kind::Mcp},        {"WS", Kind::WebSocket},
      {"grpc", {}},         {"Ws", {}},                {" MCP", {}},
      {"GET", {}},          {"", {}},                  {"HTTP", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const Protocol* marked = marked_by(c.method);
    // Has to stop the test here: with a marker found where none is expected, the next line would
    // read an empty optional.
    ASSERT_EQ(marked != nullptr, c.kind.has_value());
    if (marked) EXPECT_EQ(marked->kind, *c.kind);
  }
}

// What each user of the table takes, request by request.
TEST(Protocols, EachUseTakesTheKindsItCanHandle) {
  struct Case {
    std::string_view name;
    model::Request request;
    bool runs, load, snippets, postman, mocked, agents;
  };
  const Case cases[] = {
      {"HTTP", request("POST"), true, true, true, true, true, true},
      {"gRPC", request("GRPC"), true, false, false, false, false, true},
      {"MCP", request("MCP"), true, false, false, false, false, false},
      {"WebSocket", request("WS"), false, false, false, false, true, false},
      {"event stream", request("GET", kStream), true, false, true, true, true, false},
      {"subscription", request("POST", std::nullopt, kSubscription),
       true, true, true, true, true, true},
      // Refused by a load test and by agents for the stream it asks for.
      {"subscription that accepts a stream", request("POST", kStream, kSubscription),
       true, false, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `allows` weighs more than the kind that `of` returns. A POST subscription alone passes for
    // load tests; with an event stream in Accept it is still of kind Subscription, yet is refused.
    EXPECT_EQ(allows(c.request, &Protocol::in_runs), c.runs);
    EXPECT_EQ(allows(c.request, &Protocol::load_testable), c.load);
    EXPECT_EQ(allows(c.request, &Protocol::has_snippets), c.snippets);
    EXPECT_EQ(allows(c.request, &Protocol::in_postman), c.postman);
    EXPECT_EQ(allows(c.request, &Protocol::mocked), c.mocked);
    EXPECT_EQ(allows(c.request, &Protocol::sent_for_agents), c.agents);
  }
}

}  // namespace
}  // namespace kestov::protocols
