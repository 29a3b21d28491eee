/*
 * Tests the WebSocket client, mostly against a real server in the same process, and compares the
 * events and errors it reports with exact expected values. The helper converse does the common
 * path: connect, queue the outgoing messages, run the session and collect its events. A session
 * ends by itself when its last sender is dropped, so the tests steer its length by choosing when
 * that happens. Tests that need finer control of timing or of single sends and reads drive the
 * connection themselves inside a coroutine given to peers::run. A failed connect comes back as a
 * failed result, while trouble in a running session shows up as an event.
 */
#include "engine/ws.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "engine/cookies.hpp"
#include "engine/subscribe.hpp"
#include "engine/support/peers.hpp"
#include "model/request.hpp"
#include "support/scratch.hpp"
#include "support/ws_server.hpp"
#include "workspace/env.hpp"

namespace kestov::ws {
// Readable failures: kind and text rather than bytes.
inline void PrintTo(const Event& event, std::ostream* out) { *out << event.kind << ": " << event.text; }
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::WsServer;
using Events = std::vector<Event>;
using Message = WsServer::Message;

Event ev(std::string_view kind, std::string text) { return Event{kind, std::move(text)}; }

Outgoing text(std::string data) { return Outgoing{Outgoing::Text{std::move(data)}}; }

// How long any one session in these tests may run; only a fault comes near it.
constexpr auto kSessionBound = std::chrono::seconds(20);

// Connects to `url`, queues `messages`, and runs the session. The last sender is dropped once
// `in_before_close` messages came in (never, when that is larger than what arrives), so the
// session ends on its own; the bound only stops a fault.
Result<Events> converse(model::Request request, std::vector<Outgoing> messages,
                        std::size_t in_before_close,
                        const env::Environment& context = env::Environment::make()) {
  // The lambda is called in place, and its closure lives until the whole return expression is
  // done. The coroutine can therefore use its captures by reference for as long as run works on
  // it.
  return peers::run([&]() -> asio::awaitable<Result<Events>> {
    auto connection = co_await connect(request, context);
    if (!connection) co_return fail(std::move(connection).error());
    // The capacity equals the number of messages, so all of them fit before the session takes the
    // first one out.
    auto box = Outbox::make(co_await asio::this_coro::executor, messages.size());
    for (auto& message : messages) EXPECT_TRUE(box.sender.try_send(std::move(message)));
    // The handler may be copied on its way into the session, and the shared pointer makes all
    // copies act on the same sender. Note that sender->reset() empties the optional and so drops
    // the sender; sender.reset() would only let go of the pointer.
    auto sender = std::make_shared<std::optional<Sender>>(std::move(box.sender));
    Events events;
    std::size_t in = 0;
    // The counter in on_event is at least 1 when it is compared, so it could never match 0; the
    // sender has to go here.
    if (in_before_close == 0) sender->reset();
    auto on_event = [&events, &in, in_before_close, sender](Event event) {
      // Only incoming messages advance the counter, because the increment is skipped for any other
      // kind.
      if (event.kind == kIn && ++in == in_before_close) sender->reset();
      events.push_back(std::move(event));
    };
    asio::steady_timer bound(co_await asio::this_coro::executor, kSessionBound);
    // Whichever side finishes first cancels the other. If the bound wins, the events gathered so
    // far are still returned but lack the closing one, so a stuck session shows up as a mismatch.
    co_await (session(std::move(*connection), std::move(box.receiver), on_event) ||
              bound.async_wait(asio::use_awaitable));
    co_return events;
  }());
}

Result<Events> converse(const std::string& url, std::vector<Outgoing> messages,
                        std::size_t in_before_close) {
  return converse(model::Request::make("WS", url), std::move(messages), in_before_close);
}

TEST(WsOutgoing, ParsesEachEncodingAsWritten) {
  auto context = env::Environment::make();
  context.values["who"] = "world";
  struct Case {
    std::string_view encoding;
    std::string_view data;
    // The string alternative stands for the expected error text; the other three are the expected
    // parse results.
    std::variant<Outgoing::Text, Outgoing::Binary, Outgoing::End, std::string> result;
  };
  // The rows show which encodings touch their data: text keeps its white space and fills in
  // {{who}}, hex and base64 skip white space, and end ignores its data. In "aGVsbG9=" the final 9
  // has the value 61, binary 111101, whose last two bits belong to no byte and must be zero; the 8
  // of the valid form is 60, binary 111100. Encoding names must match exactly, case and spaces
  // included.
  const Case cases[] = {
      {"text", " hello {{who}}\n", Outgoing::Text{" hello world\n"}},
      {"hex", "48 65 6C\n6c 6F", Outgoing::Binary{"Hello"}},
      {"hex", "", Outgoing::Binary{""}},
      {"hex", "486", "websocket: hex needs pairs of 0-9 and a-f"},
      {"hex", "4g", "websocket: hex needs pairs of 0-9 and a-f"},
      {"base64", "aGVs\nbG8=", Outgoing::Binary{"hello"}},
      {"base64", "aGVs\u00a0bG8=", Outgoing::Binary{"hello"}},  // any Unicode white space
      {"base64", "", Outgoing::Binary{""}},
      {"base64", "aGVsbG8", "websocket: that is not base64"},
      {"base64", "aGVsbG9=", "websocket: that is not base64"},  // non-zero trailing bits
      {"base64", "{{who}}", "websocket: that is not base64"},   // never interpolated
      {"end", "ignored", Outgoing::End{}},
      {"TEXT", "x", "websocket: unknown encoding TEXT"},
      {" text", "x", "websocket: unknown encoding  text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.encoding, c.data));
    auto parsed = Outgoing::parse(c.encoding, c.data, context);
    if (const auto* error = std::get_if<std::string>(&c.result)) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(to_string(parsed.error()), *error);
      EXPECT_EQ(parsed.error().kind(), Error::Kind::Message);
      continue;
    }
    ASSERT_TRUE(parsed) << to_string(parsed.error());
    // Comparing the alternatives first keeps std::get below from throwing on a wrong one. For End,
    // which has no data to compare, this is the entire check.
    ASSERT_EQ(parsed->value.index(), c.result.index());
    if (const auto* t = std::get_if<Outgoing::Text>(&c.result)) {
      EXPECT_EQ(std::get<Outgoing::Text>(parsed->value).text, t->text);
    }
    if (const auto* b = std::get_if<Outgoing::Binary>(&c.result)) {
      EXPECT_EQ(std::get<Outgoing::Binary>(parsed->value).bytes, b->bytes);
    }
  }
}

TEST(WsBinary, ShowsTheCountAndAtMost3072BytesAsBase64) {
  // 3072 is divisible by 3, so the shown part encodes to exactly 4096 characters without padding.
  // One byte more still reports its true count of 3073 but shows the same 4096 characters and an
  // ellipsis.
  const std::string exact(3072, 'a');
  const std::string over(3073, 'a');
  EXPECT_EQ(binary(exact), "binary, 3072 bytes (base64): " + crypto::base64(exact));
  EXPECT_EQ(binary(over), "binary, 3073 bytes (base64): " + crypto::base64(exact) + "\u2026");
  EXPECT_EQ(binary(""), "binary, 0 bytes (base64): ");
  EXPECT_EQ(describe(Frame{Frame::Kind::Text, "hi", {}, {}}), "hi");
  // A close frame has no message text to show, which is expressed as no value and not as an empty
  // string.
  EXPECT_EQ(describe(Frame{Frame::Kind::Close, "", 1000, "bye"}), std::nullopt);
}

TEST(WsConnect, RefusesWhatIsNoWebSocketAddressBeforeAnyNetworkActivity) {
  struct Case { std::string url; std::string error; };
  const Case cases[] = {
      {"http://127.0.0.1:1/", "websocket: the address must start with ws:// or wss://"},
      {"WS://127.0.0.1:1/", "websocket: the address must start with ws:// or wss://"},
      {"ws:/127.0.0.1:1/", "websocket: the address must start with ws:// or wss://"},
      {"ws://127.0.0.1:99999/", "websocket: invalid port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto events = converse(c.url, {}, 0);
    ASSERT_FALSE(events);
    EXPECT_EQ(to_string(events.error()), c.error);
  }
}

TEST(WsConnect, RefusesHeadersThatCannotTravel) {
  WsServer server;
  struct Case { model::Header header; std::string error; };
  // A space cannot be part of a header name. The last value holds a line break that would
  // otherwise start a second header in the handshake.
  const Case cases[] = {
      {{"Bad Name", "x", true}, "websocket: invalid HTTP header name"},
      {{"X-Name", "caf\u00e9", true}, "websocket: failed to parse header value"},
      {{"X-Name", "a\r\nInjected: 1", true}, "websocket: failed to parse header value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.key);
    auto request = model::Request::make("WS", server.url("/echo"));
    request.headers.push_back(c.header);
    auto events = converse(request, {}, 0);
    ASSERT_FALSE(events);
    EXPECT_EQ(to_string(events.error()), c.error);
  }
  // The refusal has to come before the handshake, so the server must not have recorded a single
  // one.
  EXPECT_TRUE(server.seen().empty());
}

TEST(WsConnect, SendsHeadersAuthQueryKeysAndJarCookiesInTheHandshake) {
  WsServer server;
  // Gathers all values of a header in the order received, so that a repeated header and an
  // unwanted second one both show up. Names are compared without regard to case.
  const auto header = [](const WsServer::Seen& seen, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [n, v] : seen.headers) {
      if (boost::beast::iequals(n, name)) values.push_back(v);
    }
    return values;
  };
  auto context = env::Environment::make();
  context.values["key"] = "a key";
  context.cookies = std::make_shared<cookies::Jar>();
  context.cookies->set_cookies({"session=s1"}, server.url("/").replace(0, 2, "http"));

  auto keyed = model::Request::make("WS", server.url("/echo?x=1"));
  keyed.headers.push_back({"X-Twice", "one", true});
  keyed.headers.push_back({"X-Twice", "two", true});
  keyed.headers.push_back({"X-Off", "no", false});
  // The last field decides where the key travels: true puts it in the query, false in a header. In
  // the query the value "a key" is joined to the existing x=1 and its space becomes a plus sign.
  keyed.auth = model::auth::ApiKey{"api", "{{key}}", true};
  // With no messages and a count of 0 the session closes right after the handshake, which is all
  // this test looks at.
  ASSERT_TRUE(converse(keyed, {}, 0, context));

  auto own_cookie = model::Request::make("WS", server.url("/echo"));
  // The jar still holds session=s1 at this point; a Cookie header written in the request must
  // replace it, not join it.
  own_cookie.headers.push_back({"Cookie", "mine=1", true});
  own_cookie.auth = model::auth::ApiKey{"X-Api", "{{key}}", false};
  ASSERT_TRUE(converse(own_cookie, {}, 0, context));

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/echo?x=1&api=a+key");
  EXPECT_EQ(header(seen[0], "X-Twice"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(header(seen[0], "X-Off").empty());
  EXPECT_TRUE(header(seen[0], "api").empty());
  EXPECT_EQ(header(seen[0], "cookie"), (std::vector<std::string>{"session=s1"}));
  EXPECT_TRUE(header(seen[0], "User-Agent").empty());
  EXPECT_EQ(header(seen[1], "cookie"), (std::vector<std::string>{"mine=1"}));  // no jar value
  EXPECT_EQ(header(seen[1], "x-api"), (std::vector<std::string>{"a key"}));
}

TEST(WsConnect, AServerThatNeverAnswersTheHandshakeTimesOut) {
  WsServer server;
  auto request = model::Request::make("WS", fmt::format("ws://127.0.0.1:{}/", server.silent_port()));
  const auto started = std::chrono::steady_clock::now();
  const std::string error = peers::run([&]() -> asio::awaitable<std::string> {
    // The short limit is passed in so that the test does not sit through the default one.
    auto connection = co_await connect(request, env::Environment::make(), std::chrono::milliseconds(300));
    co_return connection ? "connected" : to_string(connection.error());
  }());
  EXPECT_EQ(error, "websocket: timed out while connecting");
  // The margin over 300 ms is wide so that a loaded machine does not fail the test, yet a connect
  // that ignored its limit for long would.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(WsConnect, ASecureServerMustProveItsNameAgainstTrustedRoots) {
  const testing::OwnFolder own;
  const auto& folder = own.path;
  const peers::Pki pki = peers::make_pki(folder);
  WsServer server(pki.server_cert, pki.server_key);
  // Self-signed as far as the system's roots know: refused in the TLS handshake.
  auto refused = converse(server.url("/echo"), {}, 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(to_string(refused.error()).starts_with("websocket: ")) << to_string(refused.error());
  // The reason is checked as well as the failure, since a refused connection or a wrong port would
  // also give an error starting with "websocket: ".
  EXPECT_NE(to_string(refused.error()).find("certificate verify failed"), std::string::npos)
      << to_string(refused.error());
  EXPECT_TRUE(server.seen().empty());
  // The same server once its authority is trusted: the name 127.0.0.1 matches its certificate.
  // OpenSSL reads the trusted roots from SSL_CERT_FILE when it is set.
  ::setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
  // The variable is set for this one conversation and removed before any ASSERT runs. A failed
  // ASSERT returns from the test at once and would leave it set for the tests that follow.
  auto trusted = converse(server.url("/echo"), {text("over tls")}, 1);
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(trusted) << to_string(trusted.error());
  EXPECT_EQ(*trusted, (Events{ev(kOpen, "Connected"), ev(kOut, "over tls"), ev(kIn, "over tls"),
                              ev(kClosed, "Disconnected")}));
}

// A subscription on https:// goes to the same place over wss://, offering the subprotocol; an
// echo server answers the init with the init itself, which is no acknowledgement.
TEST(WsConnect, ASubscriptionOnHttpsTravelsOverVerifiedWss) {
  const testing::OwnFolder own;
  const auto& folder = own.path;
  const peers::Pki pki = peers::make_pki(folder);
  WsServer server(pki.server_cert, pki.server_key);
  auto request = model::Request::make("POST", server.url("/echo").replace(0, 3, "https"));
  request.graphql = model::GraphQl{"subscription { a }", ""};
  ::setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
  const std::string error = peers::run([&]() -> asio::awaitable<std::string> {
    auto connection = co_await subscribe::connect(request, env::Environment::make());
    co_return connection ? "subscribed" : to_string(connection.error());
  }());
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(folder);
  // Getting this error proves the path worked: TLS was accepted, the handshake succeeded, and
  // connection_init went out and came back.
  EXPECT_EQ(error, R"(subscription: the server answered {"type":"connection_init"})");
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/echo");
  bool offered = false;
  for (const auto& [name, value] : seen[0].headers) {
    offered = offered || (name == "Sec-WebSocket-Protocol" && value == "graphql-transport-ws");
  }
  EXPECT_TRUE(offered);
}

TEST(WsSession, SendsQueuedMessagesInOrderAndReportsEachEvent) {
  WsServer server;
  auto context = env::Environment::make();
  const std::string big(4000, 'b');
  // Four entries are queued but only three echoes are awaited, because End puts no message on the
  // wire. That makes 8 events: one open, three out, three in and one closed.
  auto events = converse(server.url("/echo"),
                         {text("hello"), Outgoing{Outgoing::End{}}, Outgoing{Outgoing::Binary{"Hello"}},
                          Outgoing{Outgoing::Binary{big}}},
                         3);
  ASSERT_TRUE(events) << to_string(events.error());
  ASSERT_EQ(events->size(), 8u);
  EXPECT_EQ(events->front(), ev(kOpen, "Connected"));
  EXPECT_EQ(events->back(), ev(kClosed, "Disconnected"));
  // Outgoing messages keep their order; each echo follows its own message.
  Events outs, ins;
  // How outgoing and incoming events interleave depends on timing, so each direction is compared
  // by itself. Open and closed events land in ins, as everything does that is not kOut.
  for (const Event& event : *events) (event.kind == kOut ? outs : ins).push_back(event);
  const Events sent = {ev(kOut, "hello"), ev(kOut, binary("Hello")), ev(kOut, binary(big))};
  EXPECT_EQ(outs, sent);
  EXPECT_EQ(ins, (Events{ev(kOpen, "Connected"), ev(kIn, "hello"), ev(kIn, binary("Hello")),
                         ev(kIn, binary(big)), ev(kClosed, "Disconnected")}));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The server must have received the 4000 bytes whole; only the event text is cut at 3072 bytes.
  // The flag marks binary messages.
  EXPECT_EQ(seen[0].messages,
            (std::vector<Message>{{false, "hello"}, {true, "Hello"}, {true, big}}));
}

TEST(WsSession, ReportsWhatTheServerSendsAndHowItEnds) {
  WsServer server;
  std::string b3072(3072, '\0'), b3073(3073, '\0');
  // The pattern runs through all 256 byte values, so a byte that is changed on the way shows up
  // whatever its value.
  for (std::size_t i = 0; i < b3073.size(); ++i) b3073[i] = static_cast<char>(i % 256);
  b3072 = b3073.substr(0, 3072);
  struct Case { std::string path; std::vector<Outgoing> send; std::size_t in; Events events; };
  // A count of 1 drops the sender after the first message, so the client ends the session. A count
  // of 99 is never reached, so there the server has to end it, and the last event tells how: with
  // code and reason, with a bare close, or with no close at all. The fragments must arrive as one
  // message, and the ping must not appear among the events.
  const Case cases[] = {
      {"/fragments", {}, 1,
       {ev(kOpen, "Connected"), ev(kIn, "hello world"), ev(kClosed, "Disconnected")}},
      {"/binary/3072", {}, 1,
       {ev(kOpen, "Connected"), ev(kIn, binary(b3072)), ev(kClosed, "Disconnected")}},
      {"/binary/3073", {}, 1,
       {ev(kOpen, "Connected"), ev(kIn, binary(b3073)), ev(kClosed, "Disconnected")}},
      {"/ping", {}, 1,
       {ev(kOpen, "Connected"), ev(kIn, "after ping"), ev(kClosed, "Disconnected")}},
      {"/close", {text("x")}, 99,
       {ev(kOpen, "Connected"), ev(kOut, "x"), ev(kClosed, "Closed by the server: 1000 bye")}},
      {"/close-bare", {text("x")}, 99,
       {ev(kOpen, "Connected"), ev(kOut, "x"), ev(kClosed, "Closed by the server")}},
      {"/drop", {text("x")}, 99,
       {ev(kOpen, "Connected"), ev(kOut, "x"), ev(kClosed, "Connection ended")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto events = converse(server.url(c.path), c.send, c.in);
    ASSERT_TRUE(events) << to_string(events.error());
    EXPECT_EQ(*events, c.events);
  }
  // The table builds its expected texts with binary() too, so it could not notice a wrong cut.
  // These two lines check the limit on their own.
  EXPECT_TRUE(binary(b3073).ends_with("\u2026"));
  EXPECT_FALSE(binary(b3072).ends_with("\u2026"));
}

// Once reading has seen the connection end, Beast aborts any write. A message that never went
// out then is no error of its own (the session reports how the connection ended instead); on a
// busy machine this used to end sessions with "Operation canceled" instead of "Connection ended".
TEST(WsConnection, ASendAfterReadingSawTheEndIsNotAnError) {
  WsServer server;
  const auto outcome = peers::run([&]() -> asio::awaitable<std::string> {
    auto connection = co_await connect(model::Request::make("WS", server.url("/drop")),
                                       env::Environment::make());
    if (!connection) co_return to_string(connection.error());
    auto first = co_await connection->send("x", false);
    // A send has three outcomes: an error, true when the message went out, and false when it did
    // not but that is no error.
    if (!first || !*first) co_return "the first message did not go out";
    // The read has to see the end before the second send starts, since that order is what the test
    // is about.
    const Frame end = co_await connection->read();
    if (end.kind != Frame::Kind::Ended) co_return "the server's drop was read as something else";
    auto second = co_await connection->send("y", false);
    if (!second) co_return to_string(second.error());
    co_return *second ? "sent" : "not sent";
  }());
  EXPECT_EQ(outcome, "not sent");
}

TEST(WsConnection, AWriteTheServerNeverTakesFailsAtTheWriteLimit) {
  WsServer server;
  const auto outcome = peers::run([&]() -> asio::awaitable<std::string> {
    auto connection = co_await connect(model::Request::make("WS", server.url("/deaf")),
                                       env::Environment::make());
    if (!connection) co_return to_string(connection.error());
    connection->write_limit(std::chrono::milliseconds(300));
    // Each message is 1 MiB, so the loop offers up to 256 MiB in total. It stops at the first
    // failed write.
    const std::string big(1 << 20, 'x');
    // The socket buffers take a few of them; one of the next must stall and be cut.
    for (int i = 0; i < 256; ++i) {
      auto sent = co_await connection->send(big, false);
      if (!sent) co_return to_string(sent.error());
    }
    co_return "every write went out";
  }());
  EXPECT_EQ(outcome, "websocket: the server took no message for 300 ms");
}

TEST(WsSession, AMessageOverTheCapEndsTheSessionWithAnError) {
  WsServer server;
  // One byte over the cap is enough. The count of 99 keeps the sender alive, so nothing but the
  // size can end the session.
  auto events = converse(server.url(fmt::format("/binary/{}", kMaxMessageBytes + 1)), {}, 99);
  ASSERT_TRUE(events) << to_string(events.error());
  // The connect succeeded, so the result holds events and the failure is the last of them. No
  // closed event follows it.
  EXPECT_EQ(*events, (Events{ev(kOpen, "Connected"),
                             ev(kError, fmt::format("a message was larger than {} bytes",
                                                    kMaxMessageBytes))}));
}

TEST(WsSession, AFloodingServerDoesNotStarveTheSender) {
  WsServer server;
  constexpr std::size_t kMessages = 200;
  std::vector<Outgoing> messages;
  for (std::size_t i = 0; i < kMessages; ++i) messages.push_back(text(fmt::format("m{}", i)));
  // The sender is never dropped by count: only the bound ends the session, and every message
  // must have gone out long before it while the server keeps flooding.
  auto started = std::chrono::steady_clock::now();
  auto events = peers::run([&]() -> asio::awaitable<Result<Events>> {
    auto connection = co_await connect(model::Request::make("WS", server.url("/flood")),
                                       env::Environment::make());
    if (!connection) co_return fail(std::move(connection).error());
    auto box = Outbox::make(co_await asio::this_coro::executor, kMessages);
    for (auto& message : messages) box.sender.try_send(std::move(message));
    auto sender = std::make_shared<std::optional<Sender>>(std::move(box.sender));
    Events events;
    std::size_t outs = 0;
    auto on_event = [&, sender](Event event) {
      // The event for the 200th outgoing message drops the sender, and the session then closes in
      // its normal way, before the bound.
      if (event.kind == kOut && ++outs == kMessages) sender->reset();
      // Flood messages are left out, since their number depends on timing. What remains can be
      // counted exactly: 200 outgoing events plus the open and the closed one make 202.
      if (event.kind != kIn) events.push_back(std::move(event));
    };
    asio::steady_timer bound(co_await asio::this_coro::executor, kSessionBound);
    co_await (session(std::move(*connection), std::move(box.receiver), on_event) ||
              bound.async_wait(asio::use_awaitable));
    co_return events;
  }());
  ASSERT_TRUE(events) << to_string(events.error());
  ASSERT_EQ(events->size(), kMessages + 2);
  EXPECT_EQ(events->back(), ev(kClosed, "Disconnected"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kSessionBound);
  // The outgoing events show only what the client reported; this checks that the messages reached
  // the server.
  EXPECT_EQ(server.seen().at(0).messages.size(), kMessages);
}

TEST(WsSession, DroppingTheRunningSessionReportsNothingMore) {
  WsServer server;
  auto events = peers::run([&]() -> asio::awaitable<Result<Events>> {
    auto connection = co_await connect(model::Request::make("WS", server.url("/flood")),
                                       env::Environment::make());
    if (!connection) co_return fail(std::move(connection).error());
    auto box = Outbox::make(co_await asio::this_coro::executor, 1);
    Events events;
    asio::steady_timer stop(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    // The timer wins after 200 ms and the running session is cancelled. The sender stays in this
    // coroutine, so the session cannot have ended for want of one.
    co_await (session(std::move(*connection), std::move(box.receiver),
                      [&](Event e) { events.push_back(std::move(e)); }) ||
              stop.async_wait(asio::use_awaitable));
    const std::size_t at_stop = events.size();
    // The sender is still open; the session is gone, so sending fails and nothing arrives.
    EXPECT_FALSE(co_await box.sender.send(text("late")));
    // The io_context keeps running during this wait, so anything left of the session would have
    // 100 ms to add another event.
    asio::steady_timer after(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await after.async_wait(asio::use_awaitable);
    EXPECT_EQ(events.size(), at_stop);
    co_return events;
  }());
  ASSERT_TRUE(events) << to_string(events.error());
  ASSERT_GE(events->size(), 1u);
  EXPECT_EQ(events->front(), ev(kOpen, "Connected"));
  // Apart from the opening event there may be only flood messages. A closed or error event would
  // mean that the cancelled session still reported its own end.
  for (std::size_t i = 1; i < events->size(); ++i) EXPECT_EQ((*events)[i], ev(kIn, "flood"));
}

}  // namespace
}  // namespace kestov::ws
