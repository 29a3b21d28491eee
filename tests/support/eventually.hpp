#pragma once
// Waiting in a test for something another thread or process makes happen, bounded in time.

#include <chrono>
#include <thread>

namespace kestov::testing {

// Room for a loaded machine; a wait that succeeds ends as soon as `done` holds.
inline constexpr std::chrono::milliseconds kPatience{30'000};

// Polls `done` every 20 ms until it holds or `patience` has passed; answers its last word.
template <class F>
bool eventually(F done, std::chrono::milliseconds patience = kPatience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace kestov::testing
