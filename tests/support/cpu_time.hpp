#pragma once
// CPU time of the whole test process, for tests that bound how much work something does. Wall
// time would also count the time other processes held the machine's cores.

#include <time.h>

#include <chrono>

namespace kestov::testing {

inline std::chrono::nanoseconds process_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace kestov::testing
