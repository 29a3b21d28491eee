// One HTTP exchange on the process's libcurl transport, with our own redirect loop so
// the cookie jar is asked on every hop and credentials never leave their origin.
//
// Every transfer runs on a libcurl multi handle driven by the reactor of the context that
// awaits it (libcurl's socket and timer callbacks become Asio waits there), so any number of
// requests are in flight without a thread each, and no request crosses to a thread of the
// transport's own. libcurl is not thread-safe on one multi handle: a lock per handle orders
// every call into it. The process shares one handle; a context served by one thread may keep
// one of its own, so its sends never wait on another thread's.
#include "engine/http.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/pieces.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "engine/cookies.hpp"
#include "engine/network.hpp"
#include "engine/transport.hpp"

namespace kestov::http {
namespace {

using Clock = std::chrono::steady_clock;

class Binding;
class Transport;

// An easy handle between transfers. A handle whose last transfer was a plain one (see
// `Transfer::plain`) keeps the options every transfer sets alike, and the header list it sent
// with the lines it was made of, so a user sending the same request again sets only what
// changes and builds no list; any other handle is reset to libcurl's defaults.
struct Handle {
  CURL* easy = nullptr;
  bool plain = false;
  curl_slist* header_list = nullptr;
  std::vector<std::string> header_lines;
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
  bool follow_redirects = false;
  std::uint64_t max_body = kMaxBodyBytes;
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

// What every multi handle shares: libcurl's global state, and the DNS answers and TLS sessions
// a second send to a host resumes whatever handle it runs on.
class Commons {
 public:
  static Commons& instance() {
    static Commons commons;
    return commons;
  }
  CURLSH* share() { return share_; }

 private:
  Commons() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Commons::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Commons::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  }
  // After every transport: the process's is made after this and so goes before it.
  ~Commons() { curl_share_cleanup(share_); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Commons*>(self)->locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Commons*>(self)->locks_[data].unlock();
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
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
  static Transport& process() {
    static Transport transport(Commons::instance());
    return transport;
  }

  // `one_thread`: only the one thread of one context drives it (a context's own handle).
  explicit Transport(Commons& commons, bool one_thread = false)
      : commons_(commons), one_thread_(one_thread) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transport::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transport::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // libcurl's own bound is four per transfer in the handle at the moment a connection is
    // given back, so a burst that drains would close most of the connections it opened.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKeptConnections);
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  ~Transport() {
    std::lock_guard lock(mutex_);
    // The contexts are gone by now and took their watchers; closing the kept connections
    // only closes sockets.
    watchers_.clear();
    curl_multi_cleanup(multi_);
    for (Handle& handle : idle_) discard(handle);
  }

  CURLSH* share() { return commons_.share(); }

  // An easy handle one a finished transfer left, when there is one: making a fresh handle is
  // a large zeroed allocation every request would pay again. A plain one keeps the options
  // all transfers share; any other has libcurl's defaults. Neither keeps a connection
  // (connections belong to the multi handle).
  Handle easy_handle() {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        Handle handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    return Handle{curl_easy_init()};
  }

  // Takes back the handle of a transfer that is no longer in the multi handle. A plain one
  // is left as it is but for what points into the transfer; resetting a handle costs about
  // as much as the options it clears, and libcurl sets up every transfer on a handle afresh.
  void recycle(Transfer& t) {
    Handle handle{std::exchange(t.easy, nullptr), t.plain};
    if (handle.plain) {
      curl_easy_setopt(handle.easy, CURLOPT_PRIVATE, nullptr);
      curl_easy_setopt(handle.easy, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(handle.easy, CURLOPT_HEADERDATA, nullptr);
      curl_easy_setopt(handle.easy, CURLOPT_WRITEDATA, nullptr);
      handle.header_list = std::exchange(t.header_list, nullptr);
      handle.header_lines = std::move(t.header_lines);
    } else {
      curl_easy_reset(handle.easy);
    }
    {
      std::lock_guard lock(idle_mutex_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(std::move(handle));
        return;
      }
    }
    discard(handle);
  }

  static void discard(Handle& handle) {
    curl_easy_cleanup(handle.easy);
    if (handle.header_list) curl_slist_free_all(handle.header_list);
  }

  void start(Transfer& t, const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    t.binding->adopt(executor);
    current_ = t.binding;
    if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
      t.code = CURLE_FAILED_INIT;
      finish(t);
      return;
    }
    t.running = true;
    t.slot = running_.size();
    running_.push_back(&t);
    settle();
  }

  // Ends a transfer that is still running; a late request after its end is ignored.
  void cancel(Transfer& t) {
    std::lock_guard lock(mutex_);
    if (!t.running) return;
    current_ = t.binding;
    remove(t);
    t.code = CURLE_ABORTED_BY_CALLBACK;
    t.cancelled = true;
    finish(t);
    settle();
  }

  // A transfer whose coroutine is gone while it still ran (its context ended).
  void forget(Transfer& t) {
    std::lock_guard lock(mutex_);
    if (!t.running) return;
    current_ = nullptr;
    remove(t);
    settle();
  }

  // The end of the one context whose own handle this is: its transfers leave the handle, and
  // their coroutines, which can never be resumed now, go with the handlers that hold them.
  void end(Binding& binding) {
    std::vector<std::function<void()>> orphans;
    {
      std::lock_guard lock(mutex_);
      binding.dead_ = true;
      while (!running_.empty()) {
        Transfer& t = *running_.back();
        remove(t);
        t.transport = nullptr;
        orphans.push_back(std::move(t.done));
      }
      watchers_.clear();
      dirty_.clear();
      binding.timer.reset();
      binding.armed.reset();
      current_ = timer_binding_ = nullptr;
    }
    orphans.clear();  // a coroutine's end frees its easy handle: the lock is not held
  }

  curl_closesocket_callback closer() { return &Transport::on_close; }
  curl_opensocket_callback opener() { return &Transport::on_open; }

  // Everything registered with a context that is ending goes; libcurl keeps its connections,
  // and the next send from another context watches them there.
  void drop(Binding& binding) {
    std::lock_guard lock(mutex_);
    binding.dead_ = true;
    std::erase_if(watchers_, [&](const auto& w) { return w.second->binding == &binding; });
    std::erase_if(dirty_, [&](curl_socket_t fd) { return !watchers_.contains(fd); });
    const bool had_timer = timer_binding_ == &binding;
    binding.timer.reset();
    binding.armed.reset();
    if (current_ == &binding) current_ = nullptr;
    if (had_timer) {
      timer_binding_ = nullptr;
      arm_timer();
    }
  }

 private:
  static Transfer* transfer_of(CURL* easy) {
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
    return t;
  }

  // The connection sockets libcurl opens and closes through us, so a watcher lives as long
  // as its socket; other sockets (a resolver's) are watched only while libcurl asks.
  static curl_socket_t on_open(void* self, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t fd =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<Transport*>(self)->owned_.insert(fd);
    return fd;
  }

  static int on_close(void* self, curl_socket_t fd) {
    auto* transport = static_cast<Transport*>(self);
    transport->watchers_.erase(fd);
    transport->owned_.erase(fd);
    return ::close(fd);
  }

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Transport*>(self)->watch(easy, fd, what);
    return 0;
  }

  static int on_timer(CURLM*, long ms, void* self) {
    auto* transport = static_cast<Transport*>(self);
    if (ms < 0) {
      transport->deadline_.reset();
    } else if (ms == 0) {
      transport->deadline_.reset();
      transport->timeout_now_ = true;
    } else {
      transport->deadline_ = Clock::now() + std::chrono::milliseconds(ms);
    }
    transport->timer_changed_ = true;
    return 0;
  }

  void watch(CURL* easy, curl_socket_t fd, int what) {
    auto found = watchers_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (found == watchers_.end()) return;
      if (!owned_.contains(fd)) {
        watchers_.erase(found);  // libcurl may close it without telling
        return;
      }
      found->second->wanted = 0;
      mark(*found->second);
      return;
    }
    Transfer* t = transfer_of(easy);
    Binding* binding = t ? t->binding : current_;
    if (binding == nullptr || binding->dead()) return;
    if (found != watchers_.end() && found->second->binding != binding) {
      watchers_.erase(found);  // a kept connection now used from another context
      found = watchers_.end();
    }
    const bool made = found == watchers_.end();
    if (made) {
      asio::posix::stream_descriptor descriptor(binding->executor());
      boost::system::error_code failed;
      descriptor.assign(fd, failed);
      if (failed) return;  // libcurl's own time limit ends the transfer
      found = watchers_
                  .emplace(fd, std::make_unique<Watcher>(std::move(descriptor), binding,
                                                         ++generation_))
                  .first;
    }
    Watcher& w = *found->second;
    // On a context served by one thread the reactor runs only between our calls. A socket
    // libcurl takes up again while it runs its timers has just been looked at by libcurl
    // itself (a kept connection before reuse, a transfer's socket before reading it), and a
    // new one is registered just now: its next readiness is still to be reported, so its wait
    // needs no look first.
    w.fresh = one_thread_ && timer_action_ && (made || w.wanted == 0) && !w.reading &&
              !w.writing;
    w.wanted = what;
    mark(w);
  }

  void mark(Watcher& watcher) {
    if (watcher.dirty) return;
    watcher.dirty = true;
    dirty_.push_back(static_cast<curl_socket_t>(watcher.descriptor.native_handle()));
  }

  void remove(Transfer& t) {
    curl_multi_remove_handle(multi_, t.easy);
    t.running = false;
    running_.back()->slot = t.slot;
    running_[t.slot] = running_.back();
    running_.pop_back();
  }

  // The coroutine may destroy the transfer as soon as it is resumed, so the callback is
  // moved out of it first.
  void finish(Transfer& t) {
    auto done = std::move(t.done);
    if (done) done();
  }

  void act(curl_socket_t fd, int mask) {
    int active = 0;
    timer_action_ = fd == CURL_SOCKET_TIMEOUT;
    curl_multi_socket_action(multi_, fd, mask, &active);
    timer_action_ = false;
  }

  // After any call into libcurl: timeouts due now, finished transfers, then the waits
  // libcurl asked for. A wait is only started on a socket that is not ready already: the
  // reactor reports readiness edges, and one that came while nothing waited is not repeated.
  void settle() {
    for (int round = 0;; ++round) {
      while (timeout_now_) {
        timeout_now_ = false;
        act(CURL_SOCKET_TIMEOUT, 0);
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* t = transfer_of(message->easy_handle);
        t->code = message->data.result;
        curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &t->os_errno);
        remove(*t);
        finish(*t);
      }
      if (dirty_.empty() && !timeout_now_) break;
      if (round == kMaxRounds) {
        // A socket that stays ready (a large upload) gets its next turn through the reactor,
        // so the other transfers are not held up.
        if (current_ != nullptr && !current_->dead()) {
          asio::post(current_->executor(), [this, binding = current_] {
            std::lock_guard lock(mutex_);
            if (binding->dead()) return;
            current_ = binding;
            settle();
          });
        }
        break;
      }
      // The two lists keep their room from one call to the next: settling runs several times
      // per transfer, and each would otherwise allocate them again.
      looking_.clear();
      looking_.swap(dirty_);
      ready_.clear();
      for (curl_socket_t fd : looking_) {
        auto found = watchers_.find(fd);
        if (found == watchers_.end()) continue;
        Watcher& w = *found->second;
        w.dirty = false;
        if (w.wanted == 0) {
          // A read wait stays for the connection's next transfer, which saves registering it
          // again; a write wait would end at once on an idle socket.
          if (w.writing) w.descriptor.cancel();
          continue;
        }
        pollfd probe{fd, 0, 0};
        if ((w.wanted & CURL_POLL_IN) && !w.reading) probe.events |= POLLIN;
        if ((w.wanted & CURL_POLL_OUT) && !w.writing) probe.events |= POLLOUT;
        if (probe.events == 0) continue;
        const bool look = !std::exchange(w.fresh, false);
        if (look && ::poll(&probe, 1, 0) > 0 && probe.revents != 0) {
          int mask = 0;
          if (probe.revents & (POLLIN | POLLHUP)) mask |= CURL_CSELECT_IN;
          if (probe.revents & POLLOUT) mask |= CURL_CSELECT_OUT;
          if (probe.revents & (POLLERR | POLLNVAL)) mask |= CURL_CSELECT_ERR;
          ready_.emplace_back(fd, mask);
          continue;
        }
        if ((probe.events & POLLIN) != 0) wait(w, asio::posix::stream_descriptor::wait_read);
        if ((probe.events & POLLOUT) != 0) wait(w, asio::posix::stream_descriptor::wait_write);
      }
      for (const auto& [fd, mask] : ready_) {
        act(fd, mask);
        // Still wanted: looked at again, ready or not.
        if (auto found = watchers_.find(fd); found != watchers_.end()) mark(*found->second);
      }
    }
    if (running_.empty()) {
      // Nothing is sent: no wait may keep a context running. Kept connections are watched
      // again when a transfer uses them.
      for (auto& [fd, w] : watchers_) {
        if (w->reading || w->writing) w->descriptor.cancel();
        w->wanted = 0;
      }
      deadline_.reset();
      timer_changed_ = true;
    }
    if (timer_changed_) arm_timer();
  }

  void wait(Watcher& w, asio::posix::stream_descriptor::wait_type type) {
    const bool read = type == asio::posix::stream_descriptor::wait_read;
    (read ? w.reading : w.writing) = true;
    const auto fd = static_cast<curl_socket_t>(w.descriptor.native_handle());
    w.descriptor.async_wait(type, [this, fd, read, generation = w.generation](
                                      const boost::system::error_code& failed) {
      std::lock_guard lock(mutex_);
      auto found = watchers_.find(fd);
      if (found == watchers_.end() || found->second->generation != generation) return;
      Watcher& w = *found->second;
      (read ? w.reading : w.writing) = false;
      w.fresh = false;
      if (failed == asio::error::operation_aborted) {
        if (w.wanted != 0) mark(w);
        settle();
        return;
      }
      // A kept connection heard from between transfers (its server closing it, say): libcurl
      // looks at it before it uses it again.
      if (w.wanted == 0) return;
      current_ = w.binding;
      act(fd, failed ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
      if (auto again = watchers_.find(fd);
          again != watchers_.end() && again->second->generation == generation) {
        mark(*again->second);  // still wanted: looked at again, ready or not
      }
      settle();
    });
  }

  // The one libcurl timer, on the context that last drove libcurl (or any context with a
  // transfer). A timer that ends earlier than libcurl asks is checked and started again, so a
  // later time never needs a cancellation.
  void arm_timer() {
    timer_changed_ = false;
    if (!deadline_) {
      if (timer_binding_ && timer_binding_->armed) {
        timer_binding_->armed.reset();
        ++timer_binding_->timer_generation;
        timer_binding_->timer->cancel();
      }
      return;
    }
    Binding* binding = current_ && !current_->dead() ? current_ : timer_binding_;
    if (binding == nullptr || binding->dead()) return;
    if (timer_binding_ && timer_binding_ != binding && timer_binding_->armed) {
      timer_binding_->armed.reset();
      ++timer_binding_->timer_generation;
      timer_binding_->timer->cancel();
    }
    timer_binding_ = binding;
    if (binding->armed && *binding->armed <= *deadline_) return;
    if (!binding->timer) binding->timer.emplace(binding->executor());
    binding->armed = *deadline_;
    binding->timer->expires_at(*deadline_);
    binding->timer->async_wait(
        [this, binding, generation = ++binding->timer_generation](
            const boost::system::error_code& failed) {
          if (failed) return;
          std::lock_guard lock(mutex_);
          if (binding->dead() || binding->timer_generation != generation) return;
          binding->armed.reset();
          current_ = binding;
          if (deadline_ && Clock::now() >= *deadline_) {
            deadline_.reset();
            act(CURL_SOCKET_TIMEOUT, 0);
          } else {
            timer_changed_ = true;
          }
          settle();
        });
  }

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
  std::optional<Clock::time_point> deadline_;
  bool timeout_now_ = false;
  bool timer_changed_ = false;
  bool timer_action_ = false;  // libcurl runs its timers now
};

Binding::~Binding() = default;

Transport& Binding::transport() { return own_ ? *own_ : Transport::process(); }

void Binding::keep_own() {
  if (!own_) own_ = std::make_unique<Transport>(Commons::instance(), true);
}

void Binding::shutdown() {
  if (own_) own_->end(*this);
  own_.reset();  // closes the connections only this context used
  Transport::process().drop(*this);
}

Binding& binding_of(const asio::any_io_executor& executor) {
  return asio::use_service<Binding>(
      asio::query(executor, asio::execution::context_as_t<asio::execution_context&>()));
}

// The content codings libcurl decodes in this build; `identity` and `none` mean no coding.
bool decodable(std::string_view coding) {
  static const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const std::string name = text::ascii_lower(coding);
  if (name == "identity" || name == "none" || name == "gzip" || name == "x-gzip" ||
      name == "deflate") {
    return true;
  }
  if (name == "br") return (info->features & CURL_VERSION_BROTLI) != 0;
  if (name == "zstd") return (info->features & CURL_VERSION_ZSTD) != 0;
  return false;
}

// Whether every coding the response head names can be decoded. A misconfigured server
// (`Content-Encoding: UTF-8` is common) must not cost the user the response.
bool decodable_head(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = std::string_view(line).substr(0, colon);
    if (!text::equals_ignore_ascii_case(text::trim(name), "content-encoding")) continue;
    std::string_view rest = std::string_view(line).substr(colon + 1);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto coding = text::trim(rest.substr(0, comma));
      if (!coding.empty() && !decodable(coding)) return false;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return true;
}

Transfer::~Transfer() {
  if (transport != nullptr) {
    // Still running only when the coroutine went with its context.
    transport->forget(*this);
    if (easy) transport->recycle(*this);
  } else if (easy) {
    curl_easy_cleanup(easy);
  }
  if (header_list) curl_slist_free_all(header_list);
}

Headers parse_headers(const std::vector<std::string>& lines);
bool redirect_status(long status);
std::optional<std::string> first(const Headers& headers, std::string_view name);

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // After the final head only trailers come: they are no headers and set no cookies.
  if (t->head_done) return size * count;
  if (line.starts_with("HTTP/")) {  // a new response head: an earlier 1xx one is forgotten
    t->lines.clear();
    return size * count;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 || status == 101) {
      t->status = status;
      t->head_done = true;
      t->received = parse_headers(t->lines);
      // libcurl reads this switch when the body arrives, which is after this call; with a
      // coding it cannot decode, the body is kept as received instead of failing the send.
      if (!decodable_head(t->lines)) {
        curl_easy_setopt(t->easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        t->plain = false;
      }
      // The body of a redirect that will be followed is nobody's answer.
      const bool followed = t->follow_redirects && redirect_status(status) &&
                            first(t->received, "location").has_value();
      if (t->consumer && !followed) {
        t->feeding = true;
        if (t->consumer->head) {
          auto more = t->consumer->head(static_cast<std::uint16_t>(status), t->received);
          if (!more) t->refused = std::move(more).error();
          if (!more || !*more) {
            t->stopped = more.has_value();
            return 0;  // makes libcurl stop with a write error
          }
        }
      }
    }
    return size * count;
  }
  t->lines.emplace_back(line);
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->size + n > t->max_body) {
    t->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->size += n;
  if (t->feeding) {
    if (!t->consumer->chunk) return n;
    auto more = t->consumer->chunk(std::string_view(data, n));
    if (!more) t->refused = std::move(more).error();
    if (!more || !*more) {
      t->stopped = more.has_value();
      return 0;
    }
    return n;
  }
  if (!t->consumer) t->data.append(std::string_view(data, n));
  return n;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

Headers parse_headers(const std::vector<std::string>& lines) {
  Headers pairs;
  for (const auto& raw : lines) {
    std::string_view line = raw;
    if ((line.starts_with(' ') || line.starts_with('\t')) && !pairs.empty()) {
      pairs.back().second += " " + std::string(trim_ows(line));  // an obsolete folded line
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    pairs.emplace_back(text::ascii_lower(trim_ows(line.substr(0, colon))),
                       std::string(trim_ows(line.substr(colon + 1))));
  }
  for (auto& pair : pairs) pair.second = text::lossy_utf8(pair.second);
  return grouped(std::move(pairs));
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return text::equals_ignore_ascii_case(h.first, name);
  });
}

// libcurl's sentences start with a capital ("Couldn't connect"), which reads oddly after a
// colon; a first word with another capital in it is a name ("OpenSSL/3.0", "SSL") and keeps
// its case.
std::string lower_first(std::string text) {
  if (text.empty() || text[0] < 'A' || text[0] > 'Z') return text;
  const auto word_end = std::min(text.find_first_of(" :"), text.size());
  for (std::size_t i = 1; i < word_end; ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') return text;
  }
  text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// libcurl reads only the lower-case `http_proxy` (upper case can be set by a CGI server from
// a request's Proxy header); Kestov is never run as CGI, so `HTTP_PROXY` counts as well when
// `http_proxy` is not set. The other variables libcurl already reads in both cases.
const char* upper_case_http_proxy(const url::Url& target) {
  if (target.scheme != "http" || std::getenv("http_proxy") != nullptr) return nullptr;
  const char* value = std::getenv("HTTP_PROXY");
  return value != nullptr && *value != '\0' ? value : nullptr;
}

struct Hop {
  const Client& client;
  const url::Url& url;
  const std::string& method;
  const std::optional<std::string>& body;
  const Headers& headers;
  std::optional<std::chrono::milliseconds> remaining;
};

// The options every transfer on `transport` sets alike; a plain handle keeps them.
void set_common(CURL* e, Transport& transport) {
  curl_easy_setopt(e, CURLOPT_SHARE, transport.share());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, br");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, transport.opener());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &transport);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, transport.closer());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &transport);
}

// The header lines of one hop, in the order libcurl sends them.
std::vector<std::string> header_lines(const Hop& hop, bool has_body) {
  std::vector<std::string> lines;
  lines.reserve(hop.headers.size() + 3);
  for (const auto& [name, value] : hop.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would add a form content type to every body and wait for 100-continue on large
  // ones; neither is what the user wrote.
  if (has_body && !has_header(hop.headers, "content-type")) lines.emplace_back("Content-Type:");
  if (!hop.client.accept_any && !has_header(hop.headers, "accept")) lines.emplace_back("Accept:");
  if (!has_header(hop.headers, "expect")) lines.emplace_back("Expect:");
  if (hop.client.jar && !has_header(hop.headers, "cookie")) {
    if (auto cookie = hop.client.jar->cookies(hop.url)) lines.push_back("Cookie: " + *cookie);
  }
  return lines;
}

std::unique_ptr<Transfer> make_transfer(const Hop& hop, Transport& transport) {
  auto t = std::make_unique<Transfer>();
  t->transport = &transport;
  t->max_body = std::min(hop.client.max_body, kMaxBodyBytes);
  t->consumer = hop.client.consumer;
  t->follow_redirects = hop.client.follow_redirects;
  Handle handle = transport.easy_handle();
  CURL* e = t->easy = handle.easy;
  url::Url target = hop.url;
  target.fragment.reset();  // a fragment never goes on the wire
  t->url = target.href();
  const auto& method = hop.method;
  const auto* proxy_variable = hop.client.proxy ? nullptr : upper_case_http_proxy(target);
  t->plain = method == "GET" && !hop.body && !hop.client.insecure && !hop.client.proxy &&
             proxy_variable == nullptr && !hop.client.identity;
  if (!handle.plain) set_common(e, transport);
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error.data());
  curl_easy_setopt(e, CURLOPT_USERAGENT, hop.client.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // Set on every transfer, 0 (libcurl's default) included: a kept handle may carry another.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(hop.client.connect_timeout
                                         ? std::max<std::int64_t>(1, hop.client.connect_timeout->count())
                                         : 0));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(hop.remaining ? std::max<std::int64_t>(1, hop.remaining->count())
                                                   : 0));
  if (hop.client.insecure) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (hop.client.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, hop.client.proxy->c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, network::kNoProxy.data());
  } else if (proxy_variable != nullptr) {
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_variable);  // NO_PROXY still applies, as libcurl reads it
  }
  if (hop.client.identity) {
    t->identity = {const_cast<char*>(hop.client.identity->data()), hop.client.identity->size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &t->identity);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &t->identity);
  }

  const bool empty_body_method = method == "POST" || method == "PUT" || method == "PATCH";
  t->body = hop.body;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t->body || empty_body_method) {
    if (!t->body) t->body.emplace();  // "content-length: 0", as browsers send it
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The same lines as the handle's last transfer (a load test's users send one request again
  // and again) reuse its list.
  t->header_lines = header_lines(hop, t->body.has_value());
  if (handle.header_list && handle.header_lines == t->header_lines) {
    t->header_list = std::exchange(handle.header_list, nullptr);
  } else {
    if (handle.header_list) curl_slist_free_all(std::exchange(handle.header_list, nullptr));
    for (const auto& line : t->header_lines) {
      t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

// Runs one transfer on its multi handle, which belongs to the awaiting coroutine's context;
// resumes on that coroutine's executor. A cancellation (a time limit raced with `||`, say)
// ends the transfer at once.
template <class Token>
auto async_perform(Transfer& transfer, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&transfer](auto handler) {
        const asio::any_io_executor executor =
            asio::get_associated_executor(handler, asio::system_executor());
        transfer.binding = &binding_of(executor);
        // Keeps the awaiting side's context from running out of work while the transfer runs.
        auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([&transfer](asio::cancellation_type) {
            if (transfer.transport != nullptr) transfer.transport->cancel(transfer);
          });
        }
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Once posted, the handler may end the awaiting side's context at once, so the
        // transport keeps nothing that points into it: the tracked executor and the handler
        // move into the posted function.
        transfer.done = [executor, work = std::move(work), shared = std::move(shared),
                         slot]() mutable {
          // The slot is cleared on the executor that emits into it, before the handler runs.
          asio::post(executor, [work = std::move(work), shared = std::move(shared),
                                slot]() mutable {
            if (slot.is_connected()) slot.clear();
            (*shared)();
          });
        };
        transfer.transport->start(transfer, executor);
      },
      token);
}

bool ssl_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR: case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM: case CURLE_SSL_CIPHER: case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: case CURLE_SSL_CLIENTCERT: case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

Failure failure_of(const Transfer& t) {
  Failure failure{t.head_done ? Failure::Kind::Body : Failure::Kind::Send, {}};
  if (t.cancelled) {
    failure.causes.push_back("operation was cancelled");
    return failure;
  }
  if (t.too_large) {
    failure.causes.push_back(t.max_body == kMaxBodyBytes
                                 ? std::string("the response body is larger than 1 GB")
                                 : fmt::format("the response body is larger than {} bytes",
                                               t.max_body));
    return failure;
  }
  if (t.code == CURLE_BAD_CONTENT_ENCODING) failure.kind = Failure::Kind::Decode;
  if (t.code == CURLE_OPERATION_TIMEDOUT) {
    failure.causes.push_back("operation timed out");
    return failure;
  }
  failure.causes.push_back(lower_first(curl_easy_strerror(t.code)));
  const bool connecting = t.code == CURLE_COULDNT_CONNECT || t.code == CURLE_SEND_ERROR ||
                          t.code == CURLE_RECV_ERROR;
  if (connecting && t.os_errno != 0) {
    failure.causes.push_back(
        Error::io(std::error_code(static_cast<int>(t.os_errno), std::system_category()))
            .payload());
    return failure;
  }
  // libcurl's own detail says what TLS or decoding disliked; it is kept when it names no URL.
  const std::string detail(t.error.data());
  const bool useful = ssl_failure(t.code) || t.code == CURLE_BAD_CONTENT_ENCODING;
  if (useful && !detail.empty() && detail.find("://") == std::string::npos) {
    failure.causes.push_back(lower_first(std::string(trim_ows(detail))));
  }
  return failure;
}

bool redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> first(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> all(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n == name) out.push_back(v);
  }
  return out;
}

// Framing is the transport's job: a hand-written Content-Length that disagrees with the body
// would leave bytes on a reused connection for the next request to read as its answer.
// A matching one and any Transfer-Encoding are left out, since libcurl frames the body itself.
Result<void> drop_framing(Headers& headers, const std::optional<std::string>& body) {
  const std::size_t size = body ? body->size() : 0;
  for (const auto& [name, value] : headers) {
    if (!text::equals_ignore_ascii_case(name, "content-length")) continue;
    const auto said = text::trim(value);
    if (said == std::to_string(size)) continue;
    return fail(from({Failure::Kind::Builder,
                      {fmt::format("the Content-Length header says {} bytes but the body has "
                                   "{}: remove the header, the length is taken from the body",
                                   said, size)}}));
  }
  std::erase_if(headers, [](const auto& h) {
    return text::equals_ignore_ascii_case(h.first, "content-length") ||
           text::equals_ignore_ascii_case(h.first, "transfer-encoding");
  });
  return {};
}

void drop(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) {
      return text::equals_ignore_ascii_case(h.first, n);
    });
  });
}

}  // namespace

void own_transport(asio::execution_context& context) {
  asio::use_service<Binding>(context).keep_own();
}

asio::awaitable<Result<Response>> send_with(Prepared prepared) {
  const auto start = Clock::now();
  Binding& lane = binding_of(co_await asio::this_coro::executor);
  url::Url current;
  if (prepared.url) {
    current = std::move(*prepared.url);
  } else {
    auto parsed = url::parse(prepared.address);
    if (!parsed) co_return fail(from({Failure::Kind::Builder, {parsed.error().payload()}}));
    current = std::move(*parsed);
  }
  if (current.scheme != "http" && current.scheme != "https") {
    co_return fail(from({Failure::Kind::Builder, {"URL scheme is not allowed"}}));
  }
  for (const auto& [name, value] : prepared.headers) {
    auto checked = check_header(name, value);
    if (!checked) co_return fail(std::move(checked).error());
  }
  const Client& client = prepared.client;
  std::string method = std::move(prepared.method);
  std::optional<std::string> body = std::move(prepared.body);
  Headers headers = std::move(prepared.headers);
  if (auto framed = drop_framing(headers, body); !framed) co_return fail(std::move(framed).error());
  for (int redirects = 0;; ++redirects) {
    std::optional<std::chrono::milliseconds> remaining;
    if (client.timeout) {
      remaining = *client.timeout -
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (remaining->count() <= 0) {
        co_return fail(from({Failure::Kind::Send, {"operation timed out"}}));
      }
    }
    auto transfer =
        make_transfer({client, current, method, body, headers, remaining}, lane.transport());
    co_await async_perform(*transfer, asio::use_awaitable);
    const Headers& received = transfer->received;
    if (transfer->head_done && client.jar) {
      client.jar->set_cookies(all(received, "set-cookie"), current);
    }
    if (transfer->refused) co_return fail(std::move(*transfer->refused));
    if (transfer->code != CURLE_OK && !transfer->stopped) {
      Failure failure = failure_of(*transfer);
      if (failure.kind == Failure::Kind::Body && transfer->code == CURLE_OPERATION_TIMEDOUT &&
          headers_say_stream(received)) {
        co_return fail(Error::message(
            "this is a live event stream: add the header `Accept: text/event-stream` to read it "
            "as it arrives"));
      }
      co_return fail(from(failure));
    }
    const auto status = static_cast<std::uint16_t>(transfer->status);
    const auto location = first(received, "location");
    if (client.follow_redirects && redirect_status(status) && location) {
      auto next = url::parse(*location, &current);
      if (next) {
        if (next->scheme != "http" && next->scheme != "https") {
          co_return fail(from({Failure::Kind::Redirect, {"URL scheme is not allowed"}}));
        }
        if (redirects >= kMaxRedirects) {
          co_return fail(from({Failure::Kind::Redirect, {"too many redirects"}}));
        }
        const bool to_get = (status == 303 && method != "HEAD") ||
                            ((status == 301 || status == 302) && method == "POST");
        if (to_get) {
          method = "GET";
          body.reset();
          drop(headers, {"content-type", "content-length", "content-encoding",
                         "transfer-encoding"});
        }
        // Credentials the user set belong to the origin they were written for.
        const bool leaves = next->origin() != current.origin() ||
                            (current.scheme == "https" && next->scheme == "http");
        if (leaves) {
          drop(headers, {"authorization", "cookie", "proxy-authorization"});
          if (prepared.auth_header) drop(headers, {*prepared.auth_header});
        }
        current = std::move(*next);
        continue;
      }
    }
    Response response;
    response.status = status;
    response.status_text = std::string(reason_phrase(status));
    response.headers = std::move(transfer->received);
    response.size_bytes = transfer->size;
    // Held once: a body of a gigabyte is not copied to be checked.
    response.body = text::lossy_utf8_taken(transfer->data.take());
    response.time_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    co_return response;
  }
}

}  // namespace kestov::http
