#pragma once
// Golden files of the interchange tests: tests/interchange/golden/NAME holds the exact text a
// writer must give. With KESTOV_UPDATE_GOLDEN=1 the text rewrites the file instead.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace kestov::testing {

inline void expect_golden(const std::string& name, const std::string& text) {
  const std::filesystem::path file =
      std::filesystem::path(KESTOV_SOURCE_DIR) / "tests/interchange/golden" / name;
  if (std::getenv("KESTOV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(file, std::ios::binary) << text;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  EXPECT_EQ(text, std::string(std::istreambuf_iterator<char>(in), {})) << name;
}

}  // namespace kestov::testing
