/*
 * Drives the HTTP client end to end against servers on the loopback interface and compares
 * statuses, bodies, header lists and error texts exactly wherever the text is predictable. A
 * typical test registers its handlers, starts the server, builds a request from the server's URL
 * and runs the send coroutine to completion, so assertions see a plain result. Tests that need
 * finer control skip the fixture's helper: they build a client configuration and pass it on with a
 * prepared request, spawn many sends on an io_context of their own, or answer from a raw socket.
 * Others call the pure steps (header list, limits, grouping, JSON form) without any server. State
 * that outlives a single send, such as pooled connections and reused handles, is checked by
 * counting connections and by the order of the requests.
 */
#include "engine/http.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/cookies.hpp"
#include "engine/support/peers.hpp"
#include "model/request.hpp"
#include "support/counting_server.hpp"
#include "support/cpu_time.hpp"
#include "support/loopback.hpp"
#include "support/memory.hpp"
#include "support/scratch.hpp"
#include "support/streamed.hpp"
#include "workspace/env.hpp"

namespace kestov::http {
namespace {

using peers::run;

// Returns the first value stored under exactly this name. The comparison is case-sensitive, so
// callers pass lower-case names, the form in which a response records them. An absent header gives
// nullopt, which stays distinct from a header with an empty value.
std::optional<std::string> header(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// GoogleTest builds a new fixture for each test, so handlers, variables and connection counts do
// not leak between tests. The server is not started here because each test first registers its own
// handlers. The leading `::` is needed: inside kestov a plain `testing::` finds kestov::testing
// instead of GoogleTest.
class HttpSend : public ::testing::Test {
 protected:
  // Runs the send coroutine to its end with the fixture's environment, so a test sets variables or
  // a token in context_ before calling this.
  Result<Response> send(const model::Request& request) {
    return run(http::send(request, context_));
  }
  // Builds a request for a path on the fixture's server; despite its name it takes any method,
  // even an invalid one. Tests call it after server_.start(), when the URL is settled.
  model::Request get(std::string_view path, std::string method = "GET") {
    return model::Request::make(std::move(method), server_.url(path));
  }
  // Works on its own copy of the request and replaces the whole settings object, so a redirect
  // choice made earlier would be lost. A limit of 0 means no limit at all, not an immediate
  // timeout.
  static model::Request with_timeout(model::Request r, std::uint64_t ms) {
    r.settings = model::Settings{ms, std::nullopt};
    return r;
  }

  peers::Server server_;
  // Supplies the values behind `{{name}}` placeholders and the login token; tests fill it in
  // directly.
  env::Environment context_ = env::Environment::make();
};

// The recorded response is partly normalised: header names become lower case, equal names sit
// together, and the body becomes valid UTF-8, while size_bytes still reports what was received.
TEST_F(HttpSend, RecordsStatusGroupedLowerCaseHeadersAndRepairedBody) {
  server_.http().Get("/h", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-One", "a");
    res.set_header("Set-Cookie", "a=1");
    res.set_header("X-Two", "b");
    res.set_header("Set-Cookie", "b=2");
    // None of these three bytes can occur in UTF-8, so each becomes one U+FFFD. The body then
    // holds 9 bytes of text, yet size_bytes stays 3.
    res.set_content(std::string("\xff\xfe\xfd", 3), "application/octet-stream");
  });
  server_.http().Get("/odd", [](const httplib::Request&, httplib::Response& res) {
    // 299 has no registered reason phrase: the number is kept and status_text stays empty, with no
    // error raised.
    res.status = 299;
  });
  server_.start();
  auto response = send(get("/h"));
  ASSERT_TRUE(response) << to_string(response.error());
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->status_text, "Created");
  EXPECT_EQ(response->size_bytes, 3u);
  EXPECT_EQ(response->body, "\uFFFD\uFFFD\uFFFD");
  // The names are copied out in order so that the position of the two cookies can be checked,
  // which a lookup by name would not show.
  std::vector<std::string> names;
  for (const auto& [name, value] : response->headers) names.push_back(name);
  const auto cookie = std::find(names.begin(), names.end(), "set-cookie");
  ASSERT_NE(cookie, names.end());
  EXPECT_EQ(*(cookie + 1), "set-cookie");  // both values together, in arrival order
  EXPECT_EQ(header(*response, "x-one"), "a");
  auto odd = send(get("/odd"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 299);
  EXPECT_EQ(odd->status_text, "");
}

// Decoding replaces the body but leaves the content-encoding header in place, so a reader of the
// response can still tell how it travelled.
TEST_F(HttpSend, DecodesGzipAndBrotliBodies) {
  const std::string text(4000, 'k');
  server_.http().Get("/text", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(text, "text/plain");
  });
  server_.start();
  for (std::string coding : {"gzip", "br"}) {
    SCOPED_TRACE(coding);
    auto request = get("/text");
    request.headers.push_back({"Accept-Encoding", coding});  // makes the server pick one
    auto response = send(request);
    ASSERT_TRUE(response) << to_string(response.error());
    // Shows that the server really compressed the answer; without this check an uncompressed body
    // would pass the next line too.
    EXPECT_EQ(header(*response, "content-encoding"), coding);
    EXPECT_EQ(response->body, text);
  }
}

// A small compressed answer can decode to a gigabyte: what a coded body decodes to has its
// own cap, far below the cap of a body as it arrives, which the same answer sent without a
// coding still meets.
TEST_F(HttpSend, ADecodedBodyStopsAtItsOwnCap) {
  // The query parameter `n` sets how many '0' bytes are streamed, so one handler serves the sizes
  // on both sides of the cap.
  server_.http().Get("/zeros", [](const httplib::Request& req, httplib::Response& res) {
    kestov::testing::stream_bytes(res, std::stoull(req.get_param_value("n")), '0');
  });
  server_.start();
  // An empty `error` marks a case that must succeed.
  struct Case { std::uint64_t bytes; std::string coding; std::string error; };
  // The cap is inclusive: exactly kMaxDecodedBytes passes and one byte more fails. The third case
  // sends that same larger size with no coding and passes, so the limit applies to decoding and
  // not to size alone.
  const Case cases[] = {
      {kMaxDecodedBytes, "gzip", ""},
      {kMaxDecodedBytes + 1, "gzip",
       "request failed: error decoding response body: the decoded response body is larger "
       "than 100 MB"},
      {kMaxDecodedBytes + 1, "identity", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.bytes, c.coding));
    auto request = get(fmt::format("/zeros?n={}", c.bytes));
    request.headers.push_back({"Accept-Encoding", c.coding});
    auto response = send(request);
    if (!c.error.empty()) {
      ASSERT_FALSE(response);
      EXPECT_EQ(to_string(response.error()), c.error);
      continue;
    }
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->size_bytes, c.bytes);
    // With `identity` the header must be absent, which confirms that the larger body got through
    // because it was never coded.
    EXPECT_EQ(header(*response, "content-encoding"),
              c.coding == "gzip" ? std::optional<std::string>("gzip") : std::nullopt);
  }
}

// The server echoes the User-Agent it received, so the check covers what went over the wire and
// not just what the client was configured with.
TEST_F(HttpSend, UsesTheProductUserAgentUnlessTheRequestSetsOne) {
  server_.http().Get("/ua", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("User-Agent"), "text/plain");
  });
  server_.start();
  auto plain = send(get("/ua"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "Kestov/0.1.0");
  auto own = get("/ua");
  own.headers.push_back({"User-Agent", "mine/1"});
  auto response = send(own);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "mine/1");
}

// The error text depends on how far the answer got: no head at all is a sending error, a head
// followed by an unfinished body is a body error, and an unfinished event stream gets a hint
// instead.
TEST_F(HttpSend, TimeLimitsGiveTheExactTexts) {
  server_.http().Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
    // Holds the handler before it has produced anything, so the client's limit expires while it is
    // still waiting for the head.
    server_.hang();
    res.set_content("late", "text/plain");
  });
  // Builds a handler that sends one event and then either stays open or ends. The inner lambdas
  // copy `type` and `forever` because the provider is called after the handler has returned.
  const auto stream = [this](std::string type, bool forever) {
    return [this, type, forever](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(type, [this, forever](size_t offset, httplib::DataSink& sink) {
        // The first call has offset 0 and writes the 9-byte event; on the next call the offset is
        // 9, so the event is already out and only the ending is left to decide.
        if (offset > 0) {
          if (forever) server_.hang();
          sink.done();
          return true;
        }
        sink.write("data: 1\n\n", 9);
        return true;
      });
    };
  };
  server_.http().Get("/events", stream("text/event-stream; charset=utf-8", true));
  server_.http().Get("/EVENTS", stream("Text/Event-Stream", true));
  server_.http().Get("/short", stream("text/event-stream", false));
  server_.start();
  struct Case { std::string path; std::uint64_t timeout_ms; std::string text; };
  // `/events` and `/EVENTS` behave alike except for the case of their media type. Only the
  // lower-case one counts as an event stream, so the other gets the ordinary timeout text.
  const Case cases[] = {
      {"/slow-head", 200, "request failed: error sending request: operation timed out"},
      // Long enough for the head to arrive on a busy machine; the body never ends.
      {"/events", 2000,
       "this is a live event stream: add the header `Accept: text/event-stream` to read it as "
       "it arrives"},
      {"/EVENTS", 2000, "request failed: request or response body error: operation timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = send(with_timeout(get(c.path), c.timeout_ms));
    ASSERT_FALSE(response);
    EXPECT_EQ(to_string(response.error()), c.text);
  }
  auto whole = send(with_timeout(get("/short"), 0));  // no limit: read until the server ends
  ASSERT_TRUE(whole) << to_string(whole.error());
  EXPECT_EQ(whole->body, "data: 1\n\n");
}

// 2^32 ms would become 0 if cut to 32 bits, and UINT64_MAX would become -1 as a signed 64-bit
// value. Both must end up as the largest allowed limit.
TEST_F(HttpSend, HugeTimeLimitsAreClampedNotWrapped) {
  server_.http().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server_.start();
  for (std::uint64_t ms : {std::uint64_t{1} << 32, UINT64_MAX}) {
    SCOPED_TRACE(ms);
    const auto request = with_timeout(get("/ok"), ms);
    // Qualified because the local variable `client` already hides the function of the same name
    // inside its own initializer.
    auto client = http::client(context_, request);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->timeout, kMaxTimeLimit);
    // Sending as well shows that the clamped limit works in a real transfer, not just as a stored
    // number.
    auto response = send(request);
    ASSERT_TRUE(response) << to_string(response.error());
  }
}

TEST_F(HttpSend, RefusesHeaderInjectionBeforeSending) {
  // Atomic because the handler runs on a server thread while the test reads the count from its
  // own.
  std::atomic<int> hits = 0;
  server_.http().Get("/x", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  server_.start();
  struct Case { std::string key, value, text; };
  // CR LF in a value would end the header line and start a second one, and a NUL counts as a
  // control character too. A space or a colon is not allowed in a name. The messages quote the key
  // but never the value.
  const Case cases[] = {
      {"X-A", "v\r\nX-Injected: 1", "request failed: builder error: invalid HTTP header value for "
                                    "`X-A`: it holds a line break or another control character"},
      {"X-A", std::string("v\0w", 3), "request failed: builder error: invalid HTTP header value "
                                      "for `X-A`: it holds a line break or another control "
                                      "character"},
      {"X A", "v", "request failed: builder error: invalid HTTP header name `X A`"},
      {"X:A", "v", "request failed: builder error: invalid HTTP header name `X:A`"},
      {"{{name}}", "v", "request failed: builder error: invalid HTTP header name `a\\x0db`"},
  };
  // The key `{{name}}` looks harmless until it is expanded, so this case passes only if names are
  // checked after substitution. The carriage return appears in the message as the visible text
  // `\x0d`.
  context_.values["name"] = "a\rb";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto request = get("/x");
    request.headers.push_back({c.key, c.value});
    auto response = send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(to_string(response.error()), c.text);
  }
  // The errors alone would not prove that nothing was sent; the count shows that no refused
  // request reached the server.
  EXPECT_EQ(hits, 0);
}

// The method string selects between HTTP, gRPC and MCP. The match on `GRPC` and `MCP` is exact,
// and whatever is not one of them must be a valid HTTP method.
TEST_F(HttpSend, MethodsPickTheirRoad) {
  server_.http().Patch("/m", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method, "text/plain");
  });
  server_.start();
  // Lower-case `patch` goes out as `PATCH`: the handler echoes the method it was reached by.
  auto patched = send(get("/m", "patch"));
  ASSERT_TRUE(patched) << to_string(patched.error());
  EXPECT_EQ(patched->body, "PATCH");
  // Lower-case "grpc" is an HTTP extension method: the test server answers it (with 400, as it
  // knows no such method) instead of the gRPC road reporting itself.
  auto extension = send(get("/m", "grpc"));
  ASSERT_TRUE(extension) << to_string(extension.error());
  EXPECT_EQ(extension->status, 400);
  struct Case { model::Request request; std::string text; };
  auto subscription = get("/m", "POST");
  // The comment line and the indentation come before the keyword, so looking at the first
  // characters of the query would miss that this is a subscription.
  subscription.graphql = model::GraphQl{"# live\n  subscription { ticks }", ""};
  // The trailing space makes `MCP ` an invalid method and not the MCP road. None of these cases
  // needs an answer from a peer: the ws URL fails on its scheme before port 1 is tried, and
  // `api/users` fails for having no scheme or host.
  const Case cases[] = {
      {get("/m", "get me"), "invalid method: get me"},
      {get("/m", "MCP "), "invalid method: MCP "},
      {get("/m", "GRPC"), "gRPC: choose a method first"},
      {get("/m", "MCP"), "MCP: choose a tool: load them under Tools"},
      {model::Request::make("WS", "ws://127.0.0.1:1/"),
       "request failed: builder error: URL scheme is not allowed"},
      {model::Request::make("GET", "api/users"),
       "request failed: builder error: relative URL without a base"},
      {subscription, "a subscription stays open: use Connect in the app, or `kestov subscribe`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.url);
    auto response = send(c.request);
    ASSERT_FALSE(response);
    EXPECT_EQ(to_string(response.error()), c.text);
  }
}

TEST_F(HttpSend, ConnectionFailuresNameNoUrl) {
  // Started so that it has a real address, then stopped so that connecting to that address fails.
  peers::Server closed;
  closed.start();
  const std::string address = closed.url("/secret/path?token=abc");
  closed.http().stop();
  auto response = send(model::Request::make("GET", address));
  ASSERT_FALSE(response);
  const std::string text = to_string(response.error());
  // Just the prefix is compared, because the cause that follows comes from the failed connection.
  // The path and the query must not appear anywhere in the text, since a URL can carry a token.
  EXPECT_TRUE(text.starts_with("request failed: error sending request: ")) << text;
  EXPECT_EQ(text.find("/secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("token"), std::string::npos) << text;
}

TEST_F(HttpSend, AuthPairsAndApiKeyInTheQuery) {
  server_.http().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    // The target is echoed as it arrived, still encoded, so the expected bodies show the exact
    // query encoding.
    std::string out = req.target + "\n";
    for (std::string name : {"authorization", "x-key"}) {
      // One line is written per value, so an old Authorization left beside the new one would show
      // up as an extra line.
      for (size_t i = 0; i < req.get_header_value_count(name.c_str()); ++i) {
        out += name + "=" + req.get_header_value(name.c_str(), i) + "\n";
      }
    }
    res.set_content(out, "text/plain");
  });
  server_.start();
  context_.values["user"] = "ann";
  struct Case { std::string name; model::Auth auth; std::string body; };
  // The values are expanded before they are encoded: `t{{user}}` becomes `tann`, and the basic
  // pair becomes `ann:`, which is `YW5uOg==` in Base64. The colon stays even with an empty
  // password. In a query the key's space becomes `+` and `&` becomes `%26`, so the value cannot
  // start another parameter.
  const Case cases[] = {
      {"bearer replaces a written Authorization", model::auth::Bearer{"t{{user}}"},
       "/echo\nauthorization=Bearer tann\nx-key=h\n"},
      {"basic with an empty password", model::auth::Basic{"{{user}}", ""},
       "/echo\nauthorization=Basic YW5uOg==\nx-key=h\n"},
      {"api key header replaces x-key", model::auth::ApiKey{"X-Key", "v", false},
       "/echo\nx-key=v\n"},
      {"api key in the query keeps x-key", model::auth::ApiKey{"api key", "a&b", true},
       "/echo?api+key=a%26b\nx-key=h\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = get("/echo");
    request.headers = {{"Authorization", "Bearer old"}, {"x-key", "h"}};
    // Authorization is the first entry, so erasing the front leaves just x-key. The API key cases
    // then show whether the key replaces that header (in a header) or leaves it alone (in the
    // query).
    if (std::holds_alternative<model::auth::ApiKey>(c.auth)) request.headers.erase(request.headers.begin());
    request.auth = c.auth;
    auto response = send(request);
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->body, c.body);
  }
}

// Calls header_list directly: the list is built without connecting, so the host in the URL does
// not matter.
TEST_F(HttpSend, HeaderListSkipsDisabledAndBlankKeysAndTrims) {
  auto request = model::Request::make("GET", "http://a.test/");
  // The third field is the enabled flag. `A` is dropped as disabled and the all-space key as
  // blank. For `  B  ` the name is trimmed but the value keeps its spaces, and the second `B` is
  // kept as a separate header.
  request.headers = {{"A", "1", false}, {"   ", "2"}, {"  B  ", " 3 "}, {"B", "4"}};
  // This kind of authorization takes its value from the environment's token, so without one the
  // list fails instead of going out unauthenticated.
  request.auth = model::auth::OAuth2Code{};
  auto missing = run(header_list(request, context_));
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "not logged in: use Log in under Authorization");
  context_.token = "tok";
  auto list = run(header_list(request, context_));
  ASSERT_TRUE(list);
  // The authorization header comes last, after the written headers, and its name is lower case.
  const Headers want = {{"B", " 3 "}, {"B", "4"}, {"authorization", "Bearer tok"}};
  EXPECT_EQ(*list, want);
}

// A request file with hundreds of thousands of headers once took a minute of CPU before it
// connected; past the cap it is refused at once. Disabled and blank entries do not count.
TEST_F(HttpSend, HeaderCountIsCapped) {
  auto request = model::Request::make("GET", "http://a.test/");
  // Exactly 1000 counted headers plus two that are skipped: the result still has 1000, so the
  // limit is inclusive and is applied to what would really be sent.
  request.headers.assign(1000, model::Header{"X-A", "1", true});
  request.headers.push_back({"X-Off", "1", false});
  request.headers.push_back({"  ", "1", true});
  auto fits = run(header_list(request, context_));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 1000u);
  request.headers.assign(200'000, model::Header{"X-A", "1", true});
  // Processor time is measured instead of elapsed time, so other load on the machine does not make
  // the test fail.
  const auto start = testing::process_cpu_time();
  auto refused = run(header_list(request, context_));
  EXPECT_LT(testing::process_cpu_time() - start, std::chrono::seconds(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()),
            "the request has 200000 headers, more than the 1000 Kestov sends");
}

// An answer of 40,000 distinct header lines (275 KB, within libcurl's bound on a head) once
// took seconds of CPU, each name compared with every later one while grouping them.
TEST_F(HttpSend, ManyDistinctResponseHeadersAreGroupedAtLinearCost) {
  // Three base-36 digits give 36 * 36 * 36 = 46,656 names, enough for 40,000 lines without a
  // repeat.
  constexpr int kLines = 40'000;
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n";
  for (int i = 0; i < kLines; ++i) {
    // Writes `i` as three base-36 digits, most significant first: 0 is `000`, 1 is `001`, 36 is
    // `010`, and the last line, 39,999, is `uv3`.
    answer += {kDigits[i / 1296], kDigits[i / 36 % 36], kDigits[i % 36]};
    answer += ":v\r\n";
  }
  answer += "000:again\r\n\r\nok";  // a name met again is grouped with its first line
  const testing::Listening listening = testing::listen_loopback();
  ASSERT_GT(listening.port, 0);
  // A raw socket sends the prepared bytes as they are, so the number and order of the header lines
  // are exactly those built above. The answer is complete before the clock starts, so building it
  // is not measured.
  std::thread peer([&] {
    const int client = ::accept(listening.fd, nullptr, nullptr);
    if (client < 0) return;
    std::string request;
    char chunk[4096];
    // The request's head, then the answer; recv ends at the client's close at worst.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      // A read may return part of the head, so the pieces are collected until the blank line that
      // ends it.
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(client);
  });
  const auto start = testing::process_cpu_time();
  auto response = send(model::Request::make(
      "GET", fmt::format("http://127.0.0.1:{}/many", listening.port)));
  EXPECT_LT(testing::process_cpu_time() - start, std::chrono::seconds(2));
  // Joined before the listening socket is closed, because the thread uses it, and before the
  // assertions: an ASSERT that returns with a joinable thread would terminate the process.
  peer.join();
  ::close(listening.fd);
  ASSERT_TRUE(response) << to_string(response.error());
  // The three extra entries are Content-Length, Connection and the second `000`.
  ASSERT_EQ(response->headers.size(), kLines + 3u);
  // Indexes 0 and 1 hold the two fixed headers. The repeated `000` arrived last but moves up to
  // index 3, right after its first line, and pushes `001` to index 4.
  EXPECT_EQ(response->headers[2], (std::pair<std::string, std::string>{"000", "v"}));
  EXPECT_EQ(response->headers[3], (std::pair<std::string, std::string>{"000", "again"}));
  EXPECT_EQ(response->headers[4], (std::pair<std::string, std::string>{"001", "v"}));
}

TEST_F(HttpSend, BodiesAndTheirContentTypes) {
  server_.http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    // Writes the content type, a bar and the raw body, then one `|name=content` per multipart
    // part, with the file name added when the part has one.
    std::string out = req.get_header_value("Content-Type") + "|" + req.body;
    for (const auto& [name, file] : req.files) {
      out += "|" + name + "=" + file.content + (file.filename.empty() ? "" : ";" + file.filename);
    }
    res.set_content(out, "text/plain");
  });
  server_.start();
  context_.values["v"] = "42";
  // `starts` must match the beginning of the echo and `contains` may sit anywhere, which leaves
  // room for the multipart boundary, whose value is not known here. An empty `contains` is always
  // found and so checks nothing.
  struct Case { std::string name; model::Request request; std::string starts, contains; };
  auto text = get("/echo", "POST");
  text.body = "n={{v}}";
  auto graphql = get("/echo", "POST");
  // Placeholders are expanded before the variables are parsed as JSON: `{"b": {{v}}}` is not JSON
  // until it becomes `{"b": 42}`. The parsed value is then written without the space.
  graphql.graphql = model::GraphQl{"{ a }", "{\"b\": {{v}}}"};
  // A GraphQL part takes precedence over a text body, so this text must not show in the echo.
  graphql.body = "ignored";
  auto null_vars = get("/echo", "POST");
  // Variables that are JSON null are left out of the payload entirely instead of being sent as
  // `"variables":null`.
  null_vars.graphql = model::GraphQl{"{ a }", "null"};
  auto own_type = graphql;
  // The odd casing checks that a written content type is recognised whatever its case, so the
  // GraphQL default is not applied.
  own_type.headers = {{"content-TYPE", "application/graphql+json"}};
  auto form = get("/echo", "POST");
  // A form is the exception to keeping a written content type: the multipart header carries the
  // boundary, and a server could not split the parts without it.
  form.headers = {{"Content-Type", "text/plain"}};
  form.body = "ignored";
  // The third field marks a file part and the fourth is the enabled flag, so the list mixes a live
  // field, a disabled one and one without a name.
  form.form = {{"a", "{{v}}"}, {"off", "x", false, false}, {"", "y"}};
  const Case cases[] = {
      {"text body has no content type", text, "|n=42", ""},
      {"graphql", graphql, "application/json|{\"query\":\"{ a }\",\"variables\":{\"b\":42}}", ""},
      {"graphql null variables", null_vars, "application/json|{\"query\":\"{ a }\"}", ""},
      {"own content type kept", own_type, "application/graphql+json|", ""},
      {"multipart replaces the body", form, "multipart/form-data; boundary=", "|a=42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = send(c.request);
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_TRUE(response->body.starts_with(c.starts)) << response->body;
    EXPECT_NE(response->body.find(c.contains), std::string::npos) << response->body;
  }
  auto bad = get("/echo", "POST");
  bad.graphql = model::GraphQl{"{ a }", "{oops"};
  auto response = send(bad);
  ASSERT_FALSE(response);
  // The parser's own detail follows this prefix, so the rest of the text is not compared.
  EXPECT_TRUE(to_string(response.error()).starts_with("GraphQL variables are not valid JSON: "));
}

TEST_F(HttpSend, EventStreamHintNeedsTheExactLowerCaseType) {
  // Runs on hand-made header lists, without a server. Parameters after the type are accepted, but
  // a trailing control character, other casing or the same value under another header name is not.
  struct Case { Headers headers; bool stream; };
  const Case cases[] = {
      {{{"content-type", "text/event-stream"}}, true},
      {{{"content-type", "text/event-stream; charset=utf-8"}}, true},
      {{{"content-type", "Text/Event-Stream"}}, false},
      {{{"content-type", "text/event-stream\x01"}}, false},
      {{{"x", "text/event-stream"}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // The empty list has no first header to name the case by.
    SCOPED_TRACE(c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(headers_say_stream(c.headers), c.stream);
  }
}

// An answer must be read to its end and its connection handed back before the next send starts, or
// a second connection would be opened.
TEST_F(HttpSend, SequentialSendsReuseOneConnection) {
  server_.http().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server_.start();
  for (int i = 0; i < 20; ++i) {
    auto response = send(get("/ok"));
    ASSERT_TRUE(response) << to_string(response.error());
  }
  EXPECT_EQ(server_.connections(), 1u);
}

// Sends one after another reuse one easy handle: whatever a send set (a header, a method, a
// body, content decoding switched off) must not reach the next one.
TEST_F(HttpSend, AReusedHandleCarriesNothingToTheNextSend) {
  // Reports what could leak from an earlier send: the method, the probe header, the presence of
  // Content-Length and the body.
  const auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(fmt::format("{} probe={} length={} body={}", req.method,
                                req.get_header_value("X-Probe"),
                                req.has_header("Content-Length") ? "yes" : "no", req.body),
                    "text/plain");
  };
  server_.http().Get("/e", echo);
  server_.http().Post("/e", echo);
  server_.http().Put("/e", echo);
  server_.http().Delete("/e", echo);
  const std::string text(4000, 'k');
  server_.http().Get("/text", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(text, "text/plain");
  });
  server_.http().Get("/odd", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "UTF-8");  // no coding: kept as received
    res.set_content("as sent", "text/plain");
  });
  server_.start();
  struct Case {
    std::string method;
    std::string path;
    // nullopt leaves the header out completely, so an empty `probe=` in the answer means that
    // nothing was carried over.
    std::optional<std::string> probe;
    std::optional<std::string> body;
    std::string answer;
  };
  // The order is the test. Plain GETs follow the probe header, the HEAD, the POST body and the
  // DELETE, and each must look untouched. PUT without a body still announces a length while DELETE
  // does not. `/text` comes straight after the answer kept as received, so its body is right only
  // if decoding works again.
  const Case cases[] = {
      {"GET", "/e", "1", std::nullopt, "GET probe=1 length=no body="},
      {"GET", "/e", std::nullopt, std::nullopt, "GET probe= length=no body="},
      {"GET", "/e", "2", std::nullopt, "GET probe=2 length=no body="},
      {"HEAD", "/e", std::nullopt, std::nullopt, ""},
      {"GET", "/e", std::nullopt, std::nullopt, "GET probe= length=no body="},
      {"POST", "/e", std::nullopt, "abc", "POST probe= length=yes body=abc"},
      {"GET", "/e", std::nullopt, std::nullopt, "GET probe= length=no body="},
      {"PUT", "/e", "3", std::nullopt, "PUT probe=3 length=yes body="},
      {"DELETE", "/e", std::nullopt, std::nullopt, "DELETE probe= length=no body="},
      {"GET", "/e", std::nullopt, std::nullopt, "GET probe= length=no body="},
      {"GET", "/odd", std::nullopt, std::nullopt, "as sent"},
      {"GET", "/text", std::nullopt, std::nullopt, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.probe.value_or("-"));
    auto request = get(c.path, c.method);
    if (c.probe) request.headers.push_back({"X-Probe", *c.probe});
    if (c.path == "/text") request.headers.push_back({"Accept-Encoding", "gzip"});
    if (c.path == "/odd") request.headers.push_back({"Accept-Encoding", "identity"});
    request.body = c.body;
    auto response = send(request);
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.answer);
    // Confirms that the text was compressed on the way; otherwise the body check would pass
    // without any decoding.
    if (c.path == "/text") EXPECT_EQ(header(*response, "content-encoding"), "gzip");
  }
}

TEST_F(HttpSend, ManySendsRunAtOnceWithoutAThreadEach) {
  // Five: the test server's listen backlog is small, and more would queue in the kernel.
  constexpr int kSends = 5;
  // Guards in_flight and most, which the server's handlers change from several threads.
  std::mutex mutex;
  std::condition_variable all_in;
  int in_flight = 0;
  int most = 0;
  // Each answer waits until every send has arrived (bounded), so the server sees all five at
  // once only if the client has them all on the wire together, however slow the machine.
  server_.http().Get("/together", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    most = std::max(most, ++in_flight);
    all_in.notify_all();
    // Waits on the highest count, not on in_flight: the first handler to wake lowers in_flight to
    // 4, and the others would then find their condition false again and wait out the ten seconds.
    // The highest count never falls.
    all_in.wait_for(lock, std::chrono::seconds(10), [&] { return most == kSends; });
    --in_flight;
    res.set_content("ok", "text/plain");
  });
  server_.http().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server_.start();
  const auto request = get("/together");
  boost::asio::io_context io;
  // A plain int is enough because all completion handlers run on the one thread that calls
  // io.run().
  int done = 0;
  for (int i = 0; i < kSends; ++i) {
    boost::asio::co_spawn(io, http::send(request, context_),
                          [&](std::exception_ptr, Result<Response> r) { done += r.has_value(); });
  }
  io.run();  // one thread drives all five
  EXPECT_EQ(done, kSends);
  {
    // Server threads wrote this value, so it is read under the same lock.
    std::lock_guard lock(mutex);
    EXPECT_EQ(most, kSends);
  }
  // The sends of the burst ran on several transport threads, each keeping its connections;
  // sends made one after another afterwards stay on one thread and reuse one of them.
  const std::size_t opened = server_.connections();
  for (int i = 0; i < 20; ++i) {
    auto response = send(get("/ok"));
    ASSERT_TRUE(response) << to_string(response.error());
  }
  EXPECT_EQ(server_.connections(), opened);
}

// The transfer thread resumes the awaiting side and must then touch nothing of it: a program
// may end its context the moment its last send is done (kestov's main does).
TEST_F(HttpSend, TheAwaitingContextMayEndAsSoonAsItsSendIsDone) {
  server_.http().Get("/quick", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server_.start();
  const auto request = get("/quick");
  // Whether the two sides collide depends on timing, so the sequence is repeated to give a late
  // access the chance to show.
  for (int i = 0; i < 50; ++i) {
    // Held by pointer so that the context can be destroyed at a chosen moment instead of at the
    // end of the scope.
    auto io = std::make_unique<boost::asio::io_context>();
    bool ok = false;
    boost::asio::co_spawn(*io, http::send(request, context_),
                          [&](std::exception_ptr, Result<Response> r) {
                            ok = r.has_value();
                            // Makes run() return right after this handler, so the context is
                            // destroyed as close as possible to the resumption by the transfer
                            // thread.
                            io->stop();
                          });
    io->run();
    io.reset();
    ASSERT_TRUE(ok) << i;
  }
}

// Every send of a burst shares the one transport, and the connections it opened are kept for
// the next burst rather than opened again. The server holds its first answers until the whole
// burst has arrived, so each send of the first burst needs a connection of its own.
TEST(HttpTransport, TwoHundredSendsAtOnceKeepTheirConnections) {
  constexpr int kSends = 200;
  testing::CountingServer server(false, kSends);
  const auto context = env::Environment::make();
  auto request = model::Request::make("GET", server.url("/ok"));
  // Bounds each send at 20 seconds, so a burst that cannot get all its connections fails with an
  // error instead of waiting for ever.
  request.settings = model::Settings{20'000, std::nullopt};
  const auto burst = [&] {
    boost::asio::io_context io;
    // Counted from both threads that run the context.
    std::atomic<int> ok = 0;
    // Guards `failure`, which handlers on both threads may write; the last failure wins and is
    // shown with the count.
    std::mutex failed;
    std::string failure;
    for (int i = 0; i < kSends; ++i) {
      boost::asio::co_spawn(io, http::send(request, context),
                            [&](std::exception_ptr, Result<Response> r) {
                              if (r && r->body == "ok") {
                                ++ok;
                                return;
                              }
                              std::lock_guard guard(failed);
                              failure = r ? "the body was " + r->body : to_string(r.error());
                            });
    }
    // Two threads run the same context, so sends are resumed on either of them. run() returns once
    // no work is left, and the join makes every result visible before the count is read.
    std::thread helper([&io] { io.run(); });
    io.run();
    helper.join();
    EXPECT_EQ(ok.load(), kSends) << failure;
  };
  burst();
  // The first burst needs 200 connections. The second must leave that number unchanged while the
  // answers rise to 400, which rules out both new connections and sends that never arrived.
  EXPECT_EQ(server.connections(), static_cast<std::size_t>(kSends));
  burst();
  EXPECT_EQ(server.connections(), static_cast<std::size_t>(kSends));
  EXPECT_EQ(server.answers(), 2u * kSends);
}

// A server that never ends its event stream: the read stops at the body cap with its one-line
// error instead of holding the stream without end, and what it held on the way was the body
// once. The cap sits just past the size where a doubling string would copy itself. The peer
// writes one static event over a plain socket, so the memory counted is the client's alone.
TEST_F(HttpSend, AnEndlessEventStreamStopsAtTheBodyCap) {
  // 121 MiB, which is 126,877,696 bytes, the number that appears in the expected error.
  constexpr std::size_t kCap = 121u << 20;
  const kestov::testing::Listening listening = kestov::testing::listen_loopback();
  std::thread flood([fd = listening.fd] {
    // Each event is 6 + 4096 + 2 = 4104 bytes. It is built once and sent again and again, so the
    // peer adds almost nothing to the memory of the process.
    static const std::string kEvent = "data: " + std::string(4096, 'x') + "\n\n";
    pollfd waiting{fd, POLLIN, 0};
    // Gives up after 20 seconds without a connection; accept alone could block for ever and the
    // join below would never return.
    if (::poll(&waiting, 1, 20'000) <= 0) return;
    const int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) return;
    char head[8192];
    (void)::recv(client, head, sizeof head, 0);  // one request head, small enough for one read
    const std::string_view start =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    (void)::send(client, start.data(), start.size(), MSG_NOSIGNAL);
    // Bounded at four caps, so a client that never stops cannot keep it writing for ever.
    for (std::size_t sent = 0; sent < 4 * kCap; sent += kEvent.size()) {
      // Fails once the client has closed its end, which is how the loop normally stops.
      // MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE that would kill the test
      // process.
      if (::send(client, kEvent.data(), kEvent.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(client);
  });
  const std::string address = fmt::format("http://127.0.0.1:{}/flood", listening.port);
  // Goes through the configuration instead of the fixture's send because the body cap is a field
  // of the client and is not set through the request here.
  auto client = configured(context_, address);
  ASSERT_TRUE(client);
  // With no time limit, the cap is what has to end the read.
  client->timeout.reset();  // timeout_ms 0
  client->max_body = kCap;
  BuiltRequest prepared{*client, "GET", address, {}, {}, {}, {}};
  // When the peak cannot be restarted, an earlier and higher peak could be reported, so the memory
  // check below is skipped.
  const bool measured = testing::restart_peak();
  const std::size_t before = testing::resident_bytes();
  const auto start = std::chrono::steady_clock::now();
  auto response = run(send_with(std::move(prepared)));
  const std::size_t peak = testing::peak_resident_bytes();
  flood.join();
  ::close(listening.fd);
  ASSERT_FALSE(response);
  EXPECT_EQ(to_string(response.error()),
            fmt::format("request failed: request or response body error: the response body is "
                        "larger than {} bytes", kCap));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // Allows 1.25 caps, about 151 MiB. Holding the body twice, as when a growing string copies
  // itself, would take about 242 MiB and fail.
  if (measured) EXPECT_LT(peak - before, kCap + kCap / 4) << "peak " << peak << " from " << before;
}

// A consumer takes the body as it arrives and may stop once it has what it needs, even while
// the server keeps the answer open; the connection is not reused after that.
TEST_F(HttpSend, AConsumerStopsReadingWhenItHasEnough) {
  server_.http().Get("/open", [this](const httplib::Request&, httplib::Response& res) {
    // A type the test server does not compress: its compressor would hold the first piece.
    res.set_chunked_content_provider("application/octet-stream",
                                     [this](size_t offset, httplib::DataSink& sink) {
      if (offset > 0) {
        // Keeps the answer open after the first piece, so the client cannot finish by reaching the
        // end of the body.
        server_.hang();
        return false;
      }
      sink.write("first,", 6);
      return true;
    });
  });
  server_.http().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server_.start();
  struct Seen {
    std::uint16_t status = 0;
    std::string type;
    std::string bytes;
  };
  // Shared ownership keeps the record alive for as long as the callbacks hold it, even if the
  // transfer outlasts this scope.
  auto seen = std::make_shared<Seen>();
  auto consumer = std::make_shared<Consumer>();
  // Called with the status and headers before the body pieces; returning true asks for the body.
  consumer->head = [seen](std::uint16_t status, const Headers& headers) -> Result<bool> {
    seen->status = status;
    for (const auto& [name, value] : headers) {
      if (name == "content-type") seen->type = value;
    }
    return true;
  };
  consumer->chunk = [seen](std::string_view bytes) -> Result<bool> {
    seen->bytes.append(bytes);
    // True means go on, false means enough. The comma in `first,` therefore ends the transfer with
    // the first complete piece, even if it arrives split.
    return seen->bytes.find(',') == std::string::npos;
  };
  auto client = configured(context_, server_.url("/open"));
  ASSERT_TRUE(client);
  // Much longer than the 10 seconds allowed below, so a read that ended through the timeout cannot
  // be mistaken for one the consumer stopped.
  client->timeout = std::chrono::milliseconds(30'000);
  client->consumer = consumer;
  const auto start = std::chrono::steady_clock::now();
  auto response = run(send_with({*client, "GET", server_.url("/open"), {}, {}, {}, {}}));
  ASSERT_TRUE(response) << to_string(response.error());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(response->status, 200);
  // Stopping early counts as success. The bytes went to the consumer, so the body stays empty, but
  // size_bytes still counts all 6.
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(response->size_bytes, 6u);
  EXPECT_EQ(seen->status, 200);
  EXPECT_EQ(seen->type, "application/octet-stream");
  EXPECT_EQ(seen->bytes, "first,");

  // A consumer's failure is the send's failure.
  consumer->chunk = [](std::string_view) -> Result<bool> {
    return fail(Error::message("not what was expected"));
  };
  client->consumer = consumer;
  auto refused = run(send_with({*client, "GET", server_.url("/ok"), {}, {}, {}, {}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "not what was expected");
}

// Each failure kind has a fixed description, and the causes follow it in order, joined by `: `.
// With no causes the text ends after the description, without a trailing colon.
TEST(HttpFailure, FlattensTheCausesAfterTheDescription) {
  struct Case { Failure failure; std::string text; };
  const Case cases[] = {
      {{Failure::Kind::Builder, {}}, "request failed: builder error"},
      {{Failure::Kind::Send, {"operation timed out"}},
       "request failed: error sending request: operation timed out"},
      {{Failure::Kind::Redirect, {"a", "b", "c"}}, "request failed: error following redirect: a: b: c"},
      {{Failure::Kind::Body, {"x"}}, "request failed: request or response body error: x"},
      {{Failure::Kind::Decode, {"y"}}, "request failed: error decoding response body: y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(from(c.failure)), c.text);
  }
}

// Checks the configuration derived from a request without sending anything, so neither the host
// nor `x.bin` has to exist.
TEST(HttpClient, TimeLimitsAndRedirectRules) {
  const auto context = env::Environment::make();
  struct Case {
    std::string name;
    model::Request request;
    // nullopt means the transfer has no time limit.
    std::optional<std::chrono::milliseconds> timeout;
    bool follow;
  };
  auto plain = model::Request::make("GET", "http://a.test/");
  auto zero = plain;
  zero.body_file = "x.bin";
  // Both settings are explicit here: the 0 overrides the upload limit that a body file would
  // bring, but the `true` does not make an upload follow redirects.
  zero.settings = model::Settings{0, true};
  auto disabled_form = plain;
  // The part is disabled, yet the form list is not empty, and that alone selects the upload limit
  // and turns redirects off.
  disabled_form.form = {{"a", "b", false, false}};
  auto no_follow = plain;
  no_follow.settings = model::Settings{std::nullopt, false};
  auto short_limit = plain;
  // Leaves the redirect choice unset, so the request keeps the default of following them.
  short_limit.settings = model::Settings{1500, std::nullopt};
  const Case cases[] = {
      {"plain", plain, kPlainTimeLimit, true},
      {"zero means none, even for a body file", zero, std::nullopt, false},
      {"disabled form parts still make an upload", disabled_form, kUploadTimeLimit, false},
      {"redirects off", no_follow, kPlainTimeLimit, false},
      {"own limit", short_limit, std::chrono::milliseconds(1500), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = client(context, c.request);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->timeout, c.timeout);
    EXPECT_EQ(built->follow_redirects, c.follow);
    EXPECT_EQ(built->user_agent, "Kestov/0.1.0");
  }
}

using HttpUpload = testing::Scratch;

// File names are resolved against the collection folder, and their type is derived from the name
// unless the request states one.
TEST_F(HttpUpload, SendsFilesFromTheCollectionAndRefusesOthers) {
  const auto& root = root_;
  // The collection is the subfolder `c`, so outside.txt lies next to it: a real, readable file
  // that must still be refused because of where it is.
  std::filesystem::create_directories(root / "c");
  std::ofstream(root / "c" / "data.json") << "{\"k\":1}";
  std::ofstream(root / "outside.txt") << "secret";
  peers::Server server;
  server.http().Post("/up", [](const httplib::Request& req, httplib::Response& res) {
    std::string out = req.get_header_value("Content-Type") + "|" + req.body;
    for (const auto& [name, file] : req.files) {
      // The first 19 characters are exactly `multipart/form-data`, which cuts off the boundary
      // that would make the expected text unpredictable.
      out = fmt::format("{}|{}={};{};{}", req.get_header_value("Content-Type").substr(0, 19),
                        name, file.content, file.filename, file.content_type);
    }
    res.set_content(out, "text/plain");
  });
  server.start();
  auto context = env::Environment::make();
  context.root = root / "c";
  auto body_file = model::Request::make("POST", server.url("/up"));
  body_file.body_file = "data.json";
  auto typed = body_file;
  typed.headers = {{"Content-Type", "text/x-mine"}};
  auto form = model::Request::make("POST", server.url("/up"));
  // The third field makes the value a file path instead of literal text.
  form.form = {{"doc", "data.json", true}};
  struct Case { std::string name; model::Request request; std::string body; };
  const Case cases[] = {
      {"body file typed by its name", body_file, "application/json|{\"k\":1}"},
      {"own content type wins", typed, "text/x-mine|{\"k\":1}"},
      {"form file part", form, "multipart/form-data|doc={\"k\":1};data.json;application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = run(http::send(c.request, context));
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->body, c.body);
  }
  auto outside = form;
  // An absolute path to an existing file, so the refusal is about its location and not about a
  // missing file.
  outside.form = {{"doc", (root / "outside.txt").string(), true}};
  auto refused = run(http::send(outside, context));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(to_string(refused.error()).find("is outside the collection folder") !=
              std::string::npos)
      << to_string(refused.error());
}

TEST(HttpResponse, JsonFormHasSixKeysInOrderAndReadsBack) {
  // size_bytes is 2 because `é` takes two bytes in UTF-8.
  const Response response{200, "OK", {{"set-cookie", "a"}, {"set-cookie", "b"}}, "é", 7, 2};
  const std::string json = to_json(response);
  // Compared as text, not as parsed JSON, because the order of the keys is part of the format.
  EXPECT_EQ(json,
            R"({"status":200,"status_text":"OK","headers":[["set-cookie","a"],["set-cookie","b"]],)"
            R"("body":"é","time_ms":7,"size_bytes":2})");
  auto back = response_from_json(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, response);
  auto missing = response_from_json(R"({"status":200})");
  ASSERT_FALSE(missing);
  // Of the five missing fields, the error names the first one in key order.
  EXPECT_EQ(to_string(missing.error()), "parse error: missing field `status_text`");
  const Headers regrouped = grouped({{"a", "1"}, {"b", "2"}, {"a", "3"}});
  EXPECT_EQ(regrouped, (Headers{{"a", "1"}, {"a", "3"}, {"b", "2"}}));
  // Groups follow the first appearance of each name, not the alphabet, and values keep their
  // arrival order: `c` gives 1, 3, 6, then `b` gives 2, 5, then `a` gives 4.
  EXPECT_EQ(grouped({{"c", "1"}, {"b", "2"}, {"c", "3"}, {"a", "4"}, {"b", "5"}, {"c", "6"}}),
            (Headers{{"c", "1"}, {"c", "3"}, {"c", "6"}, {"b", "2"}, {"b", "5"}, {"a", "4"}}));
  EXPECT_EQ(grouped({}), Headers{});
}

// Waits on the executor of the awaiting coroutine, so the timer runs on the same context as the
// send it races.
boost::asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, how_long);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST(HttpCancel, ALostRaceEndsTheTransferAtOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  peers::Server server;
  server.http().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    server.hang();
    res.set_content("late", "text/plain");
  });
  server.http().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.start();
  const auto context = env::Environment::make();
  const auto hang = model::Request::make("GET", server.url("/hang"));
  const auto start = std::chrono::steady_clock::now();
  // The coroutine refers to the lambda's captures while it is suspended. That works because the
  // temporary lambda lives until the end of the full expression, which includes the whole run.
  auto raced = run([&]() -> boost::asio::awaitable<std::size_t> {
    // `||` finishes when one side succeeds and cancels the other, but it also waits for the
    // cancelled side to end. A send that ignored cancellation would therefore hold up the result.
    // The index is 0 for the send and 1 for the timer.
    auto result = co_await (http::send(hang, context) || pause(std::chrono::milliseconds(100)));
    co_return result.index();
  }());
  EXPECT_EQ(raced, 1u);  // the timer won
  // The timer fires after 100 ms, so the rest of the 3 seconds is slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The transport goes on serving sends after a cancellation.
  auto after = run(http::send(model::Request::make("GET", server.url("/ok")), context));
  ASSERT_TRUE(after) << to_string(after.error());
  EXPECT_EQ(after->body, "ok");
}

}  // namespace
}  // namespace kestov::http
