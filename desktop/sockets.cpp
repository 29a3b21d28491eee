#include "desktop/sockets.hpp"

// g++ 12 reports a mismatched operator delete for Asio coroutine frames awaited through ||;
// the frames use Asio's own matching allocator, so the warning is a false positive here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.hpp"
#include "desktop/context.hpp"
#include "desktop/records.hpp"
#include "desktop/state.hpp"
#include "engine/grpc.hpp"
#include "engine/grpc_session.hpp"
#include "engine/oauth.hpp"
#include "engine/protocols.hpp"
#include "engine/sse.hpp"
#include "engine/subscribe.hpp"
#include "model/request.hpp"

namespace kestov::desktop {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct Outgoing::Stop {
  explicit Stop(const asio::any_io_executor& executor) : signal(executor, 1) {}
  // Raised at most once in effect: the first item wakes the task, later ones find no room.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
};

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::atomic<std::uint64_t> last_serial{0};

struct WebSocket { ws::Connection connection; };
struct Subscription { ws::Connection connection; };
// What ws_connect hands to the session's task.
using SocketStream = std::variant<WebSocket, Subscription, sse::Stream, grpc::Interactive>;

// Every kind of session but a gRPC call ends with its "closed" or "error" event; a gRPC call
// says itself which of its events is the last.
bool ends_session(const ws::Event& event) {
  return event.kind == ws::kClosed || event.kind == ws::kError;
}

// Runs the stream's session; each event goes to `report` with whether it is the last one.
asio::awaitable<void> run(SocketStream stream, ws::Receiver outgoing,
                          std::function<void(ws::Event, bool)> report) {
  ws::OnEvent forward = [&report](ws::Event event) {
    const bool last = ends_session(event);
    report(std::move(event), last);
  };
  if (auto* socket = std::get_if<WebSocket>(&stream)) {
    co_await ws::session(std::move(socket->connection), std::move(outgoing), forward);
  } else if (auto* subscription = std::get_if<Subscription>(&stream)) {
    co_await subscribe::session(std::move(subscription->connection), std::move(outgoing), forward);
  } else if (auto* call = std::get_if<grpc::Interactive>(&stream)) {
    co_await grpc::session(std::move(*call), std::move(outgoing), report);
  } else {
    co_await sse::session(std::move(std::get<sse::Stream>(stream)), std::move(outgoing), forward);
  }
}

// Ends at once whatever a session that could not close in order still waits for: a WebSocket
// write the server never takes does not heed cancelling, so its socket is dropped.
std::function<void()> breaker_of(const SocketStream& stream) {
  if (const auto* socket = std::get_if<WebSocket>(&stream)) return socket->connection.breaker();
  if (const auto* subscription = std::get_if<Subscription>(&stream)) {
    return subscription->connection.breaker();
  }
  return [] {};
}

// Done once the registry let go of the session and the grace for an orderly close is over.
// `dropping` is set before the connection is dropped: what the session reports after that
// (a read or write our own drop ended) is no failure of the server's.
asio::awaitable<void> stopped(std::shared_ptr<Outgoing::Stop> stop, std::function<void()> drop,
                              std::atomic<bool>& dropping) {
  co_await stop->signal.async_receive(kTuple);
  asio::steady_timer grace(co_await asio::this_coro::executor, kCloseGrace);
  co_await grace.async_wait(kTuple);
  dropping.store(true);
  drop();
}

void forget(Sockets& sockets, const std::string& id, std::uint64_t serial) {
  std::shared_ptr<Outgoing> removed;  // dropped outside the lock
  std::lock_guard guard(sockets.lock);
  auto entry = sockets.sessions.find(id);
  // A later ws_connect may have put its own session under the same id: that one stays.
  if (entry == sockets.sessions.end() || entry->second->serial() != serial) return;
  removed = std::move(entry->second);
  sockets.sessions.erase(entry);
}

asio::awaitable<void> socket_task(Context& context, std::string id, SocketStream stream,
                                  ws::Receiver outgoing, std::shared_ptr<Outgoing::Stop> stop,
                                  std::uint64_t serial) {
  bool ended = false;
  std::atomic<bool> dropping{false};
  auto report = [&context, &id, &ended, &dropping](ws::Event event, bool last) {
    // The session may see its connection end before it is cancelled: that end is the close.
    if (ended || dropping.load()) return;
    ended = last;
    emit_ws(context.host, id, event.kind, event.text, last);
  };
  const bool call = std::holds_alternative<grpc::Interactive>(stream);
  auto drop = breaker_of(stream);
  co_await (run(std::move(stream), std::move(outgoing), report) ||
            stopped(stop, std::move(drop), dropping));
  // Cancelled after the grace: the session could not close in order (a write the server
  // never takes), so its end is told here.
  if (!ended) emit_ws(context.host, id, ws::kClosed, call ? "Cancelled" : "Disconnected", true);
  forget(context.state.sockets, id, serial);
}

// Which session the request opens, by its kind. The kinds without a session of their own are
// tried as a WebSocket, whose address check refuses what is no ws:// or wss:// address.
asio::awaitable<Result<SocketStream>> open(const model::Request& request,
                                           const env::Environment& environment) {
  switch (protocols::of(request).kind) {
    case protocols::Kind::Grpc: {
      auto call = co_await grpc::open(request, environment);
      if (!call) co_return fail(std::move(call).error());
      co_return SocketStream(std::move(*call));
    }
    case protocols::Kind::Subscription: {
      auto connection = co_await subscribe::connect(request, environment);
      if (!connection) co_return fail(std::move(connection).error());
      co_return SocketStream(Subscription{std::move(*connection)});
    }
    case protocols::Kind::EventStream: {
      auto stream = co_await sse::open(request, environment);
      if (!stream) co_return fail(std::move(stream).error());
      co_return SocketStream(std::move(*stream));
    }
    case protocols::Kind::Mcp:
    case protocols::Kind::WebSocket:
    case protocols::Kind::Http:
      break;
  }
  auto connection = co_await ws::connect(request, environment);
  if (!connection) co_return fail(std::move(connection).error());
  co_return SocketStream(WebSocket{std::move(*connection)});
}

// `open` spawned on another context: what comes back from there needs an empty value.
asio::awaitable<std::optional<Result<SocketStream>>> open_there(
    const model::Request& request, const env::Environment& environment) {
  co_return co_await open(request, environment);
}

}  // namespace

Outgoing::Outgoing(ws::Sender sender, env::Environment environment, std::shared_ptr<Stop> stop,
                   asio::any_io_executor waits)
    : sender_(std::move(sender)),
      environment_(std::move(environment)),
      stop_(std::move(stop)),
      waits_(std::move(waits)),
      serial_(++last_serial) {}

Outgoing::~Outgoing() {
  sender_ = ws::Sender();  // the channel closes first, so an orderly close can begin
  this->stop();
}

void Outgoing::stop() const { stop_->signal.try_send(boost::system::error_code{}); }

std::string ws_payload(std::string_view id, std::string_view kind, std::string_view text,
                       bool last) {
  return json::dump(records::ws_event(id, kind, text, last));
}

void emit_ws(Host& host, std::string_view id, std::string_view kind, std::string_view text,
             bool last) {
  host.emit("ws", ws_payload(id, kind, text, last));
}

namespace sockets {

asio::awaitable<Result<Json>> ws_connect(Context& context, Args args) {
  auto given = args.read(arg::text("id"), saved_context);
  if (!given) co_return fail(std::move(given).error());
  auto& [id, request] = *given;
  auto folder_jar = jar(context, request.send.dir);
  if (!folder_jar) co_return fail(std::move(folder_jar).error());
  auto ready = co_await filled_with_token(context, std::move(request));
  if (!ready) co_return fail(std::move(ready).error());
  env::Environment& environment = ready->environment;
  environment.cookies = std::move(*folder_jar);
  // Opened where the session runs: its socket belongs to the context that opened it.
  asio::io_context& lane = context.lane ? *context.lane : context.runtime;
  auto opened = co_await asio::co_spawn(lane, open_there(ready->request, environment),
                                        asio::use_awaitable);
  Result<SocketStream>& stream = *opened;
  if (!stream) co_return fail(std::move(stream).error());

  const auto executor = lane.get_executor();
  auto box = ws::Outbox::make(executor, kOutgoingRoom);
  auto stop = std::make_shared<Outgoing::Stop>(executor);
  // The sends that wait for room run on the runtime: the lane is kept for the session itself.
  auto entry = std::make_shared<Outgoing>(std::move(box.sender), std::move(environment), stop,
                                          asio::make_strand(context.runtime));
  const std::uint64_t serial = entry->serial();
  std::shared_ptr<Outgoing> replaced;  // dropped outside the lock: it wakes the old session
  {
    std::lock_guard guard(context.state.sockets.lock);
    auto& slot = context.state.sockets.sessions[id];
    replaced = std::exchange(slot, std::move(entry));
  }
  if (replaced) replaced->stop();
  replaced.reset();
  // On a strand of its own: the race of the session against its stop cancels one side from
  // the other's completion, which must not run beside the cancelled side on another thread.
  asio::co_spawn(asio::make_strand(lane),
                 socket_task(context, id, std::move(*stream), std::move(box.receiver),
                             std::move(stop), serial),
                 asio::detached);
  co_return Json(nullptr);
}

namespace {

// A ws_send's message as it goes out, and the sender of its session.
struct Send {
  ws::Sender sender;
  ws::Outgoing message;
  asio::any_io_executor waits;  // the session's (Outgoing::waits)
};

Result<Send> to_send(Context& context, const std::string& id, std::string_view message,
                     std::string_view encoding) {
  std::shared_ptr<Outgoing> entry;
  {
    std::lock_guard guard(context.state.sockets.lock);
    auto found = context.state.sockets.sessions.find(id);
    if (found != context.state.sockets.sessions.end()) entry = found->second;
  }
  if (!entry) return fail(Error::message("not connected"));
  auto outgoing = ws::Outgoing::parse(encoding, message, entry->environment());
  if (!outgoing) return fail(std::move(outgoing).error());
  // Only the sender is held while waiting for room, so a ws_close meanwhile still wakes the
  // session's task through the entry it drops.
  return Send{entry->sender(), std::move(*outgoing), entry->waits()};
}

// A ws_send's id, message and encoding.
Result<std::tuple<std::string, std::string, std::string>> send_given(Args& args) {
  return args.read(arg::text("id"), arg::text("message"), arg::text("encoding"));
}

}  // namespace

FirstTried ws_send_now(Context& context, Args& args) {
  auto given = send_given(args);
  if (!given) return {fail(std::move(given).error()), std::nullopt};
  const auto& [id, message, encoding] = *given;
  auto send = to_send(context, id, message, encoding);
  if (!send) return {fail(std::move(send).error()), std::nullopt};
  Sockets& sockets = context.state.sockets;
  bool behind = false;
  {
    std::lock_guard guard(sockets.lock);
    behind = sockets.waiting.contains(id);
  }
  // Only tasks this thread started end a wait, so the count cannot rise meanwhile.
  if (!behind && send->sender.try_send(std::move(send->message))) {
    return {Json(nullptr), std::nullopt};
  }
  std::lock_guard guard(sockets.lock);
  ++sockets.waiting[id];
  return {std::nullopt, std::move(send->waits)};
}

asio::awaitable<Result<Json>> ws_send(Context& context, Args args) {
  auto given = send_given(args);
  if (!given) co_return fail(std::move(given).error());
  const auto& [id, message, encoding] = *given;
  // The first try counted this call among its session's waiting ones; however it ends, it
  // leaves the count.
  struct Counted {
    Sockets& sockets;
    const std::string& id;
    ~Counted() {
      std::lock_guard guard(sockets.lock);
      auto found = sockets.waiting.find(id);
      if (found != sockets.waiting.end() && --found->second == 0) sockets.waiting.erase(found);
    }
  } counted{context.state.sockets, id};
  auto send = to_send(context, id, message, encoding);
  if (!send) co_return fail(std::move(send).error());
  if (!co_await send->sender.send(std::move(send->message))) {
    co_return fail(Error::message("not connected"));
  }
  co_return Json(nullptr);
}

Result<Json> ws_close(Context& context, Args& args) {
  auto id = args.text("id");
  if (!id) return fail(std::move(id).error());
  // Dropped outside the lock: closing the channel may wake the session's task.
  std::shared_ptr<Outgoing> closed;
  {
    std::lock_guard guard(context.state.sockets.lock);
    auto entry = context.state.sockets.sessions.find(*id);
    if (entry != context.state.sockets.sessions.end()) {
      closed = std::move(entry->second);
      context.state.sockets.sessions.erase(entry);
    }
  }
  // A ws_send waiting for room keeps the channel open; the session is woken all the same.
  if (closed) closed->stop();
  return Json(nullptr);
}

}  // namespace sockets
}  // namespace kestov::desktop
