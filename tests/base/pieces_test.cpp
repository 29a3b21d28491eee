#include "base/pieces.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace kestov::pieces {
namespace {

// Bytes that tell every position apart, so a piece copied to the wrong place shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return out;
}

TEST(Pieces, GivesBackEveryByteInOrderAcrossEachBoundary) {
  constexpr std::size_t kFirst = Pieces::kFirstBytes;
  constexpr std::size_t kBlock = Pieces::kBlockBytes;
  struct Case {
    std::size_t size, step;
  };
  const Case cases[] = {
      {0, 1},           {5, 2},          {kFirst, 4096},        {kFirst + 1, 4096},
      {kFirst + kBlock, 1 << 16}, {kFirst + kBlock + 1, 7919}, {kFirst + 2 * kBlock + 3, kBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string expected = pattern(c.size);
    Pieces gathered;
    for (std::size_t at = 0; at < c.size; at += c.step) {
      gathered.append(std::string_view(expected).substr(at, c.step));
    }
    EXPECT_EQ(gathered.size(), c.size);
    Pieces moved = std::move(gathered);
    EXPECT_EQ(gathered.size(), 0u);
    const std::string taken = moved.take();
    EXPECT_TRUE(taken == expected);
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_EQ(moved.take(), "");
    moved.append("again");
    EXPECT_EQ(moved.take(), "again");
  }
}

}  // namespace
}  // namespace kestov::pieces
