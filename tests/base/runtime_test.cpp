#include "base/runtime.hpp"

#include <thread>

#include <sched.h>

#include <gtest/gtest.h>

namespace kestov {
namespace {

// A process pinned to fewer cores than the machine has (taskset, a container's CPU set) gets
// as many threads as it may run on: more would only take turns on the same cores.
TEST(RuntimeThreads, FollowTheCoresTheProcessMayUse) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  const int allowed = CPU_COUNT(&before);
  EXPECT_EQ(Runtime::hardware_threads(), static_cast<unsigned>(allowed));
  if (allowed < 2) GTEST_SKIP() << "one core only: nothing to narrow";
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  // Asked from a thread of its own, so the test's own thread keeps every core.
  unsigned seen = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) seen = Runtime::hardware_threads();
  }).join();
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace kestov
