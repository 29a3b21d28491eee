#pragma once
// A stop flag shared between the command that starts a job and the job that polls it. It
// starts lowered; raising it is final. Atomic, so neither side takes a lock for it.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace kestov::desktop {

using Flag = std::shared_ptr<std::atomic<bool>>;

inline Flag make_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline void raise(const Flag& flag) { flag->store(true); }
inline bool raised(const Flag& flag) { return flag->load(); }

// Takes the flag out of `slot` (a struct of `lock` and `flag`), leaving it empty, and raises
// it; nothing without a flag. Taken under the lock and raised after it: the job polling the
// flag never locks.
template <class Slot>
void take_and_raise(Slot& slot) {
  Flag flag;
  {
    std::lock_guard guard(slot.lock);
    flag = std::exchange(slot.flag, nullptr);
  }
  if (flag) raise(flag);
}

}  // namespace kestov::desktop
