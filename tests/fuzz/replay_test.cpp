// Every input a fuzzer once crashed on is kept under tests/fuzz/crashes/<target>/ and fed to its
// target again here, so a fixed finding stays fixed. The seeds run too: each target must take
// its own seeds without a finding.
#include "fuzz/support/targets.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kestov::fuzz {
namespace {
namespace fs = std::filesystem;

std::string content(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs every regular file below `folder`/<target name> through its target; a finding aborts
// the test binary, which fails the test with the file's name in the trace.
void replay(const fs::path& folder) {
  ASSERT_TRUE(fs::is_directory(folder)) << folder;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_directory()) continue;
    const Target* target = find(entry.path().filename().string());
    ASSERT_NE(target, nullptr) << "no fuzz target named " << entry.path().filename();
    for (const auto& file : fs::directory_iterator(entry.path())) {
      if (!file.is_regular_file()) continue;
      SCOPED_TRACE(file.path().string());
      std::fprintf(stderr, "replaying %s\n", file.path().c_str());
      target->run(content(file.path()));
    }
  }
}

TEST(FuzzReplay, KeptCrashInputsNoLongerCrash) {
  replay(fs::path(KESTOV_SOURCE_DIR) / "tests/fuzz/crashes");
}

TEST(FuzzReplay, EveryTargetTakesItsSeeds) {
  const fs::path seeds = fs::path(KESTOV_SOURCE_DIR) / "tests/fuzz/seeds";
  for (const Target& target : targets()) {
    SCOPED_TRACE(target.name);
    EXPECT_TRUE(fs::is_directory(seeds / target.name)) << "no seeds for " << target.name;
  }
  replay(seeds);
}

}  // namespace
}  // namespace kestov::fuzz
