#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/request.hpp"
#include "team/git.hpp"
#include "team/support/repos.hpp"

namespace kestov::git {
namespace {

namespace stdfs = std::filesystem;

class GitCommands : public testing::Repos {
 protected:
  static std::string error_of(const auto& result) {
    return result ? std::string("(succeeded)") : to_string(result.error());
  }
};

TEST_F(GitCommands, InitStartsMainAndRefusesANestedFolder) {
  ASSERT_TRUE(init(folder_));
  EXPECT_EQ(git(folder_, {"symbolic-ref", "--short", "HEAD"}), "main\n");
  stdfs::create_directories(folder_ / "api");
  EXPECT_EQ(error_of(init(folder_ / "api")), "this folder is already in a Git repository");
}

TEST_F(GitCommands, SetRemoteAddsThenReplacesTheOrigin) {
  git(folder_, {"init", "-q", "-b", "main"});
  EXPECT_EQ(error_of(set_remote(folder_, "https://github.com/team/api.git ")),
            "use an https://, ssh:// or git@ repository address");
  ASSERT_TRUE(set_remote(folder_, "https://github.com/team/api.git"));
  ASSERT_TRUE(set_remote(folder_, "git@github.com:team/other.git"));
  EXPECT_EQ(git(folder_, {"remote", "get-url", "origin"}), "git@github.com:team/other.git\n");
}

TEST_F(GitCommands, CloneNamesTheFolderAfterTheAddress) {
  make_team();
  const stdfs::path parent = folder_ / "joined";
  stdfs::create_directories(parent);
  auto cloned = clone(remote_.string() + "/", parent);
  ASSERT_TRUE(cloned) << error_of(cloned);
  EXPECT_EQ(*cloned, parent / "remote");
  EXPECT_TRUE(stdfs::exists(parent / "remote" / "users.kv.yaml"));
  EXPECT_EQ(error_of(clone(remote_.string(), parent)),
            fmt::format("{} already exists", (parent / "remote").string()));
  for (std::string_view address : {"https://example.com/team/.git", "git@example.com:team/.hidden",
                                   "https://example.com/-x.git"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(error_of(clone(address, parent)), "could not work out a folder name from that address");
  }
  EXPECT_EQ(error_of(clone("file:///srv/a.git", parent)),
            "use an https://, ssh:// or git@ repository address");
}

TEST_F(GitCommands, CommitTakesOnlyTheCollectionsFiles) {
  make_team();
  EXPECT_EQ(error_of(commit(work_, "   ")), "write a short message saying what changed");
  EXPECT_EQ(error_of(commit(work_, "nothing")), "there is nothing to commit");
  write_file(work_ / "orders.kv.yaml", "name: Orders\n");
  write_file(work_ / "notes.txt", "mine\n");
  stdfs::remove(work_ / "users.kv.yaml");
  auto count = commit(work_, "  orders instead of users \n");
  ASSERT_TRUE(count) << error_of(count);
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(git(work_, {"log", "-1", "--format=%s"}), "orders instead of users\n");
  EXPECT_EQ(git(work_, {"show", "--name-status", "--format="}), "A\torders.kv.yaml\nD\tusers.kv.yaml\n");
  EXPECT_EQ(git(work_, {"status", "--porcelain"}), "?? notes.txt\n");
}

TEST_F(GitCommands, PullRebasesAndListsWhatChanged) {
  make_team();
  write_file(mate_ / "orders.kv.yaml", "name: Orders\n");
  commit_all(mate_, "orders");
  git(mate_, {"push", "-q"});
  write_file(work_ / "untracked.txt", "fine\n");
  auto pulled = pull(work_);
  ASSERT_TRUE(pulled) << error_of(pulled);
  EXPECT_EQ(*pulled, std::vector<std::string>{"orders.kv.yaml"});
  EXPECT_EQ(pull(work_).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
}

TEST_F(GitCommands, PullRefusesWithoutUpstreamOrWithTrackedChanges) {
  make_team();
  write_file(work_ / "users.kv.yaml", "name: Users edited\n");
  EXPECT_EQ(error_of(pull(work_)),
            "commit your changes first (this includes other files in the same repository)");
  git(work_, {"checkout", "-q", "--", "users.kv.yaml"});
  git(work_, {"switch", "-q", "-c", "local"});
  EXPECT_EQ(error_of(pull(work_)),
            "this branch is not on the remote yet: push it first, or switch branch");
}

TEST_F(GitCommands, AConflictingPullIsUndoneAndExplained) {
  make_team();
  write_file(mate_ / "users.kv.yaml", "name: Users by mate\n");
  commit_all(mate_, "mate");
  git(mate_, {"push", "-q"});
  write_file(work_ / "users.kv.yaml", "name: Users by me\n");
  commit_all(work_, "me");
  const std::string before = head(work_);
  const std::string shown = error_of(pull(work_));
  EXPECT_TRUE(shown.starts_with("your changes and your team's touch the same lines. Nothing was "
                                "changed. Merge them with your Git tool or a pull request. (git: "))
      << shown;
  EXPECT_TRUE(shown.ends_with(")")) << shown;
  EXPECT_EQ(head(work_), before);
  EXPECT_EQ(git(work_, {"status", "--porcelain"}), "");
  EXPECT_EQ(content(work_ / "users.kv.yaml"), "name: Users by me\n");
}

TEST_F(GitCommands, APullLeavesTheUsersOwnRebaseAlone) {
  make_team();
  write_file(work_ / "users.kv.yaml", "name: one\n");
  commit_all(work_, "one");
  write_file(work_ / "users.kv.yaml", "name: two\n");
  commit_all(work_, "two");
  // The user's own interactive rebase, stopped at its first commit for editing.
  ::setenv("GIT_SEQUENCE_EDITOR", "sed -i 1s/^pick/edit/", 1);
  git(work_, {"rebase", "-q", "-i", "HEAD~2"});
  ::unsetenv("GIT_SEQUENCE_EDITOR");
  ASSERT_TRUE(stdfs::exists(work_ / ".git" / "rebase-merge"));
  EXPECT_EQ(error_of(pull(work_)),
            "a rebase or merge is in progress: finish or abort it with your Git tool first");
  EXPECT_TRUE(stdfs::exists(work_ / ".git" / "rebase-merge"));
}

TEST_F(GitCommands, APullThatCannotReachTheRemoteGivesGitsOwnError) {
  make_team();
  stdfs::rename(remote_, folder_ / "moved.git");
  const std::string shown = error_of(pull(work_));
  EXPECT_TRUE(shown.starts_with("git: ")) << shown;
  EXPECT_EQ(shown.find("same lines"), std::string::npos) << shown;
}

TEST_F(GitCommands, PushPublishesANewBranchAndExplainsARefusal) {
  make_team();
  const stdfs::path alone = folder_ / "alone";
  stdfs::create_directories(alone);
  git(alone, {"init", "-q", "-b", "main"});
  EXPECT_EQ(error_of(push(alone)), "add the repository address first");
  git(work_, {"switch", "-q", "-c", "feature"});
  write_file(work_ / "f.kv.yaml", "name: F\n");
  commit_all(work_, "f");
  ASSERT_TRUE(push(work_)) << error_of(push(work_));
  EXPECT_EQ(git(work_, {"rev-parse", "--abbrev-ref", "@{upstream}"}), "origin/feature\n");

  git(work_, {"switch", "-q", "main"});
  write_file(mate_ / "m.kv.yaml", "name: M\n");
  commit_all(mate_, "m");
  git(mate_, {"push", "-q"});
  write_file(work_ / "w.kv.yaml", "name: W\n");
  commit_all(work_, "w");
  const std::string shown = error_of(push(work_));
  EXPECT_TRUE(shown.starts_with("your team pushed first: pull, then push. (git: ")) << shown;
  EXPECT_NE(shown.find("rejected"), std::string::npos) << shown;
}

TEST_F(GitCommands, SwitchChecksTheNameFirst) {
  make_team();
  for (std::string_view name : {"-b", "has space", "a..b", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(switch_branch(work_, name, true)), fmt::format("`{}` is not a valid branch name", name));
  }
  ASSERT_TRUE(switch_branch(work_, "feature", true));
  EXPECT_EQ(git(work_, {"branch", "--show-current"}), "feature\n");
  ASSERT_TRUE(switch_branch(work_, "main", false));
  EXPECT_EQ(git(work_, {"branch", "--show-current"}), "main\n");
  const std::string shown = error_of(switch_branch(work_, "feature", true));
  EXPECT_TRUE(shown.starts_with("git: fatal: a branch named 'feature' already exists")) << shown;
}

TEST_F(GitCommands, HistoryFollowsRenamesAndDiffAndVersionShowOldStates) {
  make_team();
  EXPECT_EQ(error_of(history(work_, "../x.kv.yaml")), "parse error: path escapes the collection: ../x.kv.yaml");
  EXPECT_EQ(error_of(history(work_, "/etc/passwd")), "parse error: path escapes the collection: /etc/passwd");
  EXPECT_TRUE(history(folder_, "users.kv.yaml").value_or(std::vector<Commit>{{}}).empty());
  stdfs::create_directories(work_ / "api");
  git(work_, {"mv", "users.kv.yaml", "api/people.kv.yaml"});
  commit_all(work_, "moved");
  write_file(work_ / "api" / "people.kv.yaml",
             "name: Users\nmethod: POST\nurl: https://example.com/users\n");
  commit_all(work_, "post now");
  auto commits = history(work_ / "api", "people.kv.yaml");
  ASSERT_TRUE(commits) << error_of(commits);
  ASSERT_EQ(commits->size(), 3u);
  EXPECT_EQ((*commits)[0].subject, "post now");
  EXPECT_EQ((*commits)[0].path, "api/people.kv.yaml");
  EXPECT_EQ((*commits)[0].author, "Asha Rao");
  EXPECT_EQ((*commits)[0].id.size(), 40u);
  EXPECT_GT((*commits)[0].time, 1'600'000'000);
  EXPECT_EQ((*commits)[2].subject, "first");
  EXPECT_EQ((*commits)[2].path, "users.kv.yaml");

  const std::string patch = diff(work_, (*commits)[0].id, "api/people.kv.yaml").value_or("");
  EXPECT_NE(patch.find("-method: GET\n+method: POST\n"), std::string::npos) << patch;
  EXPECT_EQ(patch.find("post now"), std::string::npos);
  EXPECT_EQ(diff(work_, (*commits)[0].id, "users.kv.yaml").value_or("?"), "");

  auto old = version(work_ / "api", (*commits)[2].id.substr(0, 7), "users.kv.yaml");
  ASSERT_TRUE(old) << error_of(old);
  EXPECT_EQ(old->method, "GET");
  EXPECT_EQ(old->name, "Users");
  for (std::string_view id : {"abcdef", "abcdefg", "abc def0"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_of(diff(work_, id, "x")), "not a commit id");
    EXPECT_EQ(error_of(version(work_, id, "x")), "not a commit id");
  }
  write_file(work_ / "notes.txt", "- just\n- a list\n");
  commit_all(work_, "notes");
  const std::string shown = error_of(version(work_, head(work_), "notes.txt"));
  EXPECT_TRUE(shown.starts_with("parse error: ")) << shown;
}

TEST_F(GitCommands, AHugeBlobEndsWithAClearError) {
  make_team();
  write_file(work_ / "big.kv.yaml", std::string(300'000, 'x'));
  commit_all(work_, "big");
  git::limits().output = 100'000;
  EXPECT_EQ(error_of(diff(work_, head(work_), "big.kv.yaml")), "git printed more than 100000 bytes, so it was stopped");
}

}  // namespace
}  // namespace kestov::git
