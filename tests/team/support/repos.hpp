#pragma once
// Real git repositories in a test's folder: a work tree with a local bare remote, and a
// second clone standing for a team mate. git runs with no user or system configuration and a
// fixed identity, so the tests see the same git on every machine. Header-only, so the desktop
// tests can use it too.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch.hpp"
#include "team/git.hpp"

namespace kestov::testing {

// The identity and configuration every git of a test process sees, the runner's included.
inline void quiet_git_environment() {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Asha Rao", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "asha@example.com", 1);
  ::setenv("GIT_COMMITTER_NAME", "Asha Rao", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "asha@example.com", 1);
}

class Repos : public Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    quiet_git_environment();
    git::limits() = {};
  }
  void TearDown() override {
    git::limits() = {};
    Scratch::TearDown();
  }

  // git in `where`; the test fails when it does.
  static std::string git(const std::filesystem::path& where, const std::vector<std::string>& args) {
    auto out = git::run(where, args);
    EXPECT_TRUE(out) << (out ? "" : to_string(out.error()));
    return out.value_or("");
  }
  static void commit_all(const std::filesystem::path& where, const std::string& message) {
    git(where, {"add", "-A"});
    git(where, {"commit", "-q", "-m", message});
  }
  static std::string head(const std::filesystem::path& where) {
    std::string out = git(where, {"rev-parse", "HEAD"});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // `folder_/remote.git` (bare), `folder_/work` cloned from it with one commit pushed, and
  // `folder_/mate` a second clone.
  void make_team() {
    remote_ = folder_ / "remote.git";
    work_ = folder_ / "work";
    mate_ = folder_ / "mate";
    std::filesystem::create_directories(remote_);
    git(remote_, {"init", "-q", "--bare", "-b", "main"});
    git(folder_, {"clone", "-q", remote_.string(), "work"});
    git(work_, {"switch", "-q", "-c", "main"});
    write_file(work_ / "users.kv.yaml", "name: Users\nmethod: GET\nurl: https://example.com/users\n");
    commit_all(work_, "first");
    git(work_, {"push", "-q", "-u", "origin", "main"});
    git(folder_, {"clone", "-q", remote_.string(), "mate"});
  }

  std::filesystem::path remote_, work_, mate_;
};

}  // namespace kestov::testing
