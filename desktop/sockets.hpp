#pragma once
// Stream sessions of the window: `ws_connect` opens a WebSocket, a GraphQL subscription, an
// event stream or an interactive gRPC call for a request tab and registers it in `Sockets`
// under the caller's id; `ws_send` queues a message for it; each session runs as a task of
// its own and reports everything through the event "ws" ({id, kind, text}). `ws_close` only
// removes the registry entry: the entry is the session's last lasting sender, and dropping it
// ends the session.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <string>
#include <string_view>

#include "desktop/dispatcher.hpp"
#include "engine/ws.hpp"
#include "workspace/env.hpp"

namespace kestov::desktop {

// Room of a session's outgoing channel; a `ws_send` that finds it full waits.
inline constexpr std::size_t kOutgoingRoom = 32;
// After the last sender is gone a session gets this long to close in order (close frame,
// "complete" message); one stuck writing to a server that stopped reading is then cancelled,
// so closing a tab always ends its session at once.
inline constexpr std::chrono::milliseconds kCloseGrace{1'000};

// What ws_connect keeps per session id, and what `ws_send` copies. The last copy to go closes
// the channel and wakes the session's task.
class Outgoing {
 public:
  struct Stop;  // the wake-up of the session's task

  Outgoing(ws::Sender sender, env::Environment environment, std::shared_ptr<Stop> stop,
           boost::asio::any_io_executor waits);
  ~Outgoing();
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;

  const ws::Sender& sender() const { return sender_; }
  // Wakes the session's task to end the session, also while a ws_send still holds a copy of
  // the sender; the closing commands call it on the entry they drop.
  void stop() const;
  const env::Environment& environment() const { return environment_; }
  // A strand on which the ws_send calls that wait for room start, one after another in the
  // order they were called, so each joins the channel's queue of waiting senders in turn.
  const boost::asio::any_io_executor& waits() const { return waits_; }
  // Names this entry, so a session removes only its own entry from the registry.
  std::uint64_t serial() const { return serial_; }

 private:
  ws::Sender sender_;
  env::Environment environment_;
  std::shared_ptr<Stop> stop_;
  boost::asio::any_io_executor waits_;
  std::uint64_t serial_;
};

// The "ws" event payload: {"id","kind","text","last"}, compact, in that order. `last` is true
// on the session's last event only, so the interface ends a tab's connection on what the
// session says rather than on the kind (an "error" about one message need not be the end).
std::string ws_payload(std::string_view id, std::string_view kind, std::string_view text,
                       bool last);
void emit_ws(Host& host, std::string_view id, std::string_view kind, std::string_view text,
             bool last);

namespace sockets {

Body ws_connect(Context& context, Args args);
// ws_send's first try: answers at once when the message goes into its session's channel
// without waiting and no earlier send of the session still waits for room, and every call it
// cannot send; hands the call to `ws_send` on the session's `waits` strand when the message
// has to wait.
FirstTried ws_send_now(Context& context, Args& args);
Body ws_send(Context& context, Args args);
// `id`: drops the session's registry entry (none is fine), which ends the session; answers null.
Result<Json> ws_close(Context& context, Args& args);

}  // namespace sockets
}  // namespace kestov::desktop
