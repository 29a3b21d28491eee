#include "base/children.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>

namespace kestov::children {
namespace {

// Slots read by the signal handler: plain atomics, no lock, no allocation.
std::atomic<pid_t> groups[kMaxTracked];

// How many threads are between starting a group and tracking it; lock-free, so the handler
// may read it.
std::atomic<int> starting{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_fatal_signal(int number) {
  // A thread that holds a `Starting` never runs this, so the wait ends once the group it starts
  // is tracked: a posix_spawn and a few stores away.
  while (starting.load(std::memory_order_acquire) > 0) {
  }
  for (std::atomic<pid_t>& slot : groups) {
    const pid_t group = slot.load(std::memory_order_relaxed);
    if (group > 0) ::kill(-group, SIGKILL);
  }
  // End as the signal would have ended us, so the parent sees the same status.
  ::signal(number, SIG_DFL);
  ::raise(number);
}

void install() {
  for (int number : kSignals) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) != 0) continue;
    const bool default_action =
        (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
    if (!default_action) continue;  // ignored, or handled by the program itself
    struct sigaction ours {};
    ours.sa_handler = on_fatal_signal;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART;
    ::sigaction(number, &ours, nullptr);
  }
}

void install_once() {
  static std::once_flag installed;
  std::call_once(installed, install);
}

}  // namespace

void track(pid_t group) {
  install_once();
  for (std::atomic<pid_t>& slot : groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, group)) return;
  }
}

void untrack(pid_t group) {
  for (std::atomic<pid_t>& slot : groups) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

Starting::Starting() {
  // Installed before the group exists, so a signal in the window meets the handler that
  // waits for the group instead of the default action.
  install_once();
  sigset_t fatal;
  sigemptyset(&fatal);
  for (int number : kSignals) sigaddset(&fatal, number);
  pthread_sigmask(SIG_BLOCK, &fatal, &previous_);
  starting.fetch_add(1, std::memory_order_acq_rel);
}

Starting::~Starting() {
  starting.fetch_sub(1, std::memory_order_acq_rel);
  // A signal that came to this thread meanwhile is taken now, with the new group tracked.
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace kestov::children
