/*
 * Recognises GraphQL subscriptions by the first word of their query, then opens and runs one over
 * a WebSocket. connect opens the socket, races the handshake against a timer and hands back a
 * connection on which the subscribe message has already gone out, so session must be given that
 * connection and sends no subscribe of its own. Both phases turn frames into JSON or an error
 * through message_of and write through put. The id "1" in connect's subscribe message and in
 * session's complete message must stay equal, or the server could not tell what is being ended.
 */
#include "engine/subscribe.hpp"

// g++ 12 reports a mismatched operator delete for Asio coroutine frames awaited through ||;
// the frames use Asio's own matching allocator, so the warning is a false positive here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "engine/http.hpp"
#include "engine/protocols.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov::subscribe {

bool is_subscription(const model::Request& request) {
  if (protocols::marked_by(request.method) || !request.graphql) return false;
  std::string_view query = request.graphql->query;
  while (!query.empty()) {
    const auto end = query.find('\n');
    std::string_view line = query.substr(0, end);
    // The last line has no newline, and npos + 1 would wrap to 0 and read that same line forever.
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The comment is cut before trimming, so "  # note" becomes empty and is skipped; without a
    // '#', find gives npos and substr keeps the whole line.
    line = text::trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    constexpr std::string_view kWord = "subscription";
    // The first line with content decides: a query that opens with a fragment is not recognised,
    // even if a subscription follows it.
    if (!line.starts_with(kWord)) return false;
    if (line.size() == kWord.size()) return true;
    // A longer name such as "subscriptions" is no subscription.
    const auto rest = text::to_code_points(line.substr(kWord.size()));
    // The size check above leaves at least one character here. "subscription{" and "subscription
    // (" pass, "subscription_a" does not.
    return !(rest[0] == U'_' || text::is_alphanumeric(rest[0]));
  }
  return false;
}

}  // namespace kestov::subscribe

// --- running a subscription over graphql-transport-ws ---

namespace kestov::subscribe {
namespace {

using namespace asio::experimental::awaitable_operators;

// Puts the "subscription: " prefix on errors made here; those from ws::connect, http::header_list
// and http::graphql_body are passed on as they are.
Error failure(std::string_view text) {
  return Error::message(fmt::format("subscription: {}", text));
}

// A message as the protocol reads it, or the error that ends reading.
using Message = Result<nlohmann::json>;

// The JSON of the next text frame; binary frames are skipped.
std::optional<Message> message_of(const ws::Frame& frame) {
  // Three outcomes: nullopt means nothing to act on, a value is a parsed message, and an error
  // ends reading. Text that is not JSON is such an error too.
  switch (frame.kind) {
    case ws::Frame::Kind::Binary:
      return std::nullopt;
    case ws::Frame::Kind::Text: {
      auto tree = json::parse(frame.data);
      if (!tree) return Message(kestov::fail(subscribe::fail(tree.error())));
      return Message(json::to_value(*tree));
    }
    case ws::Frame::Kind::Close:
      // Without a close code there is no reason to quote. With one, only the reason is shown, not
      // the number.
      if (!frame.code) return Message(kestov::fail(failure("the server closed the connection")));
      return Message(kestov::fail(
          failure(fmt::format("the server closed the connection: {}", frame.reason))));
    case ws::Frame::Kind::Ended:
      return Message(kestov::fail(failure("the connection ended")));
    case ws::Frame::Kind::Failed:
      break;
  }
  return Message(kestov::fail(failure(frame.data)));
}

// Sets no time limit of its own; during the handshake the timer in connect bounds the wait.
asio::awaitable<Message> read(ws::Connection& connection) {
  for (;;) {
    auto message = message_of(co_await connection.read());
    if (message) co_return std::move(*message);
  }
}

// The "type" of a message when it is a string.
std::string type_of(const nlohmann::json& message) {
  // The empty string stands for every malformed case and equals no known type, so handshake
  // refuses such a message while session ignores it.
  if (!message.is_object()) return {};
  const auto type = message.find("type");
  return type != message.end() && type->is_string() ? type->get<std::string>() : std::string();
}

const nlohmann::json& pong() {
  static const nlohmann::json message = {{"type", "pong"}};
  return message;
}

// The subscribe message's payload: the GraphQL body read back, variables never null.
Result<nlohmann::json> payload_of(const model::GraphQl& graphql, const env::Environment& context) {
  auto body = http::graphql_body(graphql, context);
  if (!body) return kestov::fail(std::move(body).error());
  auto tree = json::parse(*body);
  if (!tree) return kestov::fail(subscribe::fail(tree.error()));
  nlohmann::json payload = json::to_value(*tree);
  // Assigning through operator[] serves both cases: it inserts a missing key and overwrites a
  // null.
  if (!payload.contains("variables") || payload["variables"].is_null()) {
    payload["variables"] = nlohmann::json::object();
  }
  return payload;
}

// Sends during the handshake, where nothing else reads: a message that did not go out means
// the connection is gone.
asio::awaitable<Result<void>> put_or_fail(ws::Connection& connection, const nlohmann::json& value) {
  // put can give an error, false for a message not sent, or true; the first two both become
  // failures, so handshake has one thing to test.
  auto sent = co_await put(connection, value);
  if (!sent) co_return kestov::fail(std::move(sent).error());
  if (!*sent) co_return kestov::fail(failure("the connection ended"));
  co_return Result<void>{};
}

// init, the acknowledgement (pings answered on the way), then subscribe.
asio::awaitable<Result<void>> handshake(ws::Connection& connection, const nlohmann::json& init,
                                        const nlohmann::json& subscribe) {
  auto sent = co_await put_or_fail(connection, init);
  if (!sent) co_return kestov::fail(std::move(sent).error());
  for (;;) {
    auto message = co_await read(connection);
    if (!message) co_return kestov::fail(std::move(message).error());
    const std::string type = type_of(*message);
    if (type == "connection_ack") break;
    // Before the acknowledgement only pings are tolerated: an early {"type":"next"} fails with
    // that message quoted in the error.
    if (type != "ping") {
      co_return kestov::fail(failure(fmt::format("the server answered {}", json::dump(*message))));
    }
    auto ponged = co_await put_or_fail(connection, pong());
    if (!ponged) co_return kestov::fail(std::move(ponged).error());
  }
  // The protocol lets a server close the connection on a subscribe that comes before its
  // acknowledgement, so this goes last.
  co_return co_await put_or_fail(connection, subscribe);
}

}  // namespace

Error fail(const Error& cause) { return failure(cause.payload()); }

asio::awaitable<Result<bool>> put(ws::Connection& connection, const nlohmann::json& value) {
  // The dumped text is a temporary that lives until the co_await expression finishes, so it
  // outlasts the send.
  auto sent = co_await connection.send(json::dump(value), false);
  if (!sent) co_return kestov::fail(failure(sent.error().payload()));
  co_return *sent;
}

asio::awaitable<Result<ws::Connection>> connect(const model::Request& request,
                                                const env::Environment& context, Limits limits) {
  if (!request.graphql) co_return kestov::fail(failure("write a query"));
  std::string address = context.interpolate(request.address());
  if (const auto scheme = address.find("://"); scheme != std::string::npos) {
    const std::string_view name(address.data(), scheme);
    if (name == "http") address.replace(0, scheme, "ws");
    else if (name == "https") address.replace(0, scheme, "wss");
  }
  // Changes go into a copy, as the original request is still needed below for its headers and
  // query.
  model::Request socket = request;
  socket.url = std::move(address);
  socket.path_vars.clear();
  socket.headers.push_back({"Sec-WebSocket-Protocol", "graphql-transport-ws", true});
  auto connection = co_await ws::connect(socket, context, limits.connect);
  if (!connection) co_return kestov::fail(std::move(connection).error());

  auto headers = co_await http::header_list(request, context);
  if (!headers) co_return kestov::fail(std::move(headers).error());
  nlohmann::json init = {{"type", "connection_init"}};
  for (const auto& [name, value] : *headers) {
    // The name matches in any letter case and the first match wins; without one, the init message
    // has no payload.
    if (!text::equals_ignore_ascii_case(name, "authorization")) continue;
    init["payload"] = {{"Authorization", value}};
    break;
  }
  auto payload = payload_of(*request.graphql, context);
  if (!payload) co_return kestov::fail(std::move(payload).error());
  const nlohmann::json subscribe = {{"id", "1"}, {"payload", std::move(*payload)}, {"type", "subscribe"}};

  // Starts only once the socket is open, so opening does not use up this time; limits.connect is
  // passed to that step.
  asio::steady_timer limit(co_await asio::this_coro::executor, limits.accept);
  // The first side to complete cancels the other, and both have ended before this resumes, so the
  // references to locals stay valid. A handshake that returns an error also counts as complete: it
  // arrives as index 0 and is unpacked below.
  auto done = co_await (handshake(*connection, init, subscribe) ||
                        limit.async_wait(asio::use_awaitable));
  if (done.index() == 1) {
    co_return kestov::fail(
        failure("the server did not accept the connection within 30 seconds"));
  }
  if (auto& shaken = std::get<0>(done); !shaken) co_return kestov::fail(std::move(shaken).error());
  co_return std::move(*connection);
}

asio::awaitable<void> session(ws::Connection connection, ws::Receiver outgoing,
                              ws::OnEvent on_event) {
  // Called with one arrival at a time. The verdict holds an event to report and whether to go on;
  // a default one reports nothing and goes on. The lambda captures nothing, so its coroutine
  // depends on no closure staying alive.
  ws::Step step = [](ws::Connection& wire, ws::Arrival arrival) -> asio::awaitable<ws::Verdict> {
    using ws::Event;
    if (std::holds_alternative<ws::Outgoing>(arrival)) co_return ws::Verdict{};
    if (std::holds_alternative<ws::ChannelClosed>(arrival)) {
      // The last sender is gone: the server is told first, then the socket closes. Whether the
      // message went out is ignored, since the session ends either way.
      static const nlohmann::json complete = {{"id", "1"}, {"type", "complete"}};
      (void)co_await put(wire, complete);
      co_await wire.close();
      co_return ws::Verdict{Event::make(ws::kClosed, "Disconnected"), false};
    }
    auto message = message_of(std::get<ws::Frame>(arrival));
    if (!message) co_return ws::Verdict{};
    // A close frame lands here as well, so a server that closes without sending "complete" first
    // is reported as an error.
    if (!*message) co_return ws::Verdict{Event::make(ws::kError, to_string(message->error())), false};
    const nlohmann::json& value = **message;
    const std::string type = type_of(value);
    // A missing payload is written as "null". Called only once the type is known, so value is an
    // object by then.
    const auto payload = [&value] {
      const auto found = value.find("payload");
      return json::dump(found == value.end() ? nlohmann::json() : *found);
    };
    if (type == "next") co_return ws::Verdict{Event::make(ws::kIn, payload()), true};
    // In this protocol an error message ends the subscription with no "complete" after it, so the
    // session stops here.
    if (type == "error") co_return ws::Verdict{Event::make(ws::kError, payload()), false};
    if (type == "complete") {
      co_return ws::Verdict{Event::make(ws::kClosed, "The server finished the subscription"), false};
    }
    if (type == "ping") {
      auto ponged = co_await put(wire, pong());
      // Only an error ends the session; a pong that merely did not go out (false) leaves it to the
      // next arrival.
      if (!ponged) co_return ws::Verdict{Event::make(ws::kError, to_string(ponged.error())), false};
    }
    // Unknown types, and a "pong" from the server, are passed over here, whereas the handshake
    // fails on them.
    co_return ws::Verdict{};
  };
  co_await ws::drive(std::move(connection), std::move(outgoing), "Subscribed",
                     std::move(on_event), std::move(step));
}

}  // namespace kestov::subscribe
