#pragma once
// Interactive gRPC calls for the window: a call held open whose request messages the user sends
// one text at a time through a session's outgoing channel, and whose answers arrive as events.
// The library work is in the gRPC module (grpc_plugin.hpp); this header pulls in none of it.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "engine/grpc_plugin.hpp"
#include "engine/ws.hpp"

namespace kestov::env { struct Environment; }
namespace kestov::model { struct Request; }

namespace kestov::grpc {

// The channel, the metadata and the method must be ready within this time.
inline constexpr std::chrono::milliseconds kOpenTimeLimit{60'000};

// A prepared call: connected, described, not started.
struct Interactive {
  plugin::Target target;
  const plugin::Streams* streams = nullptr;
};

// Opens the channel to the request's address, then makes its metadata (the auth's token request
// goes out only once the server answers) and finds its method in the .proto file or through
// the server's reflection, all within `limit`.
[[nodiscard]] boost::asio::awaitable<Result<Interactive>> open(
    const model::Request& request, const env::Environment& context,
    std::chrono::milliseconds limit = kOpenTimeLimit);

// An event with whether it is the session's last.
using Report = std::function<void(ws::Event, bool last)>;

// Runs the call: "open" "Stream opened", "out" per message sent (compact JSON) and "(end of
// messages)" for the end marker, "in" per answer, then "closed" "The call finished: OK" or the
// failed status as the last "error". An "error" about one message (not JSON, not of the input
// type, binary, sent after the sending side ended, or dropped because the server is not
// reading) is not the last: the call goes on. The last sender gone cancels the call ("closed"
// "Cancelled"); so does cancelling the session, which reports nothing more.
boost::asio::awaitable<void> session(Interactive call, ws::Receiver outgoing, Report report);

}  // namespace kestov::grpc
