#include "desktop/git.hpp"

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/support/desk.hpp"
#include "team/support/repos.hpp"
#include "workspace/storage.hpp"

namespace kestov::desktop {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using Answered = nlohmann::ordered_json;

class GitCommands : public kestov::testing::Repos, protected testing::Desk {
 protected:
  Answered ok(std::string_view name, json args) {
    const Answer got = call(name, std::move(args));
    EXPECT_TRUE(got.ok) << name << ": " << got.json;
    return Answered::parse(got.json);
  }
  std::string error(std::string_view name, json args) {
    const Answer got = call(name, std::move(args));
    EXPECT_FALSE(got.ok) << name << ": " << got.json;
    const json parsed = json::parse(got.json);
    return parsed.is_string() ? parsed.get<std::string>() : parsed.dump();
  }
};

TEST_F(GitCommands, StatusAnswersTheSummaryInItsKeyOrder) {
  EXPECT_EQ(ok("git_status", {{"dir", folder_.string()}}).dump(),
            R"({"repo":false,"branch":"","branches":[],"upstream":false,"ahead":0,"behind":0,)"
            R"("changes":[],"remote":null,"review_url":null})");
  make_team();
  git(work_, {"remote", "set-url", "origin", "https://asha:ghp_secret@github.com/team/api.git"});
  git(work_, {"branch", "--set-upstream-to=origin/main"});
  write_file(work_ / "users.kv.yaml", "name: Users edited\n");
  write_file(work_ / "new.kv.yaml", "name: New\n");
  EXPECT_EQ(ok("git_status", {{"dir", work_.string()}}).dump(),
            R"({"repo":true,"branch":"main","branches":["main"],"upstream":true,"ahead":0,)"
            R"("behind":0,"changes":[{"path":"users.kv.yaml","status":"changed"},)"
            R"({"path":"new.kv.yaml","status":"new"}],)"
            R"("remote":"https://***@github.com/team/api.git",)"
            R"("review_url":"https://github.com/team/api/compare/main?expand=1"})");
}

// A folder that is missing, is a file or lies in no repository is told as that, not as a
// branch without a remote or a bad branch name; history outside a repository stays empty.
TEST_F(GitCommands, AFaultOfTheFolderItselfIsTheAnswer) {
  const std::string missing = (folder_ / "none").string();
  const std::string file = write_file(folder_ / "notes.txt", "x\n").string();
  const std::string plain = folder_.string();
  const std::string no_folder = "could not run git: No such file or directory";
  const std::string no_directory = "could not run git: Not a directory";
  const std::string no_repository =
      "git: fatal: not a git repository (or any of the parent directories): .git";
  struct Case {
    std::string command;
    std::string dir;
    std::string error;
  };
  const Case cases[] = {
      {"git_pull", missing, no_folder},       {"git_push", missing, no_folder},
      {"git_switch", missing, no_folder},     {"git_history", missing, no_folder},
      {"git_pull", file, no_directory},       {"git_push", file, no_directory},
      {"git_switch", file, no_directory},     {"git_history", file, no_directory},
      {"git_pull", plain, no_repository},     {"git_push", plain, no_repository},
      {"git_switch", plain, no_repository},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " in " + c.dir);
    EXPECT_EQ(error(c.command, {{"dir", c.dir}, {"branch", "b"}, {"create", false},
                                {"path", "a.kv.yaml"}}),
              c.error);
  }
  EXPECT_EQ(ok("git_history", {{"dir", plain}, {"path", "a.kv.yaml"}}).dump(), "[]");
  // A name git refuses is still told as such, in a repository.
  make_team();
  EXPECT_EQ(error("git_switch", {{"dir", work_.string()}, {"branch", "a..b"}, {"create", false}}),
            "`a..b` is not a valid branch name");
}

TEST_F(GitCommands, OpenReviewNeedsAHostWithReviewPages) {
  make_team();
  EXPECT_EQ(error("open_review", {{"dir", work_.string()}}), "no pull request page for this remote");
  EXPECT_EQ(error("open_review", {{"dir", folder_.string()}}), "no pull request page for this remote");
}

TEST_F(GitCommands, AFolderGoesFromInitToPushAndBack) {
  const stdfs::path dir = folder_ / "api";
  stdfs::create_directories(dir);
  const stdfs::path remote = folder_ / "remote.git";
  stdfs::create_directories(remote);
  git(remote, {"init", "-q", "--bare", "-b", "main"});

  EXPECT_EQ(ok("git_init", {{"dir", dir.string()}}), nullptr);
  EXPECT_EQ(error("git_init", {{"dir", dir.string()}}), "this folder is already in a Git repository");
  EXPECT_EQ(ok("git_set_remote", {{"dir", dir.string()}, {"url", remote.string()}}), nullptr);
  write_file(dir / "users.kv.yaml", "name: Users\nmethod: GET\nurl: https://example.com\n"
                                    "auth:\n  type: bearer\n  token: typed-in\n");
  EXPECT_EQ(ok("write_docs", {{"dir", dir.string()}}), (dir / "API.md").string());
  EXPECT_EQ(ok("git_suspects", {{"dir", dir.string()}}).dump(), R"(["users.kv.yaml: bearer token"])");
  write_file(dir / "users.kv.yaml", "name: Users\nmethod: GET\nurl: https://example.com\n");
  EXPECT_EQ(ok("git_suspects", {{"dir", dir.string()}}).dump(), "[]");
  EXPECT_EQ(ok("git_commit", {{"dir", dir.string()}, {"message", "users"}}), 2);
  EXPECT_EQ(ok("git_push", {{"dir", dir.string()}}), nullptr);
  EXPECT_EQ(ok("write_workflow", {{"dir", dir.string()}, {"env", nullptr}}),
            (dir / ".github" / "workflows" / "kestov.yml").string());

  const Answered commits = ok("git_history", {{"dir", dir.string()}, {"path", "users.kv.yaml"}});
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0]["subject"], "users");
  const std::string id = commits[0]["id"];
  EXPECT_EQ(commits[0].dump(), fmt::format(R"({{"id":"{}","author":"Asha Rao","time":{},)"
                                           R"("subject":"users","path":"users.kv.yaml"}})",
                                           id, commits[0]["time"].get<std::int64_t>()));
  const std::string patch = ok("git_diff", {{"dir", dir.string()}, {"id", id}, {"path", "users.kv.yaml"}});
  EXPECT_NE(patch.find("+name: Users\n"), std::string::npos) << patch;
  const Answered request = ok("git_version", {{"dir", dir.string()}, {"id", id}, {"path", "users.kv.yaml"}});
  EXPECT_EQ(request["name"], "Users");
  EXPECT_EQ(request["url"], "https://example.com");
  EXPECT_EQ(error("git_version", {{"dir", dir.string()}, {"id", "xyz"}, {"path", "users.kv.yaml"}}),
            "not a commit id");

  EXPECT_EQ(ok("git_switch", {{"dir", dir.string()}, {"branch", "feature"}, {"create", true}}), nullptr);
  EXPECT_EQ(error("git_switch", {{"dir", dir.string()}, {"branch", "feature"}}),
            "invalid args `create` for command `git_switch`: command git_switch missing required key create");
  EXPECT_EQ(error("git_pull", {{"dir", dir.string()}}),
            "this branch is not on the remote yet: push it first, or switch branch");

  const stdfs::path parent = folder_ / "joined";
  stdfs::create_directories(parent);
  EXPECT_EQ(ok("git_clone", {{"url", remote.string()}, {"parent", parent.string()}}),
            (parent / "remote").string());
  EXPECT_EQ(ok("git_pull", {{"dir", (parent / "remote").string()}}).dump(), "[]");
}

// A file's history, its change in a commit and its old version all take the path of one file
// under the rule of a request path: no hidden name, no "..", no root, and (for the two that
// read one commit's file) some name at all; a link is judged by where it leads.
TEST_F(GitCommands, FilePathsFollowTheRuleOfARequestPath) {
  make_team();
  const std::string hidden = "name: Hidden\nmethod: GET\nurl: https://example.com/h\n";
  write_file(work_ / ".hidden" / "x.kv.yaml", hidden);
  write_file(work_ / "d" / ".x.kv.yaml", hidden);
  stdfs::create_directory_symlink(".hidden", work_ / "hidlink");
  commit_all(work_, "hidden files");
  const std::string id = head(work_);
  const std::string dir = work_.string();
  const auto escapes = [](std::string_view path) {
    return fmt::format("parse error: path escapes the collection: {}", path);
  };
  for (std::string_view path :
       {".hidden/x.kv.yaml", "d/.x.kv.yaml", "..", "../work/users.kv.yaml", "/etc/passwd"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(error("git_diff", {{"dir", dir}, {"id", id}, {"path", path}}), escapes(path));
    EXPECT_EQ(error("git_version", {{"dir", dir}, {"id", id}, {"path", path}}), escapes(path));
    EXPECT_EQ(error("git_history", {{"dir", dir}, {"path", path}}), escapes(path));
  }
  for (std::string_view path : {"", ".", "./"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(error("git_diff", {{"dir", dir}, {"id", id}, {"path", path}}), escapes(path));
    EXPECT_EQ(error("git_version", {{"dir", dir}, {"id", id}, {"path", path}}), escapes(path));
  }
  EXPECT_EQ(error("git_history", {{"dir", dir}, {"path", "hidlink/x.kv.yaml"}}),
            escapes("hidlink/x.kv.yaml"));
  // A folder, in the work tree or only in the commit, would take in every file below it.
  stdfs::create_directories(work_ / "gone");
  write_file(work_ / "gone" / ".y.kv.yaml", hidden);
  commit_all(work_, "gone");
  const std::string gone = head(work_);
  stdfs::remove_all(work_ / "gone");
  commit_all(work_, "no more gone");
  struct Folder {
    std::string id;
    std::string path;
  };
  for (const Folder& f : {Folder{id, "d"}, Folder{id, "d/"}, Folder{gone, "gone"}}) {
    SCOPED_TRACE(f.path);
    const std::string folder = fmt::format("{} is a folder, not a request", f.path);
    if (f.id == id) EXPECT_EQ(error("git_history", {{"dir", dir}, {"path", f.path}}), folder);
    EXPECT_EQ(error("git_version", {{"dir", dir}, {"id", f.id}, {"path", f.path}}), folder);
    EXPECT_EQ(error("git_diff", {{"dir", dir}, {"id", f.id}, {"path", f.path}}), folder);
  }
  // The commit that removed the folder shows nothing below the name.
  EXPECT_EQ(ok("git_diff", {{"dir", dir}, {"id", head(work_)}, {"path", "gone"}}), "");
  // Names are taken as written, never as patterns.
  EXPECT_EQ(ok("git_history", {{"dir", dir}, {"path", "d/*"}}).dump(), "[]");
  EXPECT_EQ(ok("git_diff", {{"dir", dir}, {"id", id}, {"path", "d/*"}}), "");
  // A plain path still reads as before; the id is checked first.
  EXPECT_EQ(ok("git_version", {{"dir", dir}, {"id", id}, {"path", "users.kv.yaml"}})["name"],
            "Users");
  EXPECT_EQ(error("git_diff", {{"dir", dir}, {"id", "xyz"}, {"path", ".hidden/x.kv.yaml"}}),
            "not a commit id");
}

// A collection may be a folder inside a repository: history takes the file's path in the
// collection and names each commit's file from the repository's top, the form diff and
// version take back; the rule of a request path holds there from the top, so a hidden name or
// a folder anywhere in the repository is refused as it is in the collection.
TEST_F(GitCommands, ACollectionInAFolderOfTheRepositoryNamesItsFilesFromTheTop) {
  const stdfs::path repo = folder_ / "r";
  const stdfs::path coll = repo / "rsub" / "coll";
  stdfs::create_directories(coll);
  git(repo, {"init", "-q", "-b", "main"});
  write_file(repo / "rsub" / ".hidden" / "x.kv.yaml",
             "name: Hidden\nmethod: GET\nurl: https://example.com/h\n");
  write_file(coll / "users.kv.yaml", "name: Users\nmethod: GET\nurl: https://example.com/u\n");
  commit_all(repo, "first");
  const std::string first = head(repo);
  git(repo, {"mv", "rsub/coll/users.kv.yaml", "rsub/coll/people.kv.yaml"});
  commit_all(repo, "renamed");
  const std::string dir = coll.string();
  const auto escapes = [](std::string_view path) {
    return fmt::format("parse error: path escapes the collection: {}", path);
  };

  const Answered people = ok("git_history", {{"dir", dir}, {"path", "people.kv.yaml"}});
  ASSERT_EQ(people.size(), 2u) << people.dump();
  EXPECT_EQ(people[0]["path"], "rsub/coll/people.kv.yaml");
  EXPECT_EQ(people[1]["path"], "rsub/coll/users.kv.yaml");
  EXPECT_EQ(ok("git_version", {{"dir", dir}, {"id", people[1]["id"]}, {"path", people[1]["path"]}})["name"],
            "Users");
  const std::string patch =
      ok("git_diff", {{"dir", dir}, {"id", people[1]["id"]}, {"path", people[1]["path"]}});
  EXPECT_NE(patch.find("+name: Users\n"), std::string::npos) << patch;

  for (const char* command : {"git_version", "git_diff"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(error(command, {{"dir", dir}, {"id", first}, {"path", "rsub/.hidden/x.kv.yaml"}}),
              escapes("rsub/.hidden/x.kv.yaml"));
    EXPECT_EQ(error(command, {{"dir", dir}, {"id", first}, {"path", "../../x.kv.yaml"}}),
              escapes("../../x.kv.yaml"));
    EXPECT_EQ(error(command, {{"dir", dir}, {"id", first}, {"path", "rsub"}}),
              "rsub is a folder, not a request");
  }
}

TEST_F(GitCommands, ApiMdThroughALinkNeverReachesTheLinksTarget) {
  const stdfs::path dir = folder_ / "api";
  write_file(folder_ / "outside" / "notes.md", fmt::format("{}\nkept\n", storage::kDocsMarker));
  write_file(dir / "users.kv.yaml", "name: Users\nmethod: GET\nurl: https://example.com\n");
  stdfs::create_symlink(folder_ / "outside" / "notes.md", dir / "API.md");
  EXPECT_EQ(ok("write_docs", {{"dir", dir.string()}}), (dir / "API.md").string());
  EXPECT_EQ(content(folder_ / "outside" / "notes.md"), fmt::format("{}\nkept\n", storage::kDocsMarker));
  EXPECT_FALSE(stdfs::is_symlink(dir / "API.md"));
}

}  // namespace
}  // namespace kestov::desktop
