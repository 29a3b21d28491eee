// The libcurl multi handles HTTP sends run on, and how the contexts that await them drive
// them: libcurl's socket and timer callbacks become waits on the awaiting context's reactor.
#include "engine/transport.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>

#include "engine/transport_detail.hpp"

namespace kestov::http {
namespace detail {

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

Transport& Transport::process() {
  static Transport transport(Commons::instance());
  return transport;
}

Transport::Transport(Commons& commons, bool one_thread)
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

Transport::~Transport() {
  std::lock_guard lock(mutex_);
  // The contexts are gone by now and took their watchers; closing the kept connections
  // only closes sockets.
  watchers_.clear();
  curl_multi_cleanup(multi_);
  for (Handle& handle : idle_) discard(handle);
}

Handle Transport::easy_handle() {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      Handle handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  return Handle{.easy = curl_easy_init()};
}

void Transport::recycle(Transfer& t) {
  Handle handle{.easy = std::exchange(t.easy, nullptr), .plain = t.plain};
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

void Transport::discard(Handle& handle) {
  curl_easy_cleanup(handle.easy);
  if (handle.header_list) curl_slist_free_all(handle.header_list);
}

void Transport::start(Transfer& t, const asio::any_io_executor& executor) {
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

void Transport::cancel(Transfer& t) {
  std::lock_guard lock(mutex_);
  if (!t.running) return;
  current_ = t.binding;
  remove(t);
  t.code = CURLE_ABORTED_BY_CALLBACK;
  t.cancelled = true;
  finish(t);
  settle();
}

void Transport::forget(Transfer& t) {
  std::lock_guard lock(mutex_);
  if (!t.running) return;
  current_ = nullptr;
  remove(t);
  settle();
}

void Transport::end(Binding& binding) {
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
    current_ = timer_binding_ = idle_check_ = nullptr;
  }
  orphans.clear();  // a coroutine's end frees its easy handle: the lock is not held
}

void Transport::drop(Binding& binding) {
  std::lock_guard lock(mutex_);
  binding.dead_ = true;
  std::erase_if(watchers_, [&](const auto& w) { return w.second->binding == &binding; });
  std::erase_if(dirty_, [&](curl_socket_t fd) { return !watchers_.contains(fd); });
  const bool had_timer = timer_binding_ == &binding;
  binding.timer.reset();
  binding.armed.reset();
  if (current_ == &binding) current_ = nullptr;
  if (idle_check_ == &binding) {
    // Its look at going idle will never run.
    idle_check_ = nullptr;
    if (running_.empty()) idle();
  }
  if (had_timer) {
    timer_binding_ = nullptr;
    arm_timer();
  }
}

Transfer* Transport::transfer_of(CURL* easy) {
  Transfer* t = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
  return t;
}

curl_socket_t Transport::on_open(void* self, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) static_cast<Transport*>(self)->owned_.insert(fd);
  return fd;
}

int Transport::on_close(void* self, curl_socket_t fd) {
  auto* transport = static_cast<Transport*>(self);
  transport->watchers_.erase(fd);
  transport->owned_.erase(fd);
  return ::close(fd);
}

int Transport::on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void*) {
  static_cast<Transport*>(self)->watch(easy, fd, what);
  return 0;
}

int Transport::on_timer(CURLM*, long ms, void* self) {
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

void Transport::watch(CURL* easy, curl_socket_t fd, int what) {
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

void Transport::mark(Watcher& watcher) {
  if (watcher.dirty) return;
  watcher.dirty = true;
  dirty_.push_back(static_cast<curl_socket_t>(watcher.descriptor.native_handle()));
}

void Transport::remove(Transfer& t) {
  curl_multi_remove_handle(multi_, t.easy);
  t.running = false;
  running_.back()->slot = t.slot;
  running_[t.slot] = running_.back();
  running_.pop_back();
}

void Transport::finish(Transfer& t) {
  auto done = std::move(t.done);
  if (done) done();
}

void Transport::act(curl_socket_t fd, int mask) {
  int active = 0;
  timer_action_ = fd == CURL_SOCKET_TIMEOUT;
  curl_multi_socket_action(multi_, fd, mask, &active);
  timer_action_ = false;
}

void Transport::settle() {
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
  if (running_.empty()) idle_soon();
  if (timer_changed_) arm_timer();
}

void Transport::idle_soon() {
  if (idle_check_ != nullptr) return;
  Binding* binding = current_;
  if (binding == nullptr || binding->dead()) {
    idle();
    return;
  }
  idle_check_ = binding;
  asio::post(binding->executor(), [this, binding] {
    std::lock_guard lock(mutex_);
    if (idle_check_ != binding) return;  // its context ended meanwhile, and idled it
    idle_check_ = nullptr;
    if (running_.empty()) idle();
  });
}

void Transport::idle() {
  for (auto& [fd, w] : watchers_) {
    if (w->reading || w->writing) w->descriptor.cancel();
    w->wanted = 0;
  }
  deadline_.reset();
  if (timer_binding_ && timer_binding_->armed) {
    timer_binding_->armed.reset();
    ++timer_binding_->timer_generation;
    timer_binding_->timer->cancel();
  }
}

void Transport::wait(Watcher& w, asio::posix::stream_descriptor::wait_type type) {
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

void Transport::arm_timer() {
  timer_changed_ = false;
  // A wait already started ends, finds nothing due and starts nothing; going idle cancels it.
  // libcurl clears its time at the end of most transfers and asks again at the next start, and
  // every cancellation and new wait would change the reactor's timer.
  if (!deadline_) return;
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

CURLSH* Transport::share() { return commons_.share(); }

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

}  // namespace detail

void own_transport(asio::execution_context& context) {
  asio::use_service<detail::Binding>(context).keep_own();
}

}  // namespace kestov::http
