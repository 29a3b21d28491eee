// The README's example commands whose output it shows, run from a copy of the files they read:
// each "$ kestov ..." line there must be followed by what the program prints today.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/support/program.hpp"

namespace kestov::testing {
namespace {

namespace fs = std::filesystem;

std::string readme() {
  std::ifstream in(fs::path(KESTOV_SOURCE_DIR) / "README.md", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Readme : public Folder {};

TEST_F(Readme, ShownOutputsAreWhatTheProgramPrints) {
  for (const char* file : {"uber.json", "users.sh"}) {
    fs::copy_file(fs::path(KESTOV_SOURCE_DIR) / "docs" / file, root_ / file);
  }
  // In the README's order: later commands read what earlier ones wrote.
  const std::vector<std::vector<std::string>> commands = {
      {"openapi", "uber.json"},
      {"import", "uber.json", "uber"},
      {"import", "users.sh", "out"},
      {"export", "uber", "uber.postman.json"},
      {"code", "uber/User/User-Profile.kv.yaml", "python"},
      {"docs", "uber"},
      {"server", "add", "team", "Ann", "owner"},
      {"server", "add", "team", "Bob", "editor"},
      {"server", "add", "team", "ann", "viewer"},
      {"server", "members", "team"},
  };
  const std::string text = readme();
  for (const auto& args : commands) {
    const std::string line = fmt::format("$ kestov {}", fmt::join(args, " "));
    SCOPED_TRACE(line);
    const Ran ran = kestov(args);
    // A token is new each time: the README shows one, the test its shape.
    std::string shown = ran.out + ran.err;
    if (args[0] == "server" && args[1] == "add" && ran.status == 0) {
      shown = ran.err;
      ASSERT_EQ(ran.out.size(), 65u);
    }
    // A blank line that ends the output is not shown in the README's blocks.
    while (shown.ends_with("\n\n")) shown.pop_back();
    const auto at = text.find(line);
    ASSERT_NE(at, std::string::npos) << "the README no longer shows this command";
    const std::string after = text.substr(at + line.size());
    const std::string expected = after.substr(after.find('\n') + 1, shown.size());
    EXPECT_EQ(expected, shown);
  }
}

}  // namespace
}  // namespace kestov::testing
