#pragma once
// WebSocket sessions: opening a connection for a saved request, the bounded channel of
// messages a front end queues for it, and the session that sends them and reports what
// happens as events. GraphQL subscriptions run on the same connection and session loop.
//
// The WebSocket client (Beast) stays inside ws.cpp: this header speaks only our own types.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace kestov::env { struct Environment; }
namespace kestov::model { struct Request; }

namespace kestov::ws {

namespace asio = boost::asio;

// TCP, TLS and the opening handshake together must finish within this time.
inline constexpr std::chrono::milliseconds kConnectTimeLimit{30'000};
// A closing handshake the server never answers gives up after this time, so a session always
// ends once its channel closes.
inline constexpr std::chrono::milliseconds kCloseTimeLimit{5'000};
// One outgoing message must reach the socket within this time; a server that stops reading
// would otherwise hold the session inside a write for ever, deaf to everything else.
inline constexpr std::chrono::milliseconds kWriteTimeLimit{30'000};
// One incoming message, all its fragments together. A message is held whole before it is
// shown; a larger one ends the session with an error instead of growing memory without bound.
inline constexpr std::size_t kMaxMessageBytes = 16u << 20;  // 16 MiB
// Bytes of a binary frame shown as Base64; the rest is cut and marked with "…".
inline constexpr std::size_t kShownBinaryBytes = 3072;

// Where a ws:// or wss:// address leads: what the socket, TLS and the handshake need of it.
struct Target {
  bool secure = false;    // wss
  std::string host;       // for the socket, SNI and certificate checks
  std::string port;       // the address's port, or 443 / 80
  std::string authority;  // the Host header
  std::string path;       // path and query
};

// The target of `address`; an error ("websocket: …") when it does not parse or has no host.
[[nodiscard]] Result<Target> target_of(std::string_view address);

// The five kinds of event; an Event's kind is always one of these static texts.
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kIn = "in";
inline constexpr std::string_view kOut = "out";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kClosed = "closed";

// One event of a streaming session.
struct Event {
  std::string_view kind;  // one of the constants above
  std::string text;

  static Event make(std::string_view kind, std::string_view text) {
    return {kind, std::string(text)};
  }
  friend bool operator==(const Event&, const Event&) = default;
};

// A message waiting to be sent.
struct Outgoing {
  struct Text { std::string text; };
  struct Binary { std::string bytes; };
  // Nothing more will be sent; a WebSocket session takes no action for it.
  struct End {};
  std::variant<Text, Binary, End> value;

  // From an encoding name ("text", "base64", "hex", "end", exact) and the user's text. Text
  // is interpolated with `context`; base64 and hex read the text with all white space removed
  // and are not interpolated.
  [[nodiscard]] static Result<Outgoing> parse(std::string_view encoding, std::string_view data,
                                              const env::Environment& context);
};

// "binary, N bytes (base64): " and the Base64 of the first kShownBinaryBytes bytes, then "…"
// when there were more.
std::string binary(std::string_view bytes);

// What one read of a connection gave: a whole message, or how the connection ended.
struct Frame {
  enum class Kind { Text, Binary, Close, Ended, Failed };
  Kind kind = Kind::Ended;
  std::string data;                   // the message; for Failed the client's description
  std::optional<std::uint16_t> code;  // Close: absent when the close frame had no payload
  std::string reason;                 // Close: the reason text
};

// The event text of a received frame: a text message as it is, a binary one through `binary`;
// none for everything else.
std::optional<std::string> describe(const Frame& frame);

// --- the outgoing channel ---

class Receiver;

// A sending end of a bounded channel of outgoing messages. Copies share one channel; it counts
// as closed when the last copy is gone, which a session takes as the request to close. Any
// task or thread may use its own copy.
class Sender {
 public:
  // Queues `message`, waiting while the channel is full. False once the session has ended.
  asio::awaitable<bool> send(Outgoing message) const;
  // Queues `message` if there is room now.
  bool try_send(Outgoing message) const;

  struct Token;

 private:
  friend struct Outbox;
  std::shared_ptr<Token> token_;
};

// The receiving end, which a session owns; dropping it closes the channel for the senders.
class Receiver {
 public:
  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) noexcept;
  ~Receiver();

  struct State;
  State& state() const { return *state_; }

 private:
  friend struct Outbox;
  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The next queued message, waiting while there is none; absent once every sender is gone and
// the queue is empty. For sessions that run their own loop instead of `drive`.
asio::awaitable<std::optional<Outgoing>> next(Receiver& receiver);

// Both ends of a new channel that holds up to `capacity` messages (at least one).
struct Outbox {
  Sender sender;
  Receiver receiver;
  static Outbox make(const asio::any_io_executor& executor, std::size_t capacity);
};

// --- connections and sessions ---

class Connection;

// What a session loop took on one pass.
struct ChannelClosed {};
using Arrival = std::variant<Outgoing, ChannelClosed, Frame>;
// What handling it came to: an event to report, and whether the session goes on.
struct Verdict {
  std::optional<Event> event;
  bool go_on = true;
};
using OnEvent = std::function<void(Event)>;
using Step = std::function<asio::awaitable<Verdict>(Connection&, Arrival)>;

// An open WebSocket over TCP or TLS. Move-only; dropping it drops the socket without a closing
// handshake. Before a session takes it, one operation at a time; `drive` owns it afterwards.
class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // One message as one frame, flushed. False when it never went out because reading had
  // already seen the connection end (the reading side then reports how it ended). The error's
  // payload is the client's description. A write that takes longer than the write limit
  // (kWriteTimeLimit unless set) drops the connection and fails.
  [[nodiscard]] asio::awaitable<Result<bool>> send(std::string_view data, bool binary);
  // The next whole message (pings are answered and skipped while reading).
  asio::awaitable<Frame> read();
  // The closing handshake with a close frame without a code; failures are ignored.
  asio::awaitable<void> close();
  // Tests shorten the write limit.
  void write_limit(std::chrono::milliseconds limit);
  // Drops the socket when called, from any thread, also after the session took the
  // connection: whatever the session waits for (a write the server never takes) ends at once.
  // For a session that could not close in order; does nothing once the connection is gone.
  std::function<void()> breaker() const;

  struct Impl;

 private:
  friend asio::awaitable<Result<Connection>> connect(const model::Request& request,
                                                     const env::Environment& context,
                                                     std::chrono::milliseconds limit);
  friend asio::awaitable<void> drive(Connection connection, Receiver outgoing,
                                     std::string_view opening, OnEvent on_event, Step step);
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;  // shared with the session's reading task
};

// Opens the connection for a saved request: its address interpolated (only ws:// and wss://),
// an "apikey" auth in the query when it asks for that, its header list and the jar's cookies
// in the handshake, within kConnectTimeLimit. wss:// verifies the server's certificate and host
// name against the system's roots; proxy, client-certificate and insecure settings do not
// apply. The handshake's answer is discarded and its cookies are not stored. `limit` is
// kConnectTimeLimit except in tests.
[[nodiscard]] asio::awaitable<Result<Connection>> connect(
    const model::Request& request, const env::Environment& context,
    std::chrono::milliseconds limit = kConnectTimeLimit);

// The loop every session kind runs: reports "open" with `opening`, then on each pass takes an
// outgoing message or an incoming frame, whichever is ready, choosing at random which source
// to look at first so that neither starves the other, and hands it to `step`. Events reach
// `on_event` one at a time, in order, from the session's own task. Cancelling the awaiting
// caller (racing a timer with ||) drops the session: the socket is closed without a closing
// handshake and no further event is reported.
asio::awaitable<void> drive(Connection connection, Receiver outgoing, std::string_view opening,
                            OnEvent on_event, Step step);

// Runs a WebSocket session until the server closes, the connection fails, or the last sender
// is dropped (then the closing handshake runs and "closed" "Disconnected" ends it).
asio::awaitable<void> session(Connection connection, Receiver outgoing, OnEvent on_event);

}  // namespace kestov::ws
