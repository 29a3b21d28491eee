#pragma once
// GraphQL subscriptions: which requests are subscriptions (the HTTP road refuses them), and
// running one over a WebSocket with the graphql-transport-ws subprotocol. Each connection
// carries exactly one subscription, whose id is always "1".

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "engine/ws.hpp"

namespace kestov::env { struct Environment; }
namespace kestov::model { struct Request; }

namespace kestov::subscribe {

namespace asio = boost::asio;

// From the first init message until the subscribe message has gone out.
inline constexpr std::chrono::milliseconds kAcceptTimeLimit{30'000};

// The two time limits of opening a subscription; tests shorten them.
struct Limits {
  std::chrono::milliseconds connect = ws::kConnectTimeLimit;
  std::chrono::milliseconds accept = kAcceptTimeLimit;
};

// Whether the stored (not interpolated) GraphQL query starts with the word "subscription",
// comments and blank lines skipped. "GRPC", "MCP" and "WS" requests never are.
bool is_subscription(const model::Request& request);

// Opens the request's address (http:// read as ws://, https:// as wss://) with the
// subprotocol header, initialises with the request's authorization header as the
// "Authorization" entry of the init payload, waits for the acknowledgement (answering pings)
// and sends the subscribe message with the query and variables.
[[nodiscard]] asio::awaitable<Result<ws::Connection>> connect(const model::Request& request,
                                                              const env::Environment& context,
                                                              Limits limits = {});

// Runs an open subscription: "open" "Subscribed", an "in" per result, until the server
// completes it, reports an error, the connection fails, or the last sender is dropped (then
// the complete message and the closing handshake go out). Items sent on the channel are not
// used. Dropping the running session drops the connection without a complete message.
asio::awaitable<void> session(ws::Connection connection, ws::Receiver outgoing,
                              ws::OnEvent on_event);

// Sends `value` as one compact text frame (keys in byte order). False as for ws::Connection::send.
[[nodiscard]] asio::awaitable<Result<bool>> put(ws::Connection& connection,
                                                const nlohmann::json& value);

// The plain error "subscription: " and the cause's text; for failures of the JSON reader.
Error fail(const Error& cause);

}  // namespace kestov::subscribe
