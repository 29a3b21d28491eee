#include "base/children.hpp"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace kestov::children {
namespace {

// Slots read by the signal handler: plain atomics, no lock, no allocation.
std::atomic<pid_t> groups[kMaxTracked];

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_fatal_signal(int number) {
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

}  // namespace

void track(pid_t group) {
  static std::once_flag installed;
  std::call_once(installed, install);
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

}  // namespace kestov::children
