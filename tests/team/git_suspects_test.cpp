#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "team/git.hpp"
#include "team/support/repos.hpp"

namespace kestov::git {
namespace {

namespace stdfs = std::filesystem;
using Lines = std::vector<std::string>;

class GitSuspects : public testing::Repos {
 protected:
  void SetUp() override {
    Repos::SetUp();
    git(folder_, {"init", "-q", "-b", "main"});
    write("environments/quiet.env.yaml",
          "name: quiet\nvariables:\n  - key: api_token\n    value: typed-in\n");
    write("environments/safe.env.yaml",
          "name: safe\nvariables:\n  - key: token\n    secret: true\n  - key: password\n"
          "    value: '  '\n  - key: secret\n    value: '{{other}}'\n");
    write("old.kv.yaml", "name: Old\nmethod: GET\nurl: https://example.com\n");
    commit_all(folder_, "start");
  }
};

TEST_F(GitSuspects, NothingChangedMeansNothingFound) {
  write("README.md", "token: abc\n");
  EXPECT_EQ(suspects(folder_).value_or(Lines{"?"}), Lines{});
}

TEST_F(GitSuspects, FindsTypedInCredentialsInOrder) {
  write("env/_folder.yaml", "headers:\n  - key: X-Api-Key\n    value: abc123\n");
  write("_folder.yaml", "headers:\n  - key: X-Api-Key\n    value: '{{key}}'\n");
  write("typed.kv.yaml", "name: Typed\nmethod: GET\nurl: https://example.com\n"
                         "auth:\n  type: bearer\n  token: abc\n");
  write("variable.kv.yaml", "name: Variable\nmethod: GET\nurl: https://example.com\n"
                            "auth:\n  type: bearer\n  token: '{{token}}'\n");
  stdfs::remove(folder_ / "old.kv.yaml");
  auto lines = suspects(folder_);
  ASSERT_TRUE(lines) << to_string(lines.error());
  EXPECT_EQ(*lines, (Lines{"typed.kv.yaml: bearer token", "env/_folder.yaml: header X-Api-Key"}));
}

TEST_F(GitSuspects, AChangedEnvironmentHasEveryEnvironmentScanned) {
  write("environments/new.env.yaml", "name: new\nvariables:\n  - key: host\n    value: x\n");
  EXPECT_EQ(suspects(folder_).value_or(Lines{}),
            Lines{"environment quiet: `api_token` is not marked secret"});
  // A deleted environment file still has the others looked at.
  stdfs::remove(folder_ / "environments" / "new.env.yaml");
  stdfs::remove(folder_ / "environments" / "safe.env.yaml");
  EXPECT_EQ(suspects(folder_).value_or(Lines{}),
            Lines{"environment quiet: `api_token` is not marked secret"});
}

TEST_F(GitSuspects, FilesThatCannotBeReadAreReportedNotSkipped) {
  write("broken.kv.yaml", "name: [unclosed\n");
  write("environments/broken.env.yaml", "variables: [\n");
  write("sub/_folder.yaml", "headers: 3\n");
  auto lines = suspects(folder_);
  ASSERT_TRUE(lines) << to_string(lines.error());
  ASSERT_EQ(lines->size(), 4u) << fmt::format("{}", fmt::join(*lines, "\n"));
  EXPECT_TRUE((*lines)[0].starts_with("broken.kv.yaml: could not be scanned (parse error: ")) << (*lines)[0];
  EXPECT_TRUE((*lines)[1].starts_with("sub/_folder.yaml: could not be scanned (parse error: ")) << (*lines)[1];
  EXPECT_TRUE((*lines)[2].starts_with("environments/broken.env.yaml: could not be scanned (parse error: "))
      << (*lines)[2];
  // The broken file hides nothing of the others.
  EXPECT_EQ((*lines)[3], "environment quiet: `api_token` is not marked secret");
}

TEST_F(GitSuspects, OutsideARepositoryFailsWithTheStatusError) {
  auto lines = suspects(folder_ / "missing");
  ASSERT_FALSE(lines);
  EXPECT_TRUE(to_string(lines.error()).starts_with("could not run git: ")) << to_string(lines.error());
}

}  // namespace
}  // namespace kestov::git
