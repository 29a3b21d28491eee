// The WebSocket client on Boost.Beast: connecting, the outgoing channel and the session loop.
#include "engine/ws.hpp"

#include <atomic>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "engine/cookies.hpp"
#include "engine/http.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov::ws {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error failure(std::string_view text) { return Error::message(fmt::format("websocket: {}", text)); }

}  // namespace

Result<Target> target_of(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return fail(failure(parsed.error().payload()));
  if (!parsed->host || parsed->host->empty()) return fail(failure("the address has no host"));
  Target target;
  target.secure = parsed->scheme == "wss";
  target.host = parsed->hostname();
  target.port = std::to_string(parsed->port_or_default().value_or(target.secure ? 443 : 80));
  target.authority = *parsed->host;
  if (parsed->port) target.authority += fmt::format(":{}", *parsed->port);
  target.path = parsed->target();
  return target;
}

// --- messages and their texts ---

Result<Outgoing> Outgoing::parse(std::string_view encoding, std::string_view data,
                                 const env::Environment& context) {
  if (encoding == "text") return Outgoing{Text{context.interpolate(data)}};
  if (encoding == "end") return Outgoing{End{}};
  if (encoding != "base64" && encoding != "hex") {
    return fail(failure(fmt::format("unknown encoding {}", encoding)));
  }
  // Only the byte encodings read the text without its white space.
  std::u32string packed;
  for (char32_t c : text::to_code_points(data)) {
    if (!text::is_white_space(c)) packed += c;
  }
  const std::string compact = text::from_code_points(packed);
  if (encoding == "base64") {
    auto bytes = crypto::from_base64(compact);
    if (!bytes) return fail(failure("that is not base64"));
    return Outgoing{Binary{std::move(*bytes)}};
  }
  auto bytes = crypto::from_hex(compact);
  if (!bytes) return fail(failure("hex needs pairs of 0-9 and a-f"));
  return Outgoing{Binary{std::move(*bytes)}};
}

std::string binary(std::string_view bytes) {
  const bool cut = bytes.size() > kShownBinaryBytes;
  return fmt::format("binary, {} bytes (base64): {}{}", bytes.size(),
                     crypto::base64(bytes.substr(0, kShownBinaryBytes)), cut ? "\u2026" : "");
}

std::optional<std::string> describe(const Frame& frame) {
  if (frame.kind == Frame::Kind::Text) return frame.data;
  if (frame.kind == Frame::Kind::Binary) return binary(frame.data);
  return std::nullopt;
}

// --- the outgoing channel ---

// The queue carries an empty optional as its last item once every sender is gone: closing an
// Asio channel would throw away what is still queued, and what was queued must still go out.
struct Receiver::State {
  using Queue = asio::experimental::concurrent_channel<void(error_code, std::optional<Outgoing>)>;
  State(const asio::any_io_executor& executor, std::size_t capacity)
      : queue(executor, capacity) {}
  Queue queue;
  std::atomic<bool> senders_gone{false};
};

struct Sender::Token {
  explicit Token(std::shared_ptr<Receiver::State> state) : state(std::move(state)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  // When the queue is full the marker cannot go in; the flag then tells the receiver that an
  // empty queue means the end.
  ~Token() {
    state->senders_gone = true;
    state->queue.try_send(error_code{}, std::nullopt);
  }
  std::shared_ptr<Receiver::State> state;
};

asio::awaitable<bool> Sender::send(Outgoing message) const {
  auto [error] = co_await token_->state->queue.async_send(error_code{}, std::move(message), kTuple);
  co_return !error;
}

bool Sender::try_send(Outgoing message) const {
  return token_->state->queue.try_send(error_code{}, std::move(message));
}

Receiver::Receiver(Receiver&&) noexcept = default;
Receiver& Receiver::operator=(Receiver&&) noexcept = default;
Receiver::~Receiver() {
  if (!state_) return;
  // Closing alone leaves senders that wait for room waiting for ever; cancelling releases them.
  state_->queue.cancel();
  state_->queue.close();
}

asio::awaitable<std::optional<Outgoing>> next(Receiver& receiver) {
  Receiver::State& state = receiver.state();
  std::optional<Outgoing> got;
  const bool taken = state.queue.try_receive(
      [&](error_code, std::optional<Outgoing> item) { got = std::move(item); });
  if (taken) co_return got;
  // The end marker could not go in when the queue was full; an empty queue now is the end.
  if (state.senders_gone) co_return std::nullopt;
  auto [error, item] = co_await state.queue.async_receive(kTuple);
  if (error) co_return std::nullopt;
  co_return item;
}

Outbox Outbox::make(const asio::any_io_executor& executor, std::size_t capacity) {
  auto state = std::make_shared<Receiver::State>(executor, std::max<std::size_t>(capacity, 1));
  Outbox box{Sender{}, Receiver(state)};
  box.sender.token_ = std::make_shared<Sender::Token>(std::move(state));
  return box;
}

// --- the connection ---

struct Connection::Impl {
  using Plain = websocket::stream<beast::tcp_stream>;
  using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  explicit Impl(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}

  template <class F>
  decltype(auto) visit(F&& f) {
    if (plain) return f(*plain);
    return f(*secure);
  }
  beast::tcp_stream& lowest() {
    return visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); });
  }
  // Closes the socket at once: pending operations end with an error.
  void drop() {
    error_code ignored;
    lowest().socket().close(ignored);
  }

  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<ssl::context> tls;  // outlives `secure`, which points into it
  std::optional<Plain> plain;
  std::optional<Secure> secure;
  beast::flat_buffer buffer;
  std::chrono::milliseconds write_limit = kWriteTimeLimit;
  // The write limit's watch: one timer for all writes, armed when a write starts and none is
  // armed, and armed again for the write under way when it fires early for an earlier one.
  // Arming and cancelling a timer for each write cost two timer updates a message.
  std::optional<asio::steady_timer> watch;
  bool watching = false;
  std::optional<std::chrono::steady_clock::time_point> writing;  // the write under way's end
  bool expired = false;  // the write under way outlasted the limit and the socket was dropped
};

namespace {

// Arms the watch for the write under way. On the stream's strand, as the writes and the
// handler are; the handler holds the connection only weakly, so a connection that ended
// does not wait out the limit.
void arm_watch(const std::shared_ptr<Connection::Impl>& impl) {
  if (!impl->watch) impl->watch.emplace(impl->strand);
  impl->watching = true;
  impl->watch->expires_at(*impl->writing);
  impl->watch->async_wait([weak = std::weak_ptr<Connection::Impl>(impl)](error_code error) {
    auto impl = weak.lock();
    if (!impl) return;
    impl->watching = false;
    if (error || !impl->writing) return;
    if (std::chrono::steady_clock::now() < *impl->writing) return arm_watch(impl);
    impl->expired = true;
    impl->drop();
  });
}

}  // namespace

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() {
  if (impl_) impl_->drop();
}

asio::awaitable<Result<bool>> Connection::send(std::string_view data, bool binary) {
  auto& impl = *impl_;
  // The watch drops the socket, which ends the stuck write with an error.
  impl.writing = std::chrono::steady_clock::now() + impl.write_limit;
  impl.expired = false;
  if (!impl.watching) arm_watch(impl_);
  auto [error, sent] = co_await impl.visit([&](auto& s) {
    s.binary(binary);
    return s.async_write(asio::buffer(data.data(), data.size()), kTuple);
  });
  impl.writing.reset();
  if (impl.expired) {
    co_return fail(failure(fmt::format("the server took no message for {} ms",
                                       impl.write_limit.count())));
  }
  // Beast aborts a write once the stream has failed or closed, which a concurrent read that
  // saw the end does, even when the whole frame was already written to the socket.
  if (error == asio::error::operation_aborted) co_return !data.empty() && sent == data.size();
  if (error) co_return fail(Error::message(error.message()));
  co_return true;
}

void Connection::write_limit(std::chrono::milliseconds limit) { impl_->write_limit = limit; }

std::function<void()> Connection::breaker() const {
  std::weak_ptr<Impl> weak = impl_;
  return [weak] {
    if (auto impl = weak.lock()) asio::post(impl->strand, [impl] { impl->drop(); });
  };
}

asio::awaitable<Frame> Connection::read() {
  auto& impl = *impl_;
  auto [error, size] = co_await impl.visit([&](auto& s) { return s.async_read(impl.buffer, kTuple); });
  Frame frame;
  if (!error) {
    const bool text = impl.visit([](auto& s) { return s.got_text(); });
    frame.kind = text ? Frame::Kind::Text : Frame::Kind::Binary;
    frame.data = beast::buffers_to_string(impl.buffer.data());
    impl.buffer.consume(impl.buffer.size());
    co_return frame;
  }
  impl.buffer.consume(impl.buffer.size());
  if (error == websocket::error::closed) {
    const websocket::close_reason reason = impl.visit([](auto& s) { return s.reason(); });
    frame.kind = Frame::Kind::Close;
    // Beast reads a close frame without payload as the code "none".
    if (reason.code != websocket::close_code::none) {
      frame.code = static_cast<std::uint16_t>(reason.code);
      frame.reason = std::string(reason.reason.data(), reason.reason.size());
    }
    co_return frame;
  }
  if (error == asio::error::eof || error == ssl::error::stream_truncated ||
      error == beast::http::error::end_of_stream) {
    co_return Frame{Frame::Kind::Ended, {}, {}, {}};
  }
  frame.kind = Frame::Kind::Failed;
  frame.data = error == websocket::error::message_too_big
                   ? fmt::format("a message was larger than {} bytes", kMaxMessageBytes)
                   : error.message();
  co_return frame;
}

asio::awaitable<void> Connection::close() {
  auto& impl = *impl_;
  co_await impl.visit([&](auto& s) { return s.async_close(websocket::close_code::none, kTuple); });
}

// --- connecting ---

namespace {

// An HTTP token: the characters RFC 9110 allows in a field name.
bool is_token(std::string_view name) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kSpecials.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_field_value(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

// The address with an "apikey" auth's pair in its query when the auth asks for that.
Result<std::string> with_query_key(std::string address, const model::Request& request,
                                   const env::Environment& context) {
  if (!request.auth) return address;
  const auto* key = std::get_if<model::auth::ApiKey>(&*request.auth);
  if (key == nullptr || !key->in_query) return address;
  auto parsed = url::parse(address);
  if (!parsed) return fail(failure(parsed.error().payload()));
  url::append_query(*parsed, context.interpolate(key->key), context.interpolate(key->value));
  return parsed->href();
}

// The jar's Cookie header for the request's own address read as http(s), if any.
std::optional<std::string> jar_cookies(const model::Request& request,
                                       const env::Environment& context) {
  if (!context.cookies) return std::nullopt;
  std::string address = context.interpolate(text::trim(request.url));
  if (const auto ws = address.find("ws"); ws != std::string::npos) address.replace(ws, 2, "http");
  auto parsed = url::parse(address);
  if (!parsed) return std::nullopt;
  return context.cookies->cookies(*parsed);
}

// An SSL context that trusts the system's roots and checks the peer's certificate and name.
Result<std::unique_ptr<ssl::context>> tls_context(const std::string& host) {
  try {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();
    context->set_verify_mode(ssl::verify_peer);
    context->set_verify_callback(ssl::host_name_verification(host));
    return context;
  } catch (const boost::system::system_error& error) {
    return fail(failure(error.code().message()));
  }
}

bool is_ip_literal(const std::string& host) {
  error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// TCP, TLS and the opening handshake on `impl`; every step shares one deadline.
asio::awaitable<error_code> open(Connection::Impl& impl, const Target& target, Fields fields,
                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  tcp::resolver resolver(impl.strand);
  asio::steady_timer timer(impl.strand, deadline);
  auto resolved = co_await (resolver.async_resolve(target.host, target.port, kTuple) ||
                            timer.async_wait(asio::use_awaitable));
  if (resolved.index() == 1) co_return beast::error::timeout;
  auto [resolve_error, endpoints] = std::get<0>(std::move(resolved));
  if (resolve_error) co_return resolve_error;
  impl.lowest().expires_at(deadline);
  auto [connect_error, endpoint] = co_await impl.lowest().async_connect(endpoints, kTuple);
  if (connect_error) {
    if (std::chrono::steady_clock::now() >= deadline) co_return beast::error::timeout;
    co_return connect_error;
  }
  if (impl.secure) {
    auto& tls = impl.secure->next_layer();
    // SNI carries names only; an address literal is checked against the certificate's IPs.
    if (!is_ip_literal(target.host) &&
        !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
      co_return error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    }
    auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (tls_error) {
      if (std::chrono::steady_clock::now() >= deadline) co_return beast::error::timeout;
      co_return tls_error;
    }
  }
  auto [handshake_error] = co_await impl.visit([&](auto& s) {
    s.set_option(websocket::stream_base::decorator([fields = std::move(fields)](websocket::request_type& request) {
      request.erase(beast::http::field::user_agent);
      for (const auto& [name, value] : fields) request.insert(name, value);
    }));
    s.read_message_max(kMaxMessageBytes);
    return s.async_handshake(target.authority, target.path, kTuple);
  });
  if (handshake_error) {
    // The deadline cancels whichever step is under way; a step cut by it may report the
    // cancellation rather than the time-out, so the clock decides what the user is told.
    if (std::chrono::steady_clock::now() >= deadline) co_return beast::error::timeout;
    co_return handshake_error;
  }
  // From here the websocket's own limits rule, as Beast asks when it runs over a tcp_stream.
  impl.lowest().expires_never();
  impl.visit([](auto& s) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kCloseTimeLimit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    s.set_option(limits);
  });
  co_return error_code{};
}

}  // namespace

asio::awaitable<Result<Connection>> connect(const model::Request& request,
                                            const env::Environment& context,
                                            std::chrono::milliseconds limit) {
  std::string address = context.interpolate(request.address());
  if (!address.starts_with("ws://") && !address.starts_with("wss://")) {
    co_return fail(failure("the address must start with ws:// or wss://"));
  }
  auto keyed = with_query_key(std::move(address), request, context);
  if (!keyed) co_return fail(std::move(keyed).error());
  auto target = target_of(*keyed);
  if (!target) co_return fail(std::move(target).error());
  auto headers = co_await http::header_list(request, context);
  if (!headers) co_return fail(std::move(headers).error());
  Fields fields;
  bool has_cookie = false;
  for (auto& [name, value] : *headers) {
    if (!is_token(name)) co_return fail(failure("invalid HTTP header name"));
    if (!is_field_value(value)) co_return fail(failure("failed to parse header value"));
    has_cookie = has_cookie || text::equals_ignore_ascii_case(name, "cookie");
    fields.emplace_back(std::move(name), std::move(value));
  }
  if (!has_cookie) {
    if (auto cookie = jar_cookies(request, context)) fields.emplace_back("cookie", *cookie);
  }

  auto impl = std::make_shared<Connection::Impl>(co_await asio::this_coro::executor);
  if (target->secure) {
    auto tls = tls_context(target->host);
    if (!tls) co_return fail(std::move(tls).error());
    impl->tls = std::move(*tls);
    impl->secure.emplace(impl->strand, *impl->tls);
  } else {
    impl->plain.emplace(impl->strand);
  }
  const error_code error = co_await open(*impl, *target, std::move(fields), limit);
  if (error == beast::error::timeout) {
    impl->drop();
    co_return fail(failure("timed out while connecting"));
  }
  if (error) {
    impl->drop();
    co_return fail(failure(error.message()));
  }
  co_return Connection(std::move(impl));
}

// --- the session loop ---

namespace {

using Incoming = asio::experimental::concurrent_channel<void(error_code, Frame)>;

// Reads whole messages into `incoming` until the connection ends. It holds only one message
// ahead of the loop, so a flooding server is slowed by TCP, not buffered here.
asio::awaitable<void> read_all(Connection& connection, std::shared_ptr<Incoming> incoming) {
  for (;;) {
    Frame frame = co_await connection.read();
    const bool last = frame.kind != Frame::Kind::Text && frame.kind != Frame::Kind::Binary;
    auto [error] = co_await incoming->async_send(error_code{}, std::move(frame), kTuple);
    if (error || last) co_return;
  }
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The next arrival when one is ready now, looking at the two sources in `outgoing_first` order.
std::optional<Arrival> ready(Receiver::State& out, Incoming& in, bool outgoing_first) {
  std::optional<Arrival> got;
  const auto take_out = [&] {
    return out.queue.try_receive([&](error_code error, std::optional<Outgoing> item) {
      if (error || !item) {
        got = ChannelClosed{};
      } else {
        got = std::move(*item);
      }
    });
  };
  const auto take_in = [&] {
    return in.try_receive([&](error_code, Frame frame) { got = std::move(frame); });
  };
  if (outgoing_first ? (take_out() || take_in()) : (take_in() || take_out())) return got;
  if (out.senders_gone) return Arrival{ChannelClosed{}};
  return std::nullopt;
}

asio::awaitable<void> loop(Connection connection, std::shared_ptr<Connection::Impl> impl,
                           Receiver outgoing, std::string opening, OnEvent on_event, Step step) {
  // Cancellation is checked by hand after every wait, so no event follows it; a throw would
  // only make the same exit noisier.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto wire = std::make_shared<Connection>(std::move(connection));
  auto incoming = std::make_shared<Incoming>(co_await asio::this_coro::executor, 1);
  // The reader shares the connection, so it stays valid until the reader sees the socket close.
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](std::shared_ptr<Connection> keep, std::shared_ptr<Incoming> in) -> asio::awaitable<void> {
        co_await read_all(*keep, std::move(in));
      }(wire, incoming),
      asio::detached);
  // However the loop ends, the socket closes (which ends the reader) and the queue refuses.
  struct Teardown {
    Connection::Impl& impl;
    Incoming& in;
    ~Teardown() {
      in.cancel();  // releases the reader if it waits for room; close alone would not
      in.close();
      impl.drop();
    }
  } teardown{*impl, *incoming};
  Receiver::State& out = outgoing.state();

  on_event(Event::make(kOpen, opening));
  std::minstd_rand coin(std::random_device{}());
  std::optional<Arrival> held;  // taken on an earlier pass while another arrival was handled
  while (!co_await cancelled()) {
    std::optional<Arrival> arrival = std::exchange(held, std::nullopt);
    if (!arrival) arrival = ready(out, *incoming, coin() & 1);
    if (!arrival) {
      auto [order, out_error, item, in_error, frame] =
          co_await asio::experimental::make_parallel_group(out.queue.async_receive(asio::deferred),
                                                           incoming->async_receive(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (co_await cancelled()) break;
      // Both may have completed before the other was cancelled: keep the second for later.
      std::optional<Arrival> from_out;
      if (!out_error) from_out = item ? Arrival{std::move(*item)} : Arrival{ChannelClosed{}};
      std::optional<Arrival> from_in;
      if (!in_error) from_in = Arrival{std::move(frame)};
      if (order[0] == 0) {
        arrival = std::move(from_out);
        held = std::move(from_in);
      } else {
        arrival = std::move(from_in);
        held = std::move(from_out);
      }
      if (!arrival) continue;
    }
    Verdict verdict = co_await step(*wire, std::move(*arrival));
    if (co_await cancelled()) break;
    if (verdict.event) on_event(std::move(*verdict.event));
    if (!verdict.go_on) break;
  }
}

}  // namespace

asio::awaitable<void> drive(Connection connection, Receiver outgoing, std::string_view opening,
                            OnEvent on_event, Step step) {
  std::shared_ptr<Connection::Impl> impl = connection.impl_;
  // Reading and sending overlap, so everything that touches the stream runs on its strand.
  auto strand = impl->strand;
  // A cancellation of the caller reaches the loop through a signal that every queued emit
  // shares. Left to co_spawn, the emit queued on the strand points into the awaiting
  // operation, which is freed when the loop ends on its own meanwhile.
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_slot caller = (co_await asio::this_coro::cancellation_state).slot();
  if (caller.is_connected()) {
    caller.assign([signal, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  co_await asio::co_spawn(strand,
                          loop(std::move(connection), std::move(impl), std::move(outgoing),
                               std::string(opening), std::move(on_event), std::move(step)),
                          asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

asio::awaitable<void> session(Connection connection, Receiver outgoing, OnEvent on_event) {
  Step step = [](Connection& wire, Arrival arrival) -> asio::awaitable<Verdict> {
    if (auto* message = std::get_if<Outgoing>(&arrival)) {
      if (std::holds_alternative<Outgoing::End>(message->value)) co_return Verdict{};
      const auto* text = std::get_if<Outgoing::Text>(&message->value);
      const std::string& data =
          text ? text->text : std::get<Outgoing::Binary>(message->value).bytes;
      auto sent = co_await wire.send(data, text == nullptr);
      if (!sent) co_return Verdict{Event::make(kError, sent.error().payload()), false};
      if (!*sent) co_return Verdict{};  // the reading side's report of the end comes next
      co_return Verdict{Event::make(kOut, text ? data : binary(data)), true};
    }
    if (std::holds_alternative<ChannelClosed>(arrival)) {
      co_await wire.close();
      co_return Verdict{Event::make(kClosed, "Disconnected"), false};
    }
    const Frame& frame = std::get<Frame>(arrival);
    switch (frame.kind) {
      case Frame::Kind::Text:
      case Frame::Kind::Binary:
        co_return Verdict{Event::make(kIn, *describe(frame)), true};
      case Frame::Kind::Close:
        if (!frame.code) co_return Verdict{Event::make(kClosed, "Closed by the server"), false};
        co_return Verdict{
            Event::make(kClosed, fmt::format("Closed by the server: {} {}", *frame.code, frame.reason)),
            false};
      case Frame::Kind::Ended:
        co_return Verdict{Event::make(kClosed, "Connection ended"), false};
      case Frame::Kind::Failed:
        break;
    }
    co_return Verdict{Event::make(kError, frame.data), false};
  };
  co_await drive(std::move(connection), std::move(outgoing), "Connected", std::move(on_event),
                 std::move(step));
}

}  // namespace kestov::ws
