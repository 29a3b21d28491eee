/*
 * Tests the reading of event streams in three stages: whether a request asks for one, how the
 * parser turns bytes into events, and a whole stream fetched from a local server. Parser tests
 * push chunks into one parser, which keeps unfinished lines and events between pushes. An event
 * comes out as its data alone or, when named, as `name: data`. Stream tests look at the request's
 * Accept header before sending and at the response's headers afterwards.
 */
#include "engine/sse.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/http.hpp"
#include "engine/support/peers.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov::sse {
namespace {

using Events = std::vector<std::string>;

// Feeds `chunks` in order and returns every event, or the first error's text.
std::variant<Events, std::string> feed(Parser& parser, const std::vector<std::string>& chunks) {
  Events all;
  for (const std::string& chunk : chunks) {
    auto events = parser.push(chunk);
    if (!events) return to_string(events.error());
    all.insert(all.end(), events->begin(), events->end());
  }
  return all;
}

TEST(SseParser, ReadsLinesFieldsAndEventsAsTheFormatDefinesThem) {
  struct Case { std::string_view name; std::vector<std::string> chunks; Events events; };
  // Two `data` lines are joined with a line feed, and a name lasts for one event. With a byte
  // order mark in front, the first field name is no longer `data`, so no event comes out. In the
  // split character the bytes must be joined before UTF-8 is checked, as \xc3 alone would be
  // replaced.
  const Case cases[] = {
      {"split line", {"data: a", "\n\n"}, {"a"}},
      {"crlf", {"data: a\r\ndata: b\r\n\r\n"}, {"a\nb"}},
      {"named, then unnamed", {"event: update\ndata: 1\n\ndata: 2\n\n"}, {"update: 1", "2"}},
      {"later name wins, empty clears", {"event: a\nevent: b\ndata: 1\n\nevent: x\nevent:\ndata: 2\n\n"},
       {"b: 1", "2"}},
      {"no space", {"data:x\n\n"}, {"x"}},
      {"one space taken", {"data:  x\n\n"}, {" x"}},
      {"field without colon", {"data\n\n"}, {""}},
      {"blank line alone", {"\n\n\n"}, {}},
      {"ignored fields", {": comment\nid: 7\nretry: 10\nDATA: no\ndata: yes\n\n"}, {"yes"}},
      {"lone cr stays", {"data: a\rb\n\n"}, {"a\rb"}},
      {"unfinished event kept back", {"data: a\n"}, {}},
      {"split inside a character", {"data: \xc3", "\xa9\n\n"}, {"\u00e9"}},
      {"invalid utf-8 replaced", {"data: \xff\n\n"}, {"\uFFFD"}},
      {"byte order mark kept", {"\xef\xbb\xbf" "data: a\n\n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parser parser;
    const auto got = feed(parser, c.chunks);
    // The text on the right is read only when the check fails, so `std::get` does not throw for a
    // good result.
    ASSERT_TRUE(std::holds_alternative<Events>(got)) << std::get<std::string>(got);
    EXPECT_EQ(std::get<Events>(got), c.events);
  }
}

TEST(SseParser, EveryWayOfSplittingAStreamGivesTheSameEvents) {
  // The comment between the data and the blank line must neither end the event nor add to it, and
  // the CRLF line ends bring cuts between their two bytes.
  const std::string stream = "event: tick\r\ndata: 1\r\n: keep-alive\r\n\r\ndata: a\ndata: b\n\n";
  const Events expected = {"tick: 1", "a\nb"};
  // Tries each pair of cuts, including equal ones and those at the ends, so empty chunks are
  // pushed as well. The stream has 55 bytes, which makes 56 * 57 / 2 = 1596 ways.
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    for (std::size_t b = a; b <= stream.size(); ++b) {
      Parser parser;
      const auto got = feed(parser, {stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)});
      ASSERT_EQ(std::get<Events>(got), expected) << a << " " << b;
    }
  }
}

TEST(SseParser, LinesAndEventsStopAtTheirLimits) {
  const std::string line_error = "an event line is too long";
  const std::string event_error = "an event is too large";
  const std::string full(kMaxLineBytes - 6, 'x');  // "data: " and these fill one line
  struct Case {
    std::string_view name;
    std::vector<std::string> chunks;
    std::variant<Events, std::string> result;
  };
  // A carriage return counts towards the line limit, so that row has one `x` less. For events,
  // 500,000 + 1 + 499,998 = 999,999 bytes of joined data still pass and one more fails. A line
  // over its limit fails without waiting for its line feed, so an endless line cannot pile up in
  // the parser.
  const Case cases[] = {
      {"line at the limit", {"data: " + full + "\n\n"}, Events{full}},
      {"line one over, before its line feed", {"data: " + full + "x"}, line_error},
      {"line one over across pushes", {"data: " + full, "x"}, line_error},
      {"line with cr at the limit", {"data: " + full.substr(1) + "\r\n\n"}, Events{full.substr(1)}},
      {"event at the limit",
       {"data: " + std::string(500'000, 'a') + "\n", "data: " + std::string(499'998, 'b') + "\n\n"},
       Events{std::string(500'000, 'a') + "\n" + std::string(499'998, 'b')}},
      {"event one over",
       {"data: " + std::string(500'001, 'a') + "\n", "data: " + std::string(499'998, 'b') + "\n\n"},
       event_error},
      {"earlier events of the chunk dropped", {"data: 1\n\ndata: " + full + "xx\n"}, line_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parser parser;
    const auto got = feed(parser, c.chunks);
    if (std::holds_alternative<std::string>(c.result)) {
      EXPECT_EQ(std::get<std::string>(got), std::get<std::string>(c.result));
    } else {
      ASSERT_TRUE(std::holds_alternative<Events>(got)) << std::get<std::string>(got);
      EXPECT_EQ(std::get<Events>(got), std::get<Events>(c.result));
    }
  }
}

TEST(SseStream, TheAcceptHeaderAsWrittenDecides) {
  struct Case { std::string_view name; std::string method; model::Header header; bool stream; };
  const Case cases[] = {
      {"listed", "GET", {"Accept", "application/json, text/event-stream", true}, true},
      {"any case", "POST", {" ACCEPT ", "Text/Event-Stream", true}, true},
      {"disabled", "GET", {"Accept", "text/event-stream", false}, false},
      {"websocket", "WS", {"Accept", "text/event-stream", true}, false},
      {"grpc", "GRPC", {"Accept", "text/event-stream", true}, false},
      {"other header", "GET", {"Content-Type", "text/event-stream", true}, false},
      {"variable not expanded", "GET", {"Accept", "{{type}}", true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = model::Request::make(c.method, "http://127.0.0.1/");
    request.headers.push_back(c.header);
    EXPECT_EQ(is_stream(request), c.stream);
  }
}

// A real chunked stream: the server writes events cut at awkward places, with CRLF and CR line
// ends, names, ids and comments; the whole body, read with no time limit, parses to the events.
TEST(SseStream, AChunkedStreamFromAServerParsesIntoItsEvents) {
  peers::Server server;
  // The cuts fall inside the name `update`, inside the JSON and between the CR and LF of a blank
  // line. The CR in `a\rb` ends no line and stays in the data.
  const std::vector<std::string> pieces = {
      ": hello\r\nevent: up", "date\r\nid: 1\r\ndata: {\"n\"", ":1}\r\n\r", "\ndata: a\rb\n",
      "data: c\n\nretry: 5\nda", "ta: last\n\n", "data: never finished\n"};
  server.http().Get("/events", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream",
                                     [&, next = std::size_t{0}](size_t, httplib::DataSink& sink) mutable {
                                       // Each call writes one piece; `next` lives in the closure
                                       // between calls, and `done` ends the body after the last
                                       // piece.
                                       if (next == pieces.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       sink.write(pieces[next].data(), pieces[next].size());
                                       ++next;
                                       return true;
                                     });
  });
  server.http().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no stream here", "text/plain");
  });
  server.start();
  auto request = model::Request::make("GET", server.url("/events"));
  request.headers.push_back({"Accept", "text/event-stream", true});
  // Zero switches the time limit off; the second field leaves redirects at their default.
  request.settings = model::Settings{0, std::nullopt};
  ASSERT_TRUE(is_stream(request));
  auto response = peers::run(http::send(request, env::Environment::make()));
  ASSERT_TRUE(response) << to_string(response.error());
  EXPECT_TRUE(http::headers_say_stream(response->headers));
  Parser parser;
  auto events = parser.push(response->body);
  ASSERT_TRUE(events) << to_string(events.error());
  EXPECT_EQ(*events, (Events{"update: {\"n\":1}", "a\rb\nc", "last"}));

  // The same Accept header can still be answered with plain text, so the response headers have to
  // be checked before the body is parsed as events.
  request.url = server.url("/gone");
  auto gone = peers::run(http::send(request, env::Environment::make()));
  ASSERT_TRUE(gone) << to_string(gone.error());
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, "no stream here");
  EXPECT_FALSE(http::headers_say_stream(gone->headers));
}

}  // namespace
}  // namespace kestov::sse
