// The live client's connection loop: one WebSocket connection at a time, driven on the
// caller's thread by a private io_context, so sync passes, sends and events all run on it.
#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "engine/ws.hpp"
#include "live/client.hpp"
#include "live/files.hpp"

namespace kestov::live::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Shared between the pushing threads and the loop; `mutex` guards both `queue` and `closed`.
// `room` is the one condition needed, because the loop polls with `take` and does not wait for a
// command to arrive.
struct Commands::State {
  std::mutex mutex;
  std::condition_variable room;
  std::deque<Command> queue;
  bool closed = false;
};

Commands::Commands() : state_(std::make_shared<State>()) {}

bool Commands::push(Command command) {
  std::unique_lock lock(state_->mutex);
  // Closing must satisfy this wait too, or a sender blocked on a full queue would sleep on after
  // the loop has gone. With 32 commands waiting, the 33rd push blocks here until `take` empties
  // the queue or the channel closes.
  state_->room.wait(lock, [&] { return state_->closed || state_->queue.size() < kCommandRoom; });
  // Tested before queueing, since the wait also ends on closing; a closed channel refuses even
  // when there is room.
  if (state_->closed) return false;
  state_->queue.push_back(std::move(command));
  return true;
}

// Commands queued before the close stay there, and the next `take` still hands them out. Closing
// twice changes nothing.
void Commands::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->room.notify_all();
}

bool Commands::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

// Does not wait for commands. Queue and flag are read under one lock, so a true flag means that no
// command can follow this batch.
std::pair<std::vector<Command>, bool> Commands::take() {
  std::vector<Command> out;
  bool closed = false;
  {
    std::lock_guard lock(state_->mutex);
    out.assign(std::make_move_iterator(state_->queue.begin()),
               std::make_move_iterator(state_->queue.end()));
    // Moving the commands out leaves their emptied shells in the deque; they would still count
    // towards `kCommandRoom`.
    state_->queue.clear();
    closed = state_->closed;
  }
  // One call can free all 32 places, so every blocked sender is woken and tests the room again.
  state_->room.notify_all();
  return {std::move(out), closed};
}

Result<std::string> check_url(std::string_view address) {
  std::string trimmed(text::trim(address));
  while (trimmed.ends_with('/')) trimmed.pop_back();
  auto parsed = url::parse(trimmed);
  if (!parsed) return fail(Error::message("the server address is not a URL"));
  const std::string host = parsed->host.value_or("");
  const bool local = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (parsed->scheme != "wss" && !(parsed->scheme == "ws" && local)) {
    return fail(Error::message("use wss://, or ws:// only for a server on this machine"));
  }
  return trimmed;
}

std::string text(const ToServer& message) { return write(message); }

namespace {

// How one connection ended.
struct End {
  // Decides what `run` does next: `Failed` reports `Offline` and reconnects after the pause,
  // `Refused` reports `Stopped` and ends the loop, `Stopped` ends it without an event.
  enum class Kind { Failed, Refused, Stopped } kind = Kind::Failed;
  std::string reason;
};

// Each alternative of `Command` needs its own line here; without one the lambda would reach its
// end with nothing to return.
ToServer message_of(const Command& command) {
  return std::visit(
      [](const auto& c) -> ToServer {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Command::Open>) return {ToServer::Open{c.path}};
        if constexpr (std::is_same_v<T, Command::Comment>) return {ToServer::Comment{c.path, c.text}};
        if constexpr (std::is_same_v<T, Command::Uncomment>) return {ToServer::Uncomment{c.id}};
        if constexpr (std::is_same_v<T, Command::History>) return {ToServer::History{c.path}};
        if constexpr (std::is_same_v<T, Command::Restore>) return {ToServer::Restore{c.rev}};
      },
      command.value);
}

// The messages that have already arrived are taken, for up to this long, before the pass they
// call for: a pass reads the whole folder and may save the state file, so one pass per message
// would hold a flood of acknowledgements (the answers to a first sync) to a few a second.
constexpr auto kTaking = std::chrono::milliseconds(100);

// Runs `io` until `done` or the deadline; false when the time ran out first.
bool run_until(asio::io_context& io, const bool& done, Clock::time_point deadline) {
  while (!done) {
    // An io_context that has run out of work stays stopped, and runs no handler until it is
    // restarted.
    if (io.stopped()) io.restart();
    // Zero handlers run can also mean that there was no work, so the clock is asked as well before
    // giving up.
    if (io.run_one_until(deadline) == 0 && Clock::now() >= deadline) return done;
  }
  return true;
}

// One connection over an opened WebSocket.
template <class Ws>
class Connection {
 public:
  Connection(asio::io_context& io, Ws& ws, const std::filesystem::path& root, Commands& commands,
             std::optional<std::string>& open_path, const Events& events, const Timing& timing)
      : io_(io), ws_(ws), folder_(root), root_(root), commands_(commands), open_path_(open_path),
        events_(events), timing_(timing) {}

  // Says hello, then loops until something yields an `End`: wait for a frame or the next tick,
  // take the frame, run the pass it calls for, and otherwise do the tick's checks. One read is
  // outstanding at a time, and its handler merely sets `arrived_`, so messages are handled here
  // and not inside a handler.
  End drive(const std::string& token) {
    if (auto sent = send(text(ToServer{ToServer::Hello{token}})); !sent) return *sent.error;
    last_frame_ = last_ping_ = Clock::now();
    // Pings and pongs never finish a read, yet they are frames from a live server: an idle
    // workspace answers our pings and nothing else, and must not count as silent.
    ws_.control_callback(
        [this](websocket::frame_type, beast::string_view) { last_frame_ = Clock::now(); });
    auto next_tick = Clock::now();
    auto taking_until = Clock::now();
    read();
    while (true) {
      if (io_.stopped()) io_.restart();
      // While a pass is owed, only frames already here are taken before it.
      if (due_) {
        io_.poll();
      } else {
        io_.run_one_until(next_tick);
      }
      if (arrived_) {
        arrived_ = false;
        // The window opens with the message that finds no pass owed, and later ones do not extend
        // it. If that is at 0 ms, frames taken at 40 and 90 ms share its pass, and one taken at
        // 105 ms goes straight on to the pass. A steady stream therefore cannot put the pass off
        // for long.
        if (!due_) taking_until = Clock::now() + kTaking;
        if (auto end = frame()) return *end;
        // Must follow `frame`, because starting the next read clears the buffer that `frame`
        // parses.
        read();
        if (Clock::now() < taking_until) continue;
      }
      if (due_) {
        due_ = false;
        if (auto end = pass()) return *end;
        continue;
      }
      // The wait above returns after a single handler, which may be well before the tick is due.
      if (Clock::now() < next_tick) continue;
      // Counted from now rather than from the missed time, so a slow pass is not followed by a
      // burst of ticks.
      next_tick = Clock::now() + timing_.tick;
      if (auto end = tick()) return *end;
    }
  }

 private:
  struct Sent {
    std::optional<End> error;
    explicit operator bool() const { return !error; }
  };

  void read() {
    buffer_.clear();
    ws_.async_read(buffer_, [this](error_code error, std::size_t) {
      read_error_ = error;
      arrived_ = true;
    });
  }

  // One write at a time, waited for here while reads keep being served. A peer that takes
  // nothing for the silence time is as good as gone.
  template <class Start>
  Sent wait(Start start) {
    // The handler writes to these locals by reference, so this method may not return before the
    // handler has run.
    bool done = false;
    error_code result;
    start([&](error_code error, auto&&...) {
      result = error;
      done = true;
    });
    if (!run_until(io_, done, Clock::now() + timing_.silence)) {
      error_code ignored;
      // Closing the socket makes the stuck operation complete with an error; the unbounded run
      // after it waits for that completion.
      beast::get_lowest_layer(ws_).socket().close(ignored);
      run_until(io_, done, Clock::time_point::max());
      return {End{End::Kind::Failed, "no answer from the server"}};
    }
    if (result) return {End{End::Kind::Failed, result.message()}};
    return {};
  }
  Sent send(const std::string& frame) {
    // The buffer refers to `frame` without copying it. Callers may pass a temporary because `wait`
    // returns after the write has completed.
    return wait([&](auto handler) { ws_.async_write(asio::buffer(frame), handler); });
  }
  Sent ping() { return wait([&](auto handler) { ws_.async_ping({}, handler); }); }

  // Handles the finished read; none means that the connection goes on. A message that cannot be
  // parsed ends the connection, while a binary one is skipped but still counts as a sign of life.
  std::optional<End> frame() {
    last_frame_ = Clock::now();
    if (read_error_ == websocket::error::closed || read_error_ == asio::error::eof) {
      return End{End::Kind::Failed, "the server closed the connection"};
    }
    if (read_error_) return End{End::Kind::Failed, read_error_.message()};
    if (!ws_.got_text()) return std::nullopt;
    auto message = read_to_client(beast::buffers_to_string(buffer_.data()));
    if (!message) return End{End::Kind::Failed, to_string(message.error())};
    if (auto* welcome = std::get_if<ToClient::Welcome>(&message->value)) {
      // The state is read from disk anew at each welcome, as this `Folder` began empty with the
      // connection. Sending `Open` afterwards tells the server again which file is open after a
      // reconnect.
      folder_.welcome(welcome->name, welcome->role, load_state(root_, welcome->workspace));
      events_(Event{Event::Connected{welcome->name, welcome->role}});
      if (auto sent = send(text(ToServer{ToServer::Open{open_path_}})); !sent) return sent.error;
      return std::nullopt;
    }
    if (std::holds_alternative<ToClient::Ready>(message->value)) {
      // Passes start here. Run earlier, a pass would compare against a half-delivered picture and
      // could take files still to come for ones deleted on the server.
      ready_ = due_ = true;
      return std::nullopt;
    }
    if (auto* refused = std::get_if<ToClient::Refused>(&message->value)) {
      return End{End::Kind::Refused, refused->reason};
    }
    folder_.receive(*message, events_);
    if (ready_) due_ = true;
    return std::nullopt;
  }

  std::optional<End> tick() {
    auto [commands, closed] = commands_.take();
    for (const Command& command : commands) {
      // Remembered before sending, so the next welcome repeats it even if this send fails.
      if (auto* open = std::get_if<Command::Open>(&command.value)) open_path_ = open->path;
      if (auto sent = send(text(message_of(command))); !sent) return sent.error;
    }
    // Comes after the sends, so commands queued before the channel was closed still go out.
    if (closed) {
      bool done = false;
      ws_.async_close(websocket::close_code::normal, [&](error_code) { done = true; });
      run_until(io_, done, Clock::now() + timing_.pause);
      return End{End::Kind::Stopped, {}};
    }
    const auto now = Clock::now();
    // With the default times, a link that falls silent right after the start is pinged at about 20
    // and 40 seconds and given up soon after 60.
    if (now - last_frame_ > timing_.silence) return End{End::Kind::Failed, "no answer from the server"};
    if (now - last_ping_ > timing_.ping) {
      last_ping_ = now;
      if (auto sent = ping(); !sent) return sent.error;
    }
    // Local edits are announced by no message; the pass at each tick is what finds them.
    return ready_ ? pass() : std::nullopt;
  }

  // A failed pass does not end the connection: its problem is reported once, and the next tick
  // tries again. A good pass clears the remembered text, so the same problem is reported afresh if
  // it returns later.
  std::optional<End> pass() {
    auto uploads = folder_.run(events_);
    if (!uploads) {
      std::string problem = "sync paused: " + to_string(uploads.error());
      if (problem != folder_.last_problem()) {
        folder_.last_problem() = problem;
        events_(Event{Event::Problem{std::move(problem)}});
      }
      return std::nullopt;
    }
    folder_.last_problem().clear();
    for (const ToServer& upload : *uploads) {
      if (auto sent = send(text(upload)); !sent) return sent.error;
    }
    return std::nullopt;
  }

  asio::io_context& io_;
  Ws& ws_;
  // Lives as long as the connection, so uploads left unanswered when it ends are not remembered as
  // pending by the next one.
  Folder folder_;
  std::filesystem::path root_;
  Commands& commands_;
  // Belongs to `run` and so outlives the connection; the welcome of the next one reads it.
  std::optional<std::string>& open_path_;
  const Events& events_;
  const Timing& timing_;
  beast::flat_buffer buffer_;
  bool arrived_ = false;
  bool ready_ = false;
  bool due_ = false;  // a pass is owed for the messages taken since the last one
  error_code read_error_;
  Clock::time_point last_frame_;
  Clock::time_point last_ping_;
};

// Opens the WebSocket within the connect time: TCP, then TLS when `ws` has it, then the
// opening handshake.
template <class Ws>
std::optional<std::string> open(asio::io_context& io, Ws& ws, const ws::Target& target,
                                const Timing& timing) {
  // One deadline covers all the steps: if resolving takes 4 of the default 15 seconds, 11 are left
  // for the rest.
  const auto deadline = Clock::now() + timing.connect;
  tcp::resolver resolver(io);
  bool done = false;
  error_code result;
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(target.host, target.port,
                         [&](error_code error, tcp::resolver::results_type found) {
                           result = error;
                           endpoints = std::move(found);
                           done = true;
                         });
  if (!run_until(io, done, deadline)) {
    resolver.cancel();
    // The cancelled handler still has to run, because it writes to locals of this function.
    run_until(io, done, Clock::time_point::max());
    return "timed out while connecting";
  }
  if (result) return result.message();
  auto& tcp_stream = beast::get_lowest_layer(ws);
  // From here the stream enforces the deadline itself and completes a late step with an error,
  // which is why `step` can wait without a limit.
  tcp_stream.expires_at(deadline);
  const auto step = [&](auto start) -> std::optional<std::string> {
    done = false;
    start([&](error_code error, auto&&...) {
      result = error;
      done = true;
    });
    run_until(io, done, Clock::time_point::max());
    if (result == beast::error::timeout || (result && Clock::now() >= deadline)) {
      return "timed out while connecting";
    }
    if (result) return result.message();
    return std::nullopt;
  };
  if (auto failed = step([&](auto handler) { tcp_stream.async_connect(endpoints, handler); })) {
    return failed;
  }
  // Must be decided at compile time: the layer below a plain WebSocket has no TLS handle, so this
  // block would not compile for it.
  if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
    auto& tls = ws.next_layer();
    // SNI carries names only; an address literal is checked against the certificate's IPs.
    error_code not_an_address;
    asio::ip::make_address(target.host, not_an_address);
    if (not_an_address) SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str());
    if (auto failed = step([&](auto handler) { tls.async_handshake(ssl::stream_base::client, handler); })) {
      return failed;
    }
  }
  ws.read_message_max(kMaxMessageBytes);
  if (auto failed = step([&](auto handler) { ws.async_handshake(target.authority, target.path, handler); })) {
    return failed;
  }
  // The connect deadline would otherwise still apply and cut off later reads and writes. Beast's
  // idle timeout and its own pings are turned off too, since `tick` judges silence and sends the
  // pings.
  tcp_stream.expires_never();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = timing.pause;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  return std::nullopt;
}

End connected(const std::string& address, const std::string& token,
              const std::filesystem::path& root, Commands& commands,
              std::optional<std::string>& open_path, const Events& events, const Timing& timing) {
  // Declared before the streams so that it is destroyed after them; they use it until their end.
  asio::io_context io;
  const auto targeted = ws::target_of(address);
  if (!targeted) return End{End::Kind::Failed, to_string(targeted.error())};
  const ws::Target& target = *targeted;
  const auto session = [&](auto& ws) -> End {
    if (auto failed = open(io, ws, target, timing)) return End{End::Kind::Failed, *failed};
    Connection connection(io, ws, root, commands, open_path, events, timing);
    return connection.drive(token);
  };
  if (!target.secure) {
    websocket::stream<beast::tcp_stream> ws(io);
    return session(ws);
  }
  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(ssl::verify_peer);
  // Chain verification alone would accept a valid certificate issued for another host; this ties
  // it to the host being called. The verify settings precede the stream because it takes them over
  // from the context when it is created.
  tls.set_verify_callback(ssl::host_name_verification(target.host));
  websocket::stream<ssl::stream<beast::tcp_stream>> ws(io, tls);
  return session(ws);
}

}  // namespace

// Tries the lock once without waiting. Only a busy lock gets the "another live session" text;
// other errors pass through unchanged.
Result<Held> hold(const std::filesystem::path& root) {
  auto lock = fs::Lock::take(root, fs::Lock::Wait::No);
  if (!lock) {
    if (!fs::Lock::busy(lock.error())) return fail(std::move(lock).error());
    return fail(Error::message(fmt::format("another live session is syncing {}", root.string())));
  }
  return Held{root, std::move(*lock)};
}

void run(const std::string& address, const std::string& token, const std::filesystem::path& root,
         Commands& commands, const Events& events, const Timing& timing) {
  auto held = hold(root);
  if (!held) {
    events(Event{Event::Stopped{to_string(held.error())}});
    return;
  }
  run(address, token, std::move(*held), commands, events, timing);
}

void run(const std::string& address, const std::string& token, Held held, Commands& commands,
         const Events& events, const Timing& timing) {
  // `held` is a by-value parameter, so the lock spans every reconnect and pause and is released
  // when this function returns.
  const std::filesystem::path& root = held.root;
  // Held, the folder has no other sync: what temporary files no writer holds are leftovers.
  (void)remove_leftover_temps(root);
  std::optional<std::string> open_path;
  while (true) {
    End end = connected(address, token, root, commands, open_path, events, timing);
    if (end.kind == End::Kind::Refused) {
      events(Event{Event::Stopped{end.reason}});
      return;
    }
    // A channel closed while the connection was being made or lost ends the loop at once,
    // without reporting a connection nobody waits for any more.
    if (end.kind == End::Kind::Stopped || commands.closed()) return;
    events(Event{Event::Offline{end.reason}});
    // The pause is slept in slices of at most 50 ms, so a close is noticed quickly and senders do
    // not stay blocked on a full queue. An `Open` is kept for the next welcome; other commands are
    // dropped with a `Problem` event rather than sent late.
    const auto resume = Clock::now() + timing.pause;
    while (Clock::now() < resume) {
      auto [waiting, closed] = commands.take();
      if (closed) return;
      for (const Command& command : waiting) {
        if (auto* open = std::get_if<Command::Open>(&command.value)) {
          open_path = open->path;
        } else {
          events(Event{Event::Problem{"not connected; try again"}});
        }
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50),
                                                            resume - Clock::now()));
    }
  }
}

}  // namespace kestov::live::client
