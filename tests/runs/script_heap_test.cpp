/*
 * Drives the script heap directly, checking that blocks are aligned to 16 bytes, keep their
 * contents when resized and are reused once freed, and that `used`, the caller's own tally which
 * the calls update, is back at zero when everything is released.
 */
#include "runs/script_heap.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestov::script {
namespace {

constexpr std::size_t kNoLimit = SIZE_MAX;

TEST(ScriptHeap, BlocksHoldTheirSizeAndKeepContentsWhenResized) {
  Heap heap;
  std::size_t used = 0;
  struct Case { std::size_t size, grown; };
  const Case cases[] = {{0, 1}, {1, 16}, {17, 250}, {256, 257}, {300, 5000},
                        {32768, 40000}, {50000, 100000}, {100000, 20}, {4000, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto* block = static_cast<char*>(heap.allocate(c.size, kNoLimit, used));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    EXPECT_GE(Heap::usable(block), c.size);
    // A resize can keep no more than the smaller of the two sizes: for 100000 shrunk to 20, that
    // is 20 bytes.
    const std::string pattern(std::min(c.size, c.grown), 'k');
    std::memcpy(block, pattern.data(), pattern.size());
    auto* resized = static_cast<char*>(heap.resize(block, c.grown, kNoLimit, used));
    ASSERT_NE(resized, nullptr);
    EXPECT_GE(Heap::usable(resized), c.grown);
    EXPECT_EQ(std::string(resized, pattern.size()), pattern);
    heap.release(resized, used);
  }
  EXPECT_EQ(used, 0u);
}

TEST(ScriptHeap, FreedBlocksAreReusedAndTheLimitHolds) {
  Heap heap;
  std::size_t used = 0;
  void* first = heap.allocate(40, kNoLimit, used);
  heap.release(first, used);
  EXPECT_EQ(heap.allocate(48, kNoLimit, used), first);  // same class
  const std::size_t limit = used + 1000;
  EXPECT_EQ(heap.allocate(2000, limit, used), nullptr);
  // So close to the largest size that adding or rounding up could wrap round to a small number; it
  // must be refused even without a limit.
  EXPECT_EQ(heap.allocate(SIZE_MAX - 8, kNoLimit, used), nullptr);
  void* fits = heap.allocate(500, limit, used);
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(heap.resize(fits, 100000, limit, used), nullptr);
  EXPECT_GE(Heap::usable(fits), 500u);  // a refused resize leaves the block alone
  heap.release(fits, used);
  // Not a second release of the same block: `first` was handed out again by the 48-byte request
  // above.
  heap.release(first, used);
  EXPECT_EQ(used, 0u);
}

}  // namespace
}  // namespace kestov::script
