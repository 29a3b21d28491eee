#pragma once
// The HTTP engine's own pieces, shared by transport.cpp (the libcurl multi handles and the
// contexts that drive them), http_transfer.cpp (one hop's easy handle and the callbacks that
// fill its transfer) and http_exchange.cpp (the redirect loop), and included by nothing else:
// it pulls in libcurl and Asio's reactor, which every other file is spared.
//
// Every transfer runs on a libcurl multi handle driven by the reactor of the context that
// awaits it (libcurl's socket and timer callbacks become Asio waits there), so any number of
// requests are in flight without a thread each, and no request crosses to a thread of the
// transport's own. libcurl is not thread-safe on one multi handle: a lock per handle orders
// every call into it. The process shares one handle; a context served by one thread may keep
// one of its own, so its sends never wait on another thread's.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/pieces.hpp"
#include "base/url.hpp"
#include "engine/http.hpp"

namespace kestov::http::detail {

using Clock = std::chrono::steady_clock;

class Binding;
class Commons;
class Transport;

// An easy handle between transfers. A handle whose last transfer was a plain one (see
// `Transfer::plain`) keeps the options every transfer sets alike, and the header list it sent
// with the lines it was made of, so a user sending the same request again sets only what
// changes and builds no list; any other handle is reset to libcurl's defaults.
struct Handle {
  CURL* easy = nullptr;
  bool plain = false;
  curl_slist* header_list = nullptr;
  std::vector<std::string> header_lines{};
};

// What a transfer yields. Every field is touched under the transport's lock while the
// transfer is in the multi handle, and by the awaiting coroutine alone once it has resumed.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::vector<std::string> header_lines;  // what header_list was made of
  // Only options every transfer sets (a GET with no body, proxy, client certificate or TLS
  // exception, its content decoded): its handle can serve the next transfer without a reset.
  bool plain = false;
  std::string url;
  std::optional<std::string> body;
  curl_blob identity{};
  std::array<char, CURL_ERROR_SIZE> error{};

  Transport* transport = nullptr;  // the multi handle it runs on; null once that one is gone
  Binding* binding = nullptr;      // the awaiting coroutine's context
  bool running = false;            // in the multi handle
  std::size_t slot = 0;            // its place in the transport's list of running transfers
  bool cancelled = false;
  CURLcode code = CURLE_OK;
  long os_errno = 0;
  bool head_done = false;   // the final (non-1xx) response head has arrived
  bool too_large = false;
  bool decoding = false;    // libcurl decodes the final head's content coding
  bool follow_redirects = false;
  std::uint64_t max_body = kMaxBodyBytes;
  std::uint64_t max_decoded = kMaxDecodedBytes;
  long status = 0;
  std::vector<std::string> lines;  // header lines of the current response head
  Headers received;                // the final head, parsed once it is complete
  pieces::Pieces data;             // the body, when no consumer takes it
  std::uint64_t size = 0;          // body bytes received
  std::shared_ptr<const Consumer> consumer;
  bool feeding = false;            // this hop's body goes to the consumer
  bool stopped = false;            // the consumer had read enough
  std::optional<Error> refused;    // the consumer's failure
  std::function<void()> done;      // called once, under the transport's lock

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();
};

// One socket libcurl watches, registered with the reactor of one context. Dropping it leaves
// the socket open: libcurl owns it.
struct Watcher {
  explicit Watcher(asio::posix::stream_descriptor descriptor, Binding* owner, std::uint64_t id)
      : descriptor(std::move(descriptor)), binding(owner), generation(id) {}
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() {
    if (descriptor.is_open()) (void)descriptor.release();
  }

  asio::posix::stream_descriptor descriptor;
  Binding* binding;
  std::uint64_t generation;  // tells a late wait of an earlier watcher on the same number
  int wanted = 0;            // CURL_POLL_IN and CURL_POLL_OUT bits
  bool reading = false;      // a wait is in flight
  bool writing = false;
  bool dirty = false;        // in the transport's list of watchers to look at
  bool fresh = false;        // its next wait needs no look first (see `Transport::watch`)
};

// The transport's part in one execution context: its executor, for the socket waits and the
// timer libcurl asks for, and the end of the context, when everything registered there goes.
class Binding : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Binding(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  ~Binding() override;

  // The executor of the first transfer seen here; every executor of a context reaches the
  // same reactor.
  void adopt(const asio::any_io_executor& executor) {
    if (!executor_) {
      executor_.emplace(asio::prefer(executor, asio::execution::outstanding_work.untracked));
    }
  }
  const asio::any_io_executor& executor() const { return *executor_; }
  bool dead() const { return dead_; }

  // The multi handle of this context's sends: its own when it keeps one, else the process's.
  Transport& transport();
  void keep_own();

  std::optional<asio::steady_timer> timer;
  std::uint64_t timer_generation = 0;
  std::optional<Clock::time_point> armed;  // when the timer's wait ends

 private:
  void shutdown() override;

  std::optional<asio::any_io_executor> executor_;
  bool dead_ = false;
  // Set before the context's first send; read by the threads that serve it.
  std::unique_ptr<Transport> own_;
  friend class Transport;
};

// One multi handle, driven by the reactors of the contexts whose coroutines send: libcurl
// says which sockets and which time it waits for, those waits run on the awaiting context,
// and whichever of its threads sees one ready drives libcurl under the lock. Nothing runs on a
// thread of its own, and a send made from a context served by one thread never leaves it.
// Connections stay in the multi handle between sends, so sends made one after another on the
// process's handle reuse them whatever context they come from.
class Transport {
 public:
  // The process's handle; made once Commons is, so it goes first at exit.
  static Transport& process();

  // `one_thread`: only the one thread of one context drives it (a context's own handle).
  explicit Transport(Commons& commons, bool one_thread = false);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  ~Transport();

  // The share handle every easy handle on it joins.
  CURLSH* share();

  // An easy handle one a finished transfer left, when there is one: making a fresh handle is
  // a large zeroed allocation every request would pay again. A plain one keeps the options
  // all transfers share; any other has libcurl's defaults. Neither keeps a connection
  // (connections belong to the multi handle).
  Handle easy_handle();

  // Takes back the handle of a transfer that is no longer in the multi handle. A plain one
  // is left as it is but for what points into the transfer; resetting a handle costs about
  // as much as the options it clears, and libcurl sets up every transfer on a handle afresh.
  void recycle(Transfer& t);

  static void discard(Handle& handle);

  void start(Transfer& t, const asio::any_io_executor& executor);

  // Ends a transfer that is still running; a late request after its end is ignored.
  void cancel(Transfer& t);

  // A transfer whose coroutine is gone while it still ran (its context ended).
  void forget(Transfer& t);

  // The end of the one context whose own handle this is: its transfers leave the handle, and
  // their coroutines, which can never be resumed now, go with the handlers that hold them.
  void end(Binding& binding);

  curl_closesocket_callback closer() { return &Transport::on_close; }
  curl_opensocket_callback opener() { return &Transport::on_open; }

  // Everything registered with a context that is ending goes; libcurl keeps its connections,
  // and the next send from another context watches them there.
  void drop(Binding& binding);

 private:
  static Transfer* transfer_of(CURL* easy);

  // The connection sockets libcurl opens and closes through us, so a watcher lives as long
  // as its socket; other sockets (a resolver's) are watched only while libcurl asks.
  static curl_socket_t on_open(void* self, curlsocktype, curl_sockaddr* address);

  static int on_close(void* self, curl_socket_t fd);

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void*);

  static int on_timer(CURLM*, long ms, void* self);

  void watch(CURL* easy, curl_socket_t fd, int what);

  void mark(Watcher& watcher);

  void remove(Transfer& t);

  // The coroutine may destroy the transfer as soon as it is resumed, so the callback is
  // moved out of it first.
  void finish(Transfer& t);

  void act(curl_socket_t fd, int mask);

  // After any call into libcurl: timeouts due now, finished transfers, then the waits
  // libcurl asked for. A wait is only started on a socket that is not ready already: the
  // reactor reports readiness edges, and one that came while nothing waited is not repeated.
  void settle();

  void wait(Watcher& w, asio::posix::stream_descriptor::wait_type type);

  // Nothing is sent: no wait may keep a context running. The coroutine a finished transfer
  // resumes often sends again at once (a load test's user, sequential sends), so the waits and
  // the timer stay until the driving context has run what is queued on it, and go then only
  // if no transfer was started meanwhile: the next transfer on a kept connection finds its read
  // wait in place instead of cancelling it and starting another.
  void idle_soon();
  // Every wait and the timer go; kept connections are watched again when a transfer uses them.
  void idle();

  // The one libcurl timer, on the context that last drove libcurl (or any context with a
  // transfer). A timer that ends earlier than libcurl asks is checked and started again, so a
  // later time never needs a cancellation.
  void arm_timer();

  // Enough for the sends of a load test's users to find a handle most of the time.
  static constexpr std::size_t kMaxIdleHandles = 256;
  // Connections kept for later sends: enough for the most users a load test has.
  static constexpr long kKeptConnections = 256;
  // Turns of libcurl in one go for sockets found ready before waiting on them.
  static constexpr int kMaxRounds = 16;

  Commons& commons_;
  const bool one_thread_;
  CURLM* multi_ = nullptr;
  std::mutex idle_mutex_;
  std::vector<Handle> idle_;

  // Under mutex_: libcurl's multi handle and everything below.
  std::mutex mutex_;
  std::unordered_map<curl_socket_t, std::unique_ptr<Watcher>> watchers_;
  std::unordered_set<curl_socket_t> owned_;
  std::vector<curl_socket_t> dirty_;
  std::vector<curl_socket_t> looking_;                // settle's copy of dirty_
  std::vector<std::pair<curl_socket_t, int>> ready_;  // settle's sockets found ready
  std::uint64_t generation_ = 0;
  std::vector<Transfer*> running_;
  Binding* current_ = nullptr;  // the context now driving libcurl
  Binding* timer_binding_ = nullptr;
  Binding* idle_check_ = nullptr;  // the context a look at going idle is posted to
  std::optional<Clock::time_point> deadline_;
  bool timeout_now_ = false;
  bool timer_changed_ = false;
  bool timer_action_ = false;  // libcurl runs its timers now
};

// The binding of the context `executor` belongs to.
Binding& binding_of(const asio::any_io_executor& executor);

// One request of an exchange: the first, or one redirect further.
struct Hop {
  const Client& client;
  const url::Url& url;
  const std::string& method;
  const std::optional<std::string>& body;
  const Headers& headers;
  std::optional<std::chrono::milliseconds> remaining;
};

// What an exchange checks before it sends anything (address, scheme, header names and values,
// a hand-written Content-Length against the body), and what comes of it.
struct Ready {
  std::optional<url::Url> url;  // the address parsed, when the builder had not done it
  bool drop_framing = false;    // a matching Content-Length or a Transfer-Encoding to leave out
};
[[nodiscard]] Result<Ready> ready(const BuiltRequest& prepared);
void drop(Headers& headers, std::initializer_list<std::string_view> names);

// The header lines libcurl is given for one hop, in order, but the jar's Cookie line.
std::vector<std::string> custom_lines(const Client& client, const Headers& headers,
                                      bool has_body);

// A transfer of one hop on `transport`, its easy handle set up and not yet started.
std::unique_ptr<Transfer> make_transfer(const Hop& hop, Transport& transport);
// What a transfer that ended with an error (or was cancelled, or overran its body cap) says.
Failure failure_of(const Transfer& t);
bool redirect_status(long status);
// The first value of `name` (lower case) in parsed headers.
std::optional<std::string> first(const Headers& headers, std::string_view name);

}  // namespace kestov::http::detail
