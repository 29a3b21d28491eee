#pragma once
// A stop flag shared between the command that starts a job and the job that polls it. It
// starts lowered; raising it is final. Atomic, so neither side takes a lock for it.

#include <atomic>
#include <memory>

namespace kestov::desktop {

using Flag = std::shared_ptr<std::atomic<bool>>;

inline Flag make_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline void raise(const Flag& flag) { flag->store(true); }
inline bool raised(const Flag& flag) { return flag->load(); }

}  // namespace kestov::desktop
