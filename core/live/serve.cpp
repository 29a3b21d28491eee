#include "live/serve.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/compose.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "live/files.hpp"

namespace kestov::live::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Beast's read and write buffers; larger messages go through in several pieces.
constexpr std::size_t kBufferBytes = 131'072;
// A connection sends the messages queued for it in batches of about this many bytes.
constexpr std::size_t kBatchBytes = 262'144;
// How often a member waiting to join (see Limits::bursts) tries again.
constexpr std::chrono::milliseconds kJoinRetry{50};
// The text of the message that ends a join burst.
constexpr std::string_view kReady = R"({"type":"ready"})";

// The socket under the WebSocket stream. What is written to it is gathered and sent in one
// write of the socket for all that came meanwhile, so the many messages of a join burst go out
// in few system calls. The connection adds its own messages' frames here whole (`frame`) and
// Beast writes its own (the handshake's answer, pongs, the close) through `async_write_some`;
// every piece is appended whole, so frames never interleave. A write of Beast's completes once
// its bytes are on the socket: Beast reads the next frame only after its pong went out, so a
// peer that sends pings and reads nothing waits at its own socket instead of piling pongs up
// here. Large payloads are sent from where they lie: whoever adds them keeps them alive until
// `drained` reports.
//
// A send first writes what the socket takes at once, without waiting: a member who reads
// keeps room in its socket, so most sends are one system call and nothing more, and only the
// rest, if any, goes through an asynchronous write.
class Gathered {
 public:
  using next_layer_type = beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit Gathered(tcp::socket socket) : next_(std::move(socket)) {
    error_code ignored;
    next_.socket().non_blocking(true, ignored);
  }
  // What a send under way keeps alive: the connection this socket belongs to.
  void owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& pieces) {
          std::size_t bytes = 0;
          if (!failed_) {
            for (const asio::const_buffer piece : beast::buffers_range_ref(pieces)) {
              copy(piece);
              bytes += piece.size();
            }
            send();
          }
          // Drained calls are copied; Beast's handlers are not.
          auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
          drained([waiting, bytes](error_code error) {
            (*waiting)(error, error ? 0 : bytes);
          });
        },
        token, buffers);
  }

  // A text message of the server's own: one unmasked frame; `payload` must outlive the send.
  void frame(std::string_view payload) {
    unsigned char head[10] = {0x81};
    std::size_t size = 2;
    const std::uint64_t length = payload.size();
    if (length < 126) {
      head[1] = static_cast<unsigned char>(length);
    } else if (length < 65536) {
      head[1] = 126;
      head[2] = static_cast<unsigned char>(length >> 8);
      head[3] = static_cast<unsigned char>(length);
      size = 4;
    } else {
      head[1] = 127;
      for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
      size = 10;
    }
    copy(asio::buffer(head, size));
    if (payload.size() < kCopied) {
      copy(asio::buffer(payload));
    } else {
      pending_.push_back(Piece{{}, payload});
    }
    pending_bytes_ += payload.size();
  }

  // Sends what was added, unless a send is under way (it takes the rest when done): what the
  // socket takes now at once, the rest asynchronously.
  void send() {
    if (busy_ || pending_.empty() || failed_) return;
    auto owner = owner_.lock();
    if (!owner) return;
    if (write_now()) return;
    start(std::move(owner), std::make_shared<Waiters>());
  }

  // Whether bytes are still on their way to the socket.
  bool busy() const { return busy_ || !pending_.empty(); }
  // Whether a send failed: nothing more goes out.
  bool failed() const { return bool(failed_); }
  std::size_t pending_bytes() const { return pending_bytes_; }

  // `call` runs once everything added so far is sent, or sending failed; soon when idle. The
  // calls waiting belong to the send under way, so they go with it should it never end.
  void drained(std::function<void(error_code)> call) {
    auto waiters = waiting_.lock();
    if (!busy() || failed_ || !waiters) {
      asio::post(get_executor(), [call = std::move(call), error = failed_] { call(error); });
      return;
    }
    waiters->push_back(std::move(call));
  }

 private:
  // Pieces smaller than this are copied, and neighbouring copies merged into one buffer.
  static constexpr std::size_t kCopied = 512;
  struct Piece {
    std::string copy;
    std::string_view view;  // not copied: kept alive by whoever added it
  };

  using Waiters = std::vector<std::function<void(error_code)>>;

  void start(std::shared_ptr<void> owner, std::shared_ptr<Waiters> waiters) {
    busy_ = true;
    waiting_ = waiters;
    flight_.swap(pending_);
    pending_bytes_ = 0;
    buffers_.clear();
    for (const Piece& piece : flight_) {
      buffers_.push_back(piece.view.empty() ? asio::buffer(piece.copy) : asio::buffer(piece.view));
    }
    asio::async_write(next_, buffers_,
                      [this, owner = std::move(owner), waiters](error_code error, std::size_t) {
                        busy_ = false;
                        flight_.clear();
                        if (error) failed_ = error;
                        if (!failed_ && !pending_.empty()) return start(owner, waiters);
                        waiting_.reset();
                        Waiters calls = std::move(*waiters);
                        for (auto& call : calls) call(failed_);
                      });
  }

  // Writes what the socket takes without waiting; true when that was everything (or the
  // socket failed). What was written leaves `pending_`.
  bool write_now() {
    pending_bytes_ = 0;
    buffers_.clear();
    for (const Piece& piece : pending_) {
      buffers_.push_back(piece.view.empty() ? asio::buffer(piece.copy) : asio::buffer(piece.view));
    }
    error_code error;
    std::size_t written = next_.socket().write_some(buffers_, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      error = {};
      written = 0;
    }
    if (error) {
      failed_ = error;
      pending_.clear();
      return true;
    }
    while (!pending_.empty()) {
      Piece& front = pending_.front();
      const std::size_t size = front.view.empty() ? front.copy.size() : front.view.size();
      if (written < size) {
        if (front.view.empty()) {
          front.copy.erase(0, written);
        } else {
          front.view.remove_prefix(written);
        }
        break;
      }
      written -= size;
      pending_.pop_front();
    }
    return pending_.empty();
  }

  void copy(asio::const_buffer bytes) {
    if (pending_.empty() || !pending_.back().view.empty() ||
        (bytes.size() >= kCopied && !pending_.back().copy.empty())) {
      pending_.push_back(Piece{});
    }
    pending_.back().copy.append(static_cast<const char*>(bytes.data()), bytes.size());
  }

  next_layer_type next_;
  std::weak_ptr<void> owner_;
  std::deque<Piece> pending_;  // added since the send under way began
  std::deque<Piece> flight_;   // being sent
  std::vector<asio::const_buffer> buffers_;
  std::size_t pending_bytes_ = 0;
  std::weak_ptr<Waiters> waiting_;  // the calls waiting for the send under way
  error_code failed_;
  bool busy_ = false;
};

// The close handshake ends with the socket's teardown once the close frame is sent.
struct Teardown {
  Gathered& stream;
  beast::role_type role;
  int step = 0;
  template <class Self>
  void operator()(Self& self, error_code error = {}) {
    switch (step++) {
      case 0:
        stream.drained([self = std::make_shared<Self>(std::move(self))](error_code sent) {
          (*self)(sent);
        });
        return;
      case 1: {
        using websocket::async_teardown;
        return async_teardown(role, stream.next_layer(), std::move(self));
      }
      default:
        return self.complete(error);
    }
  }
};

template <class Handler>
void async_teardown(beast::role_type role, Gathered& stream, Handler&& handler) {
  return asio::async_compose<Handler, void(error_code)>(Teardown{stream, role}, handler, stream);
}

class Connection;

// One thread's share of the connections, on an io_context of its own: a connection's handlers
// never wait for another thread's locks, and the connections the hub wakes with one message
// for all (a put's `file` to every member) are handed to the thread together, in one post,
// instead of one post each.
class Lane {
 public:
  // From any thread: the connection sends what its queue now holds. Connections that the
  // end of the context itself ends still wake others meanwhile, so the context is the first
  // member to go.
  void wake(std::weak_ptr<Connection> connection) {
    {
      std::lock_guard guard(lock_);
      woken_.push_back(std::move(connection));
      if (posted_) return;
      posted_ = true;
    }
    asio::post(context, [this] { drain(); });
  }

 private:
  void drain();

  std::mutex lock_;
  std::vector<std::weak_ptr<Connection>> woken_;
  std::vector<std::weak_ptr<Connection>> draining_;  // kept, so its room is reused
  bool posted_ = false;

 public:
  asio::io_context context{1};
};

// What the accept loop and every connection share: the limits and the slot counts.
struct Slots {
  explicit Slots(Limits l) : limits(l) {}
  std::mutex lock;
  Limits limits;
  std::size_t members = 0;
  std::map<std::string, std::size_t, std::less<>> of_member;  // logged in, by member name
  std::deque<std::pair<Connection*, std::weak_ptr<Connection>>> pending;  // oldest first
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `socket` belongs to `lane`'s context, where everything of the connection runs; the lane
  // outlives the connection.
  Connection(tcp::socket socket, Lane& lane, Workspace workspace, std::shared_ptr<Slots> slots)
      : ws_(std::move(socket)), timer_(ws_.get_executor()), paced_(ws_.get_executor()),
        lane_(&lane), workspace_(std::move(workspace)),
        slots_(std::move(slots)), limits_(slots_->limits) {}

  ~Connection() {
    std::lock_guard lock(slots_->lock);
    if (member_) {
      --slots_->members;
      if (auto found = slots_->of_member.find(name_); found != slots_->of_member.end() &&
                                                      --found->second == 0) {
        slots_->of_member.erase(found);
      }
    }
    std::erase_if(slots_->pending, [this](const auto& entry) { return entry.first == this; });
  }

  void start() {
    ws_.next_layer().owner(weak_from_this());
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->handshake(); });
  }

  // Called by the accept loop for the oldest anonymous connection when a new one needs its
  // slot; the slot is already counted free.
  void evict() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->drop(); });
  }

  // The hub queued something while the queue was empty, or dropped the member.
  void woken() {
    if (!session_) return;
    if (session_->queue().dropped()) return end();
    pump();
  }

 private:
  void handshake() {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = limits_.handshake;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.read_message_max(limits_.max_message);
    ws_.write_buffer_bytes(kBufferBytes);
    ws_.auto_fragment(false);
    ws_.async_accept([self = shared_from_this()](error_code error) {
      if (error) return self->drop();
      self->await_login();
    });
  }

  void await_login() {
    timer_.expires_after(limits_.login);
    timer_.async_wait([self = shared_from_this()](error_code error) {
      if (!error && !self->session_) self->drop();
    });
    ws_.async_read(buffer_, [self = shared_from_this()](error_code error, std::size_t) {
      self->timer_.cancel();
      if (error) return self->drop();
      self->login();
    });
  }

  void login() {
    const std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (!ws_.got_text() && !text::is_valid_utf8(text)) return drop();
    auto message = read_to_server(text);
    if (!message) return drop();
    auto* hello = std::get_if<ToServer::Hello>(&message->value);
    if (!hello) return drop();
    auto list = members(workspace_.folder());
    if (!list) return drop();
    const std::string digest = live::digest(hello->token);
    const Member* member = nullptr;
    // Every digest is compared whole, so the time taken tells nothing about near misses.
    for (const Member& candidate : *list) {
      const bool same = candidate.token.size() == digest.size() &&
                        CRYPTO_memcmp(candidate.token.data(), digest.data(), digest.size()) == 0;
      if (same && member == nullptr) member = &candidate;
    }
    if (member == nullptr) return refuse("the token is not accepted");
    if (!take_member_slot(member->name)) return drop();
    role_ = member->role;
    enter();
  }

  // Joins, or waits while the bursts that members hold take their bytes (see Limits::bursts).
  void enter() {
    auto session = workspace_.join_within(name_, role_, limits_.bursts);
    if (!session) {
      timer_.expires_after(kJoinRetry);
      timer_.async_wait([self = shared_from_this()](error_code error) {
        if (!error && !self->ending_) self->enter();
      });
      return;
    }
    session_.emplace(std::move(*session));
    if (session_->refused()) {
      auto text = session_->queue().pop();
      session_.reset();
      if (text) return refuse_with(*text);
      return drop();
    }
    session_->queue().on_ready([weak = weak_from_this(), lane = lane_] { lane->wake(weak); });
    bursting_ = true;
    taken_ = std::chrono::steady_clock::now();
    pump();
    read();
    check(std::chrono::milliseconds(0));
  }

  bool take_member_slot(const std::string& name) {
    std::lock_guard lock(slots_->lock);
    std::erase_if(slots_->pending, [this](const auto& entry) { return entry.first == this; });
    if (slots_->members >= limits_.members) return false;
    std::size_t& mine = slots_->of_member[name];
    if (mine >= limits_.per_member) {
      if (mine == 0) slots_->of_member.erase(name);
      return false;
    }
    ++mine;
    ++slots_->members;
    member_ = true;
    name_ = name;
    return true;
  }

  void refuse(std::string_view reason) {
    refuse_with(
        share(write(ToClient{ToClient::Refused{std::string(reason)}})));
  }

  // Sends the one refusal, then closes without a closing handshake.
  void refuse_with(Outbox::Text text) {
    sent_.push_back(std::move(text));
    ws_.next_layer().frame(sent_.back()->bytes());
    ws_.next_layer().send();
    ws_.next_layer().drained([self = shared_from_this()](error_code) { self->drop(); });
  }

  // Sends what the queue holds, as many messages as fit in one batch, in one write; the next
  // batch waits until this one is on its way, so a member who reads slowly fills its queue.
  void pump() {
    if (!session_ || ending_ || pumping_) return;
    Gathered& out = ws_.next_layer();
    for (;;) {
      if (out.busy()) {
        // Bytes of Beast's own (the handshake's answer, a pong), or a batch the socket did
        // not take at once, are still going out.
        pumping_ = true;
        out.drained([self = shared_from_this()](error_code error) {
          self->pumping_ = false;
          self->sent_.clear();
          if (error) return self->end();
          self->pump();
        });
        return;
      }
      sent_.clear();
      if (out.failed()) return end();
      while (out.pending_bytes() < kBatchBytes) {
        auto text = session_->queue().pop();
        if (!text) break;
        sent_.push_back(std::move(*text));
        out.frame(sent_.back()->bytes());
        if (bursting_ && sent_.back()->bytes() == kReady) bursting_ = false;
      }
      if (!sent_.empty()) taken_ = std::chrono::steady_clock::now();
      if (sent_.empty()) {
        if (session_->queue().ended()) end();
        return;
      }
      out.send();
    }
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code error, std::size_t) {
      if (error || self->ending_) return self->end();
      // A binary frame is no message of ours; pings were answered by the read itself.
      if (!self->ws_.got_text()) return self->end();
      const std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (!self->session_ || !self->session_->receive(text)) return self->end();
      self->pace();
      // A member whose waiting messages fill their room has its next frame read only once
      // some were taken: its flood backs up in its own socket, and the others' go on.
      if (self->session_->full()) {
        self->stalled_ = true;
        return;
      }
      self->read();
    });
  }

  // Takes the session's waiting messages when the pace allows them: the timer is set for the
  // first that is due, whenever that comes sooner than the time it was set for.
  void pace() {
    const auto due = session_->due();
    if (!due || (paced_for_ && *paced_for_ <= *due)) return;
    paced_for_ = *due;
    paced_.expires_at(*due);
    paced_.async_wait([self = shared_from_this()](error_code error) {
      if (error || self->ending_ || !self->session_) return;
      self->paced_for_.reset();
      self->session_->release();
      self->pace();
      if (self->stalled_ && !self->session_->full()) {
        self->stalled_ = false;
        self->read();
      }
    });
  }

  void check(std::chrono::milliseconds after) {
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this()](error_code error) {
      if (error || self->ending_) return;
      if (!self->still_member()) return self->end();
      if (self->bursting_ &&
          std::chrono::steady_clock::now() - self->taken_ > self->limits_.stalled) {
        return self->end();
      }
      self->check(self->limits_.check);
    });
  }

  bool still_member() const {
    if (!session_ || !session_->alive()) return false;
    auto list = members(workspace_.folder());
    if (!list) return false;
    return std::any_of(list->begin(), list->end(), [this](const Member& m) {
      return m.name == name_ && m.role == role_;
    });
  }

  // The member's connection is over: the hub forgets it and nothing more is taken from its
  // queue; the frames already on their way go out whole, then the closing frame. A peer that
  // takes none of it within the handshake time is cut off.
  void end() {
    if (ending_) return;
    ending_ = true;
    paced_.cancel();
    session_.reset();
    timer_.expires_after(limits_.handshake);
    timer_.async_wait([self = shared_from_this()](error_code error) {
      if (!error) self->drop();
    });
    ws_.next_layer().drained([self = shared_from_this()](error_code error) {
      if (error || self->dropped_) return self->drop();
      self->ws_.async_close(websocket::close_code::normal,
                            [self](error_code) { self->drop(); });
    });
  }

  void drop() {
    if (dropped_) return;
    ending_ = true;
    dropped_ = true;
    timer_.cancel();
    paced_.cancel();
    session_.reset();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  websocket::stream<Gathered> ws_;
  asio::steady_timer timer_;
  asio::steady_timer paced_;  // the next waiting message of a member ahead of its pace
  std::optional<Session::Clock::time_point> paced_for_;  // when `paced_` is set to go off
  bool stalled_ = false;  // no read under way until the waiting messages leave room
  Lane* lane_;
  beast::flat_buffer buffer_;
  Workspace workspace_;
  std::shared_ptr<Slots> slots_;
  Limits limits_;
  std::optional<Session> session_;
  std::string name_;
  Role role_ = Role::Viewer;
  std::vector<Outbox::Text> sent_;  // the texts of the batch being sent
  bool pumping_ = false;            // a batch, or bytes before it, on the way: pump once sent
  bool ending_ = false;
  bool dropped_ = false;  // the socket is closed
  bool member_ = false;
  bool bursting_ = false;  // the join burst is not all taken from the queue yet
  std::chrono::steady_clock::time_point taken_;  // when a text last left the queue
};

void Lane::drain() {
  {
    std::lock_guard guard(lock_);
    draining_.swap(woken_);
    posted_ = false;
  }
  for (const std::weak_ptr<Connection>& weak : draining_) {
    if (auto connection = weak.lock()) connection->woken();
  }
  draining_.clear();
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

struct Listener::Impl {
  // The first lane also accepts; `serve` adds the others. Connections take them in turn.
  std::vector<std::unique_ptr<Lane>> lanes = first_lane();
  tcp::acceptor acceptor{lanes.front()->context};
  std::size_t next_lane = 0;
  tcp::endpoint bound;
  std::shared_ptr<Slots> slots;
  std::optional<Workspace> workspace;
  std::mutex lock;
  std::optional<Error> ended;

  void accept() {
    Lane& lane = *lanes[next_lane++ % lanes.size()];
    acceptor.async_accept(lane.context, [this, &lane](error_code error, tcp::socket socket) {
      if (error) return finish(Error::io(std::error_code(error.value(), std::system_category())));
      admit(std::move(socket), lane);
      accept();
    });
  }

  static std::vector<std::unique_ptr<Lane>> first_lane() {
    std::vector<std::unique_ptr<Lane>> out;
    out.push_back(std::make_unique<Lane>());
    return out;
  }

  void admit(tcp::socket socket, Lane& lane) {
    std::shared_ptr<Connection> evicted;
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard guard(slots->lock);
      if (slots->members >= slots->limits.members) {
        error_code ignored;
        socket.close(ignored);
        return;
      }
      while (slots->pending.size() >= slots->limits.pending && !slots->pending.empty()) {
        evicted = slots->pending.front().second.lock();
        slots->pending.pop_front();
        if (evicted) break;
      }
      connection = std::make_shared<Connection>(std::move(socket), lane, *workspace, slots);
      slots->pending.emplace_back(connection.get(), connection);
    }
    if (evicted) evicted->evict();
    connection->start();
  }

  void finish(Error error) {
    {
      std::lock_guard guard(lock);
      if (!ended) ended = std::move(error);
    }
    for (const auto& lane : lanes) lane->context.stop();
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

Result<Listener> Listener::bind(const std::string& host, std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  tcp::resolver resolver(impl->lanes.front()->context);
  error_code error;
  const auto results = resolver.resolve(host, std::to_string(port), error);
  if (error) return fail(Error::message(error.message()));
  if (results.empty()) return fail(Error::message("could not resolve to any address"));
  for (const auto& entry : results) {
    tcp::acceptor acceptor(impl->lanes.front()->context);
    error = {};
    acceptor.open(entry.endpoint().protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(entry.endpoint(), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) continue;
    impl->bound = acceptor.local_endpoint(error);
    if (error) return fail(Error::message(error.message()));
    impl->acceptor = std::move(acceptor);
    return Listener(std::move(impl));
  }
  return fail(Error::message(error.message()));
}

std::string Listener::address() const { return endpoint_text(impl_->bound); }
std::uint16_t Listener::port() const { return impl_->bound.port(); }
bool Listener::loopback() const { return impl_->bound.address().is_loopback(); }

Error Listener::serve(Workspace workspace, Limits limits, unsigned threads) {
  impl_->slots = std::make_shared<Slots>(limits);
  impl_->workspace.emplace(std::move(workspace));
  while (impl_->lanes.size() < std::max(threads, 1u)) {
    impl_->lanes.push_back(std::make_unique<Lane>());
  }
  impl_->accept();
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < impl_->lanes.size(); ++i) {
    pool.emplace_back([lane = impl_->lanes[i].get()] {
      // A lane without connections has nothing to wait for, yet serves the next one.
      auto idle = asio::make_work_guard(lane->context);
      lane->context.run();
    });
  }
  impl_->lanes.front()->context.run();
  for (std::thread& thread : pool) thread.join();
  std::lock_guard guard(impl_->lock);
  return impl_->ended ? *impl_->ended
                      : Error::io(std::make_error_code(std::errc::operation_canceled));
}

void Listener::stop() {
  asio::post(impl_->lanes.front()->context, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
}

}  // namespace kestov::live::server
