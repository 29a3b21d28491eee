#include "team/git.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "team/support/repos.hpp"

namespace kestov::git {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fake `git` first on the search path for one test; the real search path comes back after.
class FakeGit : public testing::Repos {
 protected:
  void SetUp() override {
    Repos::SetUp();
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    Repos::TearDown();
  }
  void fake(std::string_view script) {
    const stdfs::path program = write(stdfs::path("bin") / "git", fmt::format("#!/bin/sh\n{}\n", script));
    ::chmod(program.c_str(), 0755);
    ::setenv("PATH", fmt::format("{}:{}", (folder_ / "bin").string(), saved_path_).c_str(), 1);
  }
  std::string saved_path_;
};

TEST_F(FakeGit, PassesTheFixedOptionsEnvironmentAndNoInput) {
  fake(R"(printf '[%s]' "$@"; echo; echo "$LC_ALL $GIT_TERMINAL_PROMPT $GIT_EDITOR"; cat; pwd)");
  ::setenv("GIT_EDITOR", "vi", 1);
  auto out = run(folder_, {"log", "a b", "--", "*"});
  ::unsetenv("GIT_EDITOR");
  ASSERT_TRUE(out) << to_string(out.error());
  EXPECT_EQ(*out, fmt::format("[-c][core.quotepath=false][-c][core.fsmonitor=false][log][a b][--][*]\n"
                              "C 0 true\n{}\n",
                              folder_.string()));
}

TEST_F(FakeGit, FailuresCarryGitsTrimmedTextAndOutputIsDecodedLossily) {
  struct Case {
    std::string_view script;
    std::string_view error;
  };
  const Case cases[] = {
      {"echo '  fatal: bad  ' >&2; echo ignored; exit 1", "git: fatal: bad"},
      {"echo ' only on stdout '; exit 3", "git: only on stdout"},
      {"kill -9 $$", "git: "},
      {"echo 'fatal: https://me:s3cret@example.com/a.git not found' >&2; exit 128",
       "git: fatal: https://***@example.com/a.git not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    fake(c.script);
    auto out = run(folder_, {"x"});
    ASSERT_FALSE(out);
    EXPECT_EQ(to_string(out.error()), c.error);
  }
  fake(R"(printf 'a\377b')");
  EXPECT_EQ(run(folder_, {"x"}).value_or(""), "a\xEF\xBF\xBD" "b");
  fake(R"(echo)");
  EXPECT_EQ(run(folder_, {"x"}).value_or("?"), "\n");
  EXPECT_EQ(output(folder_, {"x"}), std::nullopt);
  fake(R"(echo '  main  ')");
  EXPECT_EQ(output(folder_, {"x"}), "main");
}

TEST_F(FakeGit, AHangingGitIsStoppedWithItsWholeGroupAtTheLimit) {
  // The second script stands for ssh: a child that would keep the pipes open after git dies.
  for (std::string_view script : {"exec sleep 60", "sleep 60 & sleep 60; wait"}) {
    SCOPED_TRACE(script);
    fake(script);
    limits().time = 300ms;
    const auto start = Clock::now();
    auto out = run(folder_, {"fetch"});
    const auto took = Clock::now() - start;
    ASSERT_FALSE(out);
    EXPECT_EQ(to_string(out.error()), "git took too long and was stopped");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 20s);
  }
}

TEST_F(FakeGit, WhatGitLeavesRunningWhenItEndsDoesNotHoldTheAnswer) {
  fake("sleep 60 & echo done");
  const auto start = Clock::now();
  auto out = run(folder_, {"status"});
  EXPECT_LT(Clock::now() - start, 20s);
  ASSERT_TRUE(out) << to_string(out.error());
  EXPECT_EQ(*out, "done\n");
}

TEST_F(FakeGit, OutputPastTheCapStopsGitWithAClearError) {
  fake("head -c 3000000 /dev/zero; sleep 60");
  limits().output = 1024 * 1024;
  for (int stream : {1, 2}) {
    SCOPED_TRACE(stream);
    fake(fmt::format("head -c 3000000 /dev/zero >&{}; sleep 60", stream));
    const auto start = Clock::now();
    auto out = run(folder_, {"show"});
    EXPECT_LT(Clock::now() - start, 20s);
    ASSERT_FALSE(out);
    EXPECT_EQ(to_string(out.error()), "git printed more than 1 MB, so it was stopped");
  }
  // A large output below the cap comes whole, read while git still writes.
  fake("head -c 900000 /dev/zero; head -c 900000 /dev/zero >&2");
  auto out = run(folder_, {"show"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 900000u);
}

TEST_F(FakeGit, AGitThatCannotStartSaysSo) {
  ::setenv("PATH", (folder_ / "nothing").c_str(), 1);
  auto missing = run(folder_, {"status"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "could not run git: No such file or directory");
  ::setenv("PATH", saved_path_.c_str(), 1);
  auto nowhere = run(folder_ / "gone", {"status"});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(to_string(nowhere.error()), "could not run git: No such file or directory");
  ::setenv("PATH", (folder_ / "nothing").c_str(), 1);
  auto listed = git::status(folder_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(to_string(listed.error()), "could not run git: No such file or directory");
}

TEST(GitCheckRemote, AcceptsTheFourFormsWithoutWhiteSpace) {
  struct Case {
    std::string_view address;
    bool accepted;
  };
  const Case cases[] = {
      {"https://github.com/team/api.git", true}, {"ssh://git@host:2222/team/api.git", true},
      {"git@github.com:team/api.git", true},     {"/srv/git/api.git", true},
      {"http://github.com/team/api.git", false}, {"file:///srv/git/api.git", false},
      {"github.com:team/api.git", false},        {"", false},
      {"https://github.com/team/a pi.git", false}, {"https://github.com/team/api.git ", false},
      {"https://github.com/team/\u00A0api", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto checked = check_remote(c.address);
    ASSERT_EQ(checked.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(to_string(checked.error()), "use an https://, ssh:// or git@ repository address");
    }
  }
}

TEST(GitMaskCredentials, HidesUserAndTokenOfEveryAddress) {
  struct Case {
    std::string_view text, masked;
  };
  const Case cases[] = {
      {"https://me:ghp_123@github.com/a/b.git", "https://***@github.com/a/b.git"},
      {"https://ghp_123@github.com/a/b.git", "https://***@github.com/a/b.git"},
      {"ssh://git@host/a.git", "ssh://git@host/a.git"},
      {"ssh://me:pw@host/a.git", "ssh://***@host/a.git"},
      {"git@github.com:a/b.git", "git@github.com:a/b.git"},
      {"fatal: 'https://u:p@x.org/r' and https://y.org/r", "fatal: 'https://***@x.org/r' and https://y.org/r"},
      {"https://u:p@ss@x.org/r", "https://***@x.org/r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask_credentials(c.text), c.masked);
  }
}

TEST(GitReviewUrl, LinksGitHubAndGitLabBranches) {
  struct Case {
    std::string_view origin, branch;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {"git@github.com:owner/name.git", "feature/login",
       "https://github.com/owner/name/compare/feature/login?expand=1"},
      {"https://user:tok@github.com/owner/name.git", "main",
       "https://github.com/owner/name/compare/main?expand=1"},
      {"https://github.com/owner/name.git/", "a b#c",
       "https://github.com/owner/name/compare/a%20b%23c?expand=1"},
      {"https://github.com/owner/name/", "", "https://github.com/owner/name/compare/?expand=1"},
      {"ssh://git@gitlab.com/group/name.git.git", "ünï~",
       "https://gitlab.com/group/name/-/merge_requests/new?merge_request%5Bsource_branch%5D="
       "%C3%BCn%C3%AF%7E"},
      {"http://github.com/owner/name.git", "main", std::nullopt},
      {"ssh://me@github.com/owner/name.git", "main", std::nullopt},
      {"https://GitHub.com/owner/name.git", "main", std::nullopt},
      {"https://github.com:443/owner/name.git", "main", std::nullopt},
      {"https://git.example.com/owner/name.git", "main", std::nullopt},
      {"/srv/git/name.git", "main", std::nullopt},
      {"git", "main", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(review_url(c.origin, c.branch), c.link);
  }
}

TEST_F(FakeGit, PathsArePassedLiterally) {
  git(folder_, {"init", "-q", "-b", "main"});
  write("a*b.kv.yaml", "name: Star\n");
  write("axb.kv.yaml", "name: Other\n");
  write("c:d.kv.yaml", "name: Colon\n");
  auto added = run_paths(folder_, {"add"}, {"a*b.kv.yaml", "c:d.kv.yaml"});
  ASSERT_TRUE(added) << to_string(added.error());
  EXPECT_EQ(git(folder_, {"diff", "--cached", "--name-only"}), "a*b.kv.yaml\nc:d.kv.yaml\n");
}

}  // namespace
}  // namespace kestov::git
