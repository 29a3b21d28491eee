/*
 * Drives the request, folder and environment commands against a real collection on disk and checks
 * both what they answer and what they leave behind. A test lays out files and links under root_,
 * sends a command through ok() or error() with the arguments with() completes, then looks at the
 * disk again. The folder named outside, beside the collection, stands for everything the commands
 * must not reach. Tests that delete use a second fixture, which points XDG_DATA_HOME at a folder
 * of its own before any command runs, so the user's trash is not touched.
 */
#include "desktop/files.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "desktop/support/desk.hpp"
#include "support/scratch.hpp"

namespace kestov::desktop {
namespace {
namespace stdfs = std::filesystem;
using nlohmann::json;
using Answered = nlohmann::ordered_json;  // answers keep the order they were written in

class FileCommands : public kestov::testing::CollectionScratch, protected testing::Desk {
 protected:
  // The answer's value; fails the test when the command answered an error.
  Answered ok(std::string_view name, json args) {
    // EXPECT is used because a fatal ASSERT only compiles in a function returning void. After an
    // unexpected error the parse still runs and the caller gets the error text as the value.
    const Answer got = call(name, std::move(args));
    EXPECT_TRUE(got.ok) << got.json;
    return Answered::parse(got.json);
  }
  // The answer's error text; fails the test when the command succeeded.
  std::string error(std::string_view name, json args) {
    const Answer got = call(name, std::move(args));
    EXPECT_FALSE(got.ok) << got.json;
    // Errors arrive as a JSON string, so the text is unwrapped here and tests can compare it
    // without quotes and escapes.
    return json::parse(got.json).get<std::string>();
  }
  // Takes the arguments by value, so a shared table row is not changed. An empty {} arrives as a
  // null json, which becomes an object when its first key is assigned.
  json with(json args) {
    args["dir"] = root_.string();
    return args;
  }
  // An answer's error is one line: a control character in the path shows escaped.
  static std::string escapes(std::string_view path) {
    return fmt::format("parse error: path escapes the collection: {}", text::printable(path));
  }
  static json request(std::string_view name) {
    return json{{"name", name}, {"method", "GET"}, {"url", "https://api.test/users"}};
  }
};

TEST_F(FileCommands, ListRequestsLeavesOutBrokenFilesToolFoldersAndLinks) {
  write("b.kv.yaml", "name: B\nmethod: POST\nurl: x\n");
  write("api/a.kv.yaml", "name: A\nmethod: GET\nurl: x\nseq: 1\n");
  write("broken.kv.yaml", "name: [unclosed\n");
  for (std::string_view hidden : {".git/h.kv.yaml", "target/t.kv.yaml", "node_modules/n.kv.yaml"}) {
    write(hidden, "name: hidden\nmethod: GET\nurl: x\n");
  }
  // The link leads to a file that is itself listed. B appears once in the answer, so links are
  // skipped rather than followed.
  stdfs::create_symlink(root_ / "b.kv.yaml", root_ / "link.kv.yaml");
  EXPECT_EQ(ok("list_requests", with({})).dump(),
            R"([{"path":"api/a.kv.yaml","name":"A","method":"GET"},)"
            R"({"path":"b.kv.yaml","name":"B","method":"POST"}])");
  // A broken file is left out silently, but a collection folder that does not exist is an error
  // and not an empty list.
  EXPECT_EQ(error("list_requests", {{"dir", (root_ / "none").string()}}),
            "io error: No such file or directory (os error 2)");
}

TEST_F(FileCommands, LoadRequestReadsOnlyInsideTheCollection) {
  write("a/b.kv.yaml", "name: B\nmethod: GET\nurl: https://api.test/b\n");
  // The target is a real, valid request, so a refusal below comes from the check of the path and
  // not from a file that could not be found.
  write_file(folder_ / "outside" / "secrets.kv.yaml", "name: secret\nmethod: GET\nurl: x\n");
  stdfs::create_directory_symlink(folder_ / "outside", root_ / "out");
  const Answered loaded = ok("load_request", with({{"path", "a/./b.kv.yaml"}}));
  EXPECT_EQ(loaded["name"], "B");
  EXPECT_EQ(loaded["url"], "https://api.test/b");
  // Covers a parent step, an absolute path, a leading dot, a folder link leading out, a climb that
  // starts inside, and an embedded NUL. A dot between names is accepted above, while the leading
  // one in "./a/b.kv.yaml" is refused although the file exists. The NUL entry needs its length of
  // 19 spelled out, since a view built from the bare literal would end after the two dots.
  const std::string_view hostile[] = {
      "../outside/secrets.kv.yaml",
      "/etc/x.kv.yaml",
      "./a/b.kv.yaml",
      "out/secrets.kv.yaml",
      "a/../../outside/secrets.kv.yaml",
      std::string_view("..\0/secrets.kv.yaml", 19)};
  for (std::string_view path : hostile) {
    SCOPED_TRACE(path);
    EXPECT_EQ(error("load_request", with({{"path", path}})), escapes(path));
  }
  // The collection folder is checked for a NUL as well, but answers the system's invalid argument
  // error, not the escape message. Cut at the NUL, this value would name the root folder "/".
  EXPECT_EQ(error("load_request", {{"dir", std::string("/\0", 2) + root_.string()},
                                   {"path", "a/b.kv.yaml"}}),
            "io error: Invalid argument (os error 22)");
  EXPECT_EQ(error("load_request", with({{"path", "none.kv.yaml"}})),
            "io error: No such file or directory (os error 2)");
  write("broken.kv.yaml", "name: [unclosed\n");
  // The parse error names the file by its full path, then gives the parser's own text, of which
  // only the presence is relied on.
  const std::string parse = fmt::format("parse error: {}: ", (root_ / "broken.kv.yaml").string());
  EXPECT_TRUE(error("load_request", with({{"path", "broken.kv.yaml"}})).starts_with(parse));
  EXPECT_EQ(error("load_request", with({})),
            "invalid args `path` for command `load_request`: command load_request missing "
            "required key path");
}

TEST_F(FileCommands, SaveRequestNumbersNewFilesAndWritesOnlyInside) {
  // With a null path the file name comes from the request's name, the space turned into a hyphen.
  EXPECT_EQ(ok("save_request", with({{"path", nullptr}, {"request", request("List users")}})),
            "List-users.kv.yaml");
  // Leaving the path out means the same as null. List-users.kv.yaml is taken by now, so the new
  // file gets the number 2 and the first one is kept.
  EXPECT_EQ(ok("save_request", with({{"request", request("List users")}})),
            "List-users-2.kv.yaml");
  stdfs::create_directories(root_ / "api");
  // The answer is the tidied path, with the doubled slash reduced to one. Callers should keep this
  // answer and not the path they sent.
  EXPECT_EQ(ok("save_request", with({{"path", "api//x.kv.yaml"}, {"request", request("X")}})),
            "api/x.kv.yaml");
  EXPECT_EQ(ok("load_request", with({{"path", "api/x.kv.yaml"}}))["name"], "X");

  stdfs::create_directory_symlink(folder_ / "outside", root_ / "out");
  const std::string_view hostile[] = {
      "../outside/x.kv.yaml",
      "/tmp/x.kv.yaml",
      "out/x.kv.yaml",
      std::string_view("..\0x", 4)};
  for (std::string_view path : hostile) {
    SCOPED_TRACE(path);
    EXPECT_EQ(error("save_request", with({{"path", path}, {"request", request("x")}})),
              escapes(path));
  }
  // The refusals must come before any write: a temporary file left in the linked folder would fail
  // this check too.
  EXPECT_TRUE(stdfs::is_empty(folder_ / "outside"));
  // Saving does not create missing folders, which is why api is made by hand above. The failed
  // save leaves no none folder behind either.
  EXPECT_EQ(error("save_request", with({{"path", "none/x.kv.yaml"}, {"request", request("x")}})),
            "io error: No such file or directory (os error 2)");
  EXPECT_FALSE(stdfs::exists(root_ / "none"));
  // The request is decoded into its record before anything is saved, so a plain string is refused
  // as an argument error.
  EXPECT_EQ(error("save_request", with({{"path", nullptr}, {"request", "GET"}})),
            "invalid args `request` for command `save_request`: invalid type: string \"GET\", "
            "expected struct Request");
}

// The interface compares what load_request answers for a path an outside writer touched with
// the tab it holds: every load must read the disk afresh, and a gone file must fail to load.
TEST_F(FileCommands, LoadsSeeOutsideEditsAndTheLastSaveWins) {
  ASSERT_EQ(ok("save_request", with({{"path", nullptr}, {"request", request("Mine")}})),
            "Mine.kv.yaml");
  write("Mine.kv.yaml", "name: Theirs\nmethod: GET\nurl: https://api.test/theirs\n");
  EXPECT_EQ(ok("load_request", with({{"path", "Mine.kv.yaml"}}))["name"], "Theirs");
  // Saving to a given path replaces what is there without a conflict error, even when another
  // program wrote it last. Noticing the change is left to the caller, who can load first.
  ok("save_request", with({{"path", "Mine.kv.yaml"}, {"request", request("Mine again")}}));
  EXPECT_EQ(ok("load_request", with({{"path", "Mine.kv.yaml"}}))["name"], "Mine again");
  EXPECT_EQ(names(root_), std::vector<std::string>{"Mine.kv.yaml"});  // no temporary left
  stdfs::remove(root_ / "Mine.kv.yaml");
  EXPECT_EQ(error("load_request", with({{"path", "Mine.kv.yaml"}})),
            "io error: No such file or directory (os error 2)");
}

TEST_F(FileCommands, RenameRequestKeepsTheFolderAndAnswersTheNewPath) {
  stdfs::create_directories(root_ / "api");
  const std::string path = "api/List-users.kv.yaml";
  ok("save_request", with({{"path", path}, {"request", request("List users")}}));
  // The new name leads to the file's present name. The file must not count as taken by itself, or
  // this would answer List-users-2.
  EXPECT_EQ(ok("rename_request", with({{"path", path}, {"name", "List-users"}})), path);
  // Only the case of one letter changes, and the file still moves to the new spelling.
  EXPECT_EQ(ok("rename_request", with({{"path", path}, {"name", "List Users"}})),
            "api/List-Users.kv.yaml");
  ok("save_request", with({{"path", "api/All-users.kv.yaml"}, {"request", request("taken")}}));
  // All-users.kv.yaml belongs to another request, so the renamed one is numbered and the other is
  // left as it was.
  EXPECT_EQ(ok("rename_request", with({{"path", "api/List-Users.kv.yaml"}, {"name", "All users"}})),
            "api/All-users-2.kv.yaml");
  // Exactly two entries remain: the old name is gone after each rename, and nothing was
  // overwritten.
  EXPECT_EQ(names(root_ / "api"),
            (std::vector<std::string>{"All-users-2.kv.yaml", "All-users.kv.yaml"}));
  // The name inside the file keeps its space; the hyphen and the number belong to the file name
  // only.
  EXPECT_EQ(ok("load_request", with({{"path", "api/All-users-2.kv.yaml"}}))["name"], "All users");
  EXPECT_EQ(error("rename_request", with({{"path", "../x.kv.yaml"}, {"name", "y"}})),
            escapes("../x.kv.yaml"));
  EXPECT_EQ(error("rename_request", with({{"path", "api/All-users.kv.yaml"}})),
            "invalid args `name` for command `rename_request`: command rename_request missing "
            "required key name");
}

// A link inside the collection is renamed as itself: it takes the new name (numbered when
// taken) and still leads where it led; the file it leads to gets the new name inside and is
// never removed, and no other file is either.
TEST_F(FileCommands, RenameRequestOfALinkMovesTheLinkItself) {
  struct Case {
    std::string link, target, name, answer;
    std::vector<std::string> api;  // the folder's entries afterwards
  };
  // The rows are a plain rename, a change of case, a name the link already has, a name differing
  // only in case from the target's file, and a taken name on a link into another folder. "Real"
  // beside real.kv.yaml gives two entries, so the table needs a file system that tells case apart.
  // In the last row Taken.kv.yaml exists, so the answer is Taken-2.
  const Case cases[] = {
      {"api/Link.kv.yaml", "real.kv.yaml", "All users", "api/All-users.kv.yaml",
       {"All-users.kv.yaml", "real.kv.yaml"}},
      {"api/link-a.kv.yaml", "real.kv.yaml", "Link A", "api/Link-A.kv.yaml",
       {"Link-A.kv.yaml", "real.kv.yaml"}},
      {"api/Link.kv.yaml", "real.kv.yaml", "Link", "api/Link.kv.yaml",
       {"Link.kv.yaml", "real.kv.yaml"}},
      {"api/Link.kv.yaml", "real.kv.yaml", "Real", "api/Real.kv.yaml",
       {"Real.kv.yaml", "real.kv.yaml"}},
      {"api/Link.kv.yaml", "../other/far.kv.yaml", "Taken", "api/Taken-2.kv.yaml",
       {"Taken-2.kv.yaml", "Taken.kv.yaml", "real.kv.yaml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " " + c.name);
    // Each row starts from an empty collection, since files left by the row before would change
    // the numbering and the expected entries.
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ / "api");
    stdfs::create_directories(root_ / "other");
    ok("save_request", with({{"path", "api/real.kv.yaml"}, {"request", request("Real one")}}));
    ok("save_request", with({{"path", "other/far.kv.yaml"}, {"request", request("Far")}}));
    if (c.name == "Taken") {
      ok("save_request", with({{"path", "api/Taken.kv.yaml"}, {"request", request("taken")}}));
    }
    stdfs::create_symlink(c.target, root_ / c.link);
    // A relative link resolves from the folder that holds it, so the target is joined to the
    // link's parent: api/../other/far.kv.yaml in the last row.
    const stdfs::path target = (root_ / c.link).parent_path() / c.target;
    EXPECT_EQ(ok("rename_request", with({{"path", c.link}, {"name", c.name}})), c.answer);
    EXPECT_EQ(names(root_ / "api"), c.api);
    // Writing the new name through a rename over the link would leave a regular file here. This
    // check catches that, and the next one that the link still reaches the same file.
    EXPECT_TRUE(stdfs::is_symlink(root_ / c.answer));
    EXPECT_TRUE(stdfs::equivalent(root_ / c.answer, target));
    EXPECT_EQ(ok("load_request", with({{"path", c.answer}}))["name"], c.name);
    EXPECT_TRUE(stdfs::is_regular_file(root_ / "other/far.kv.yaml"));
  }
}

// The trash of this process: GLib reads XDG_DATA_HOME once, so every test shares one folder,
// on the same file system as the collections so that GIO uses it rather than a volume's own.
class TrashCommands : public FileCommands {
 protected:
  // The static local is built once, so every test in the process gets the same path. The process
  // id keeps test binaries running at the same time out of each other's trash.
  static stdfs::path trash_home() {
    static const stdfs::path home =
        stdfs::path(::testing::TempDir()) / fmt::format("kestov-trash-{}", ::getpid());
    return home;
  }
  void SetUp() override {
    FileCommands::SetUp();
    // The value is copied into a string because the pointer from getenv may no longer hold once
    // setenv changes the variable.
    const char* before = std::getenv("XDG_DATA_HOME");
    before_ = before ? std::optional<std::string>(before) : std::nullopt;
    stdfs::create_directories(trash_home());
    ::setenv("XDG_DATA_HOME", trash_home().c_str(), 1);
  }
  // Emptying the folder lets the next test start without old trash, which checks for absent
  // entries depend on. A variable that was unset before is unset again and not left as an empty
  // string.
  void TearDown() override {
    stdfs::remove_all(trash_home());
    if (before_) ::setenv("XDG_DATA_HOME", before_->c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
    FileCommands::TearDown();
  }
  std::optional<std::string> before_;
};

TEST_F(TrashCommands, DeleteRequestMovesTheFileToTheTrash) {
  write("api/a.kv.yaml", "name: A\nmethod: GET\nurl: x\n");
  EXPECT_EQ(ok("delete_request", with({{"path", "api/a.kv.yaml"}})), nullptr);
  EXPECT_FALSE(stdfs::exists(root_ / "api" / "a.kv.yaml"));
  // The desktop trash keeps the file itself under files and a record of where it came from under
  // info, so both are checked to show a real move to the trash.
  EXPECT_EQ(content(trash_home() / "Trash" / "files" / "a.kv.yaml"),
            "name: A\nmethod: GET\nurl: x\n");
  EXPECT_TRUE(stdfs::exists(trash_home() / "Trash" / "info" / "a.kv.yaml.trashinfo"));
  // The file is already gone, so a second deletion is an error, worded as a trash failure and not
  // as the io error that load_request gives.
  EXPECT_TRUE(error("delete_request", with({{"path", "api/a.kv.yaml"}}))
                  .starts_with("Error during a `trash` operation: "));
}

TEST_F(TrashCommands, DeleteRequestNeverLeavesTheCollectionNorDeletesForGood) {
  write("keep.kv.yaml", "name: keep\nmethod: GET\nurl: x\n");
  write_file(folder_ / "outside" / "x.kv.yaml", "name: x\nmethod: GET\nurl: x\n");
  stdfs::create_directory_symlink(folder_ / "outside", root_ / "out");
  // This link has an ordinary name at the top of the collection, but the file it leads to lies
  // outside. Deletion refuses it, so a harmless looking name is not enough.
  stdfs::create_symlink(folder_ / "outside" / "x.kv.yaml", root_ / "far.kv.yaml");
  // The last entry is the name of a real file followed by a NUL, 13 characters in all. Cut at the
  // NUL it would be keep.kv.yaml and that file would be deleted, so the whole string has to be
  // judged.
  const std::string_view hostile[] = {
      "../outside/x.kv.yaml",
      "/tmp/x.kv.yaml",
      "out/x.kv.yaml",
      "far.kv.yaml",
      std::string_view("keep.kv.yaml\0", 13)};
  for (std::string_view path : hostile) {
    SCOPED_TRACE(path);
    EXPECT_EQ(error("delete_request", with({{"path", path}})), escapes(path));
  }
  EXPECT_TRUE(stdfs::exists(folder_ / "outside" / "x.kv.yaml"));
  // Neither path climbs out, yet neither names a request: both come down to the collection itself.
  // The empty one is reported as a trash failure, the other as a parse error.
  for (std::string_view path : {"", "api/.."}) {
    SCOPED_TRACE(path);
    const char* prefix = path.empty() ? "Error during a `trash` operation: " : "parse error";
    EXPECT_TRUE(error("delete_request", with({{"path", path}})).starts_with(prefix));
  }
  stdfs::create_directories(root_ / "api");
  // A folder that exists inside the collection is still refused, so this command cannot sweep away
  // a whole folder of requests.
  EXPECT_EQ(error("delete_request", with({{"path", "api/"}})),
            "Error during a `trash` operation: api/ is a folder, not a request");
  // A link that stays inside is moved itself; what it points to stays.
  stdfs::create_symlink("keep.kv.yaml", root_ / "alias.kv.yaml");
  ok("delete_request", with({{"path", "alias.kv.yaml"}}));
  EXPECT_TRUE(stdfs::exists(root_ / "keep.kv.yaml"));
  // symlink_status looks at the link itself. A plain exists would follow it, and would also call a
  // link with a missing target gone.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ / "alias.kv.yaml")));
  // No trash to be had: an error, and the file stays where it was.
  stdfs::remove_all(trash_home() / "Trash");
  // A regular file now sits where the trash folder belongs, so its subfolders cannot be made and
  // the move has to fail.
  std::ofstream(trash_home() / "Trash") << "not a folder";
  EXPECT_TRUE(error("delete_request", with({{"path", "keep.kv.yaml"}}))
                  .starts_with("Error during a `trash` operation: "));
  EXPECT_EQ(content(root_ / "keep.kv.yaml"), "name: keep\nmethod: GET\nurl: x\n");
}

// Hidden names are git's and the editors', never the collection's: every command that takes a
// request or folder path refuses one beginning with "." at any depth, and touches nothing.
TEST_F(TrashCommands, NoCommandReadsOrWritesAHiddenName) {
  const std::string config = "[core]\n\tbare = false\n";
  const std::string hidden = "name: H\nmethod: GET\nurl: x\n";
  write(".git/config", config);
  write(".hidden/x.kv.yaml", hidden);
  write("a/.x.kv.yaml", hidden);
  write("a/b.kv.yaml", hidden);
  // The path is kept apart from the other arguments because folder commands expect it under
  // another key.
  struct Case {
    std::string command;
    json args;
    std::string path;
  };
  const Case cases[] = {
      {"save_request", {{"request", request("Evil")}}, ".git/config"},
      {"save_request", {{"request", request("Evil")}}, "a/.x.kv.yaml"},
      {"load_request", {}, ".hidden/x.kv.yaml"},
      {"load_request", {}, "a/.x.kv.yaml"},
      {"rename_request", {{"name", "moved"}}, ".hidden/x.kv.yaml"},
      {"delete_request", {}, ".git/config"},
      {"delete_request", {}, "a/./.x.kv.yaml"},
      {"inherit", {{"request", request("x")}}, ".hidden/x.kv.yaml"},
      {"load_folder", {}, ".git"},
      {"save_folder", {{"settings", {{"description", "x"}}}}, "a/.hidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.path);
    json args = with(c.args);
    // load_folder and save_folder take the path as "folder"; the other commands in the table,
    // inherit included, take it as "path".
    args[c.command.ends_with("_folder") ? "folder" : "path"] = c.path;
    EXPECT_EQ(error(c.command, args), escapes(c.path));
  }
  // A refusal alone would not show that nothing happened first, so contents and entries are
  // compared with what was laid out. Evil in .git/config or a moved file in .hidden would show up
  // here.
  EXPECT_EQ(content(root_ / ".git/config"), config);
  EXPECT_EQ(names(root_ / ".hidden"), std::vector<std::string>{"x.kv.yaml"});
  EXPECT_EQ(content(root_ / ".hidden/x.kv.yaml"), hidden);
  EXPECT_EQ(names(root_ / "a"), (std::vector<std::string>{".x.kv.yaml", "b.kv.yaml"}));
  EXPECT_EQ(content(root_ / "a/.x.kv.yaml"), hidden);
  EXPECT_FALSE(stdfs::exists(trash_home() / "Trash" / "files" / "config"));
  // A "." between names is still only syntax, and the listing leaves the hidden file out.
  EXPECT_EQ(ok("load_request", with({{"path", "a/./b.kv.yaml"}}))["name"], "H");
  EXPECT_EQ(ok("list_requests", with({})).dump(),
            R"([{"path":"a/b.kv.yaml","name":"H","method":"GET"}])");
}

// A path is judged by where it leads: links to ".git" and into ".hidden", and a file link into
// ".hidden", are refused by every command as the hidden paths themselves are, and a folder of
// environments that leads out of the collection is left alone: nothing there is read, written,
// moved or put in the trash.
TEST_F(TrashCommands, LinksAreJudgedByWhereTheyLead) {
  const std::string config = "[core]\n\tbare = false\n";
  const std::string hidden = "name: H\nmethod: GET\nurl: x\n";
  write(".git/config", config);
  write(".hidden/x.kv.yaml", hidden);
  // These targets are relative, so they resolve inside root_. The links stay within the collection
  // and are refused only because they reach hidden names.
  stdfs::create_directory_symlink(".git", root_ / "gitlink");
  stdfs::create_directory_symlink(".hidden", root_ / "hidlink");
  stdfs::create_symlink(".hidden/x.kv.yaml", root_ / "flink.kv.yaml");
  const std::string old_env = "name: old\nvariables:\n- key: k\n  value: outside\n";
  write_file(folder_ / "outside" / "old.env.yaml", old_env);
  // The whole environments folder is a link out of the collection, and old.env.yaml in it is a
  // valid environment, so a command that followed the link would find something to change.
  stdfs::create_directory_symlink(folder_ / "outside", root_ / "environments");
  struct Case {
    std::string command;
    json args;
    std::string refused;  // the path the refusal names
  };
  const json settings = {{"description", "x"}};
  // The refusal names the path as it was given, not where it leads. For environments the caller
  // gives no path: saving names the folder, deleting names the file it would remove.
  const Case cases[] = {
      {"save_request", {{"path", "gitlink/config"}, {"request", request("Evil")}},
       "gitlink/config"},
      {"rename_request", {{"path", "gitlink/config"}, {"name", "moved"}}, "gitlink/config"},
      {"rename_request", {{"path", "flink.kv.yaml"}, {"name", "moved"}}, "flink.kv.yaml"},
      {"delete_request", {{"path", "gitlink/config"}}, "gitlink/config"},
      {"delete_request", {{"path", "hidlink/x.kv.yaml"}}, "hidlink/x.kv.yaml"},
      {"load_request", {{"path", "flink.kv.yaml"}}, "flink.kv.yaml"},
      {"load_request", {{"path", "hidlink/x.kv.yaml"}}, "hidlink/x.kv.yaml"},
      {"inherit", {{"path", "hidlink/x.kv.yaml"}, {"request", request("x")}}, "hidlink/x.kv.yaml"},
      {"load_folder", {{"folder", "gitlink"}}, "gitlink"},
      {"load_folder", {{"folder", "hidlink"}}, "hidlink"},
      {"save_folder", {{"folder", "gitlink"}, {"settings", settings}}, "gitlink"},
      {"save_folder", {{"folder", "hidlink"}, {"settings", settings}}, "hidlink"},
      {"save_environment",
       {{"env", {{"name", "e"}, {"variables", json::array()}}}, {"previous", nullptr}},
       "environments"},
      {"save_environment",
       {{"env", {{"name", "old"}, {"variables", json::array()}}}, {"previous", "old"}},
       "environments"},
      {"delete_environment", {{"name", "old"}}, "environments/old.env.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(error(c.command, with(c.args)), escapes(c.refused));
  }
  // Listing does not fail on the linked folder; it answers an empty list, and the environment
  // outside is not shown.
  EXPECT_EQ(ok("list_environments", with({})), json::array());
  EXPECT_EQ(content(root_ / ".git/config"), config);
  EXPECT_EQ(names(root_ / ".git"), std::vector<std::string>{"config"});
  EXPECT_EQ(names(root_ / ".hidden"), std::vector<std::string>{"x.kv.yaml"});
  EXPECT_EQ(content(root_ / ".hidden/x.kv.yaml"), hidden);
  // The refused rename must not have replaced the link with a regular file.
  EXPECT_TRUE(stdfs::is_symlink(root_ / "flink.kv.yaml"));
  EXPECT_EQ(names(folder_ / "outside"), std::vector<std::string>{"old.env.yaml"});
  EXPECT_EQ(content(folder_ / "outside" / "old.env.yaml"), old_env);
  // The trash starts empty for each test, so even a files folder would mean that something had
  // been moved there.
  EXPECT_FALSE(stdfs::exists(trash_home() / "Trash" / "files"));
}

TEST_F(FileCommands, FolderSettingsRoundTripAndEmptySettingsRemoveTheFile) {
  // An empty folder name means the collection itself, and a folder without a settings file reads
  // as an empty object, not as an error.
  EXPECT_EQ(ok("load_folder", with({{"folder", ""}})).dump(), "{}");
  stdfs::create_directories(root_ / "api");
  write("api/_folder.yaml", "description: Users\n");
  EXPECT_EQ(ok("load_folder", with({{"folder", "api"}})).dump(), R"({"description":"Users"})");

  // Null and empty text differ here: pre_request is null and is missing from the answer below,
  // while the empty tests is stored and comes back as "".
  const json settings = {{"description", "All"}, {"auth", {{"type", "bearer"}, {"token", "t"}}},
                         {"headers", {{{"key", "X-A"}, {"value", "1"}, {"enabled", true}}}},
                         {"pre_request", nullptr}, {"tests", ""}};
  EXPECT_EQ(ok("save_folder", with({{"folder", "api"}, {"settings", settings}})), nullptr);
  const Answered loaded = ok("load_folder", with({{"folder", "api"}}));
  // Comparing the dumped text also fixes the order of the fields, which an ordinary json value
  // would sort by key.
  EXPECT_EQ(loaded.dump(),
            R"({"description":"All","auth":{"type":"bearer","token":"t"},)"
            R"("headers":[{"key":"X-A","value":"1","enabled":true}],"tests":""})");
  // What load_folder answers saves unchanged.
  ok("save_folder", with({{"folder", "api"}, {"settings", json::parse(loaded.dump())}}));
  EXPECT_EQ(ok("load_folder", with({{"folder", "api"}})), loaded);

  // Saving replaces the settings as a whole, so the fields left out, such as description and auth,
  // are dropped and not merged with the old ones.
  ok("save_folder", with({{"folder", "api"}, {"settings", {{"pre_request", ""}}}}));
  EXPECT_EQ(content(root_ / "api" / "_folder.yaml").find("description"), std::string::npos);
  EXPECT_EQ(ok("load_folder", with({{"folder", "api"}})).dump(), R"({"pre_request":""})");
  // An empty description and an empty list of headers count as nothing set, so the file goes. An
  // empty pre_request, as saved just above, is a setting and keeps the file.
  const json cleared = {{"description", ""}, {"headers", json::array()}};
  ok("save_folder", with({{"folder", "api"}, {"settings", cleared}}));
  EXPECT_FALSE(stdfs::exists(root_ / "api" / "_folder.yaml"));
  ok("save_folder", with({{"folder", "api"}, {"settings", json::object()}}));  // nothing to remove
  EXPECT_EQ(ok("load_folder", with({{"folder", "api"}})).dump(), "{}");

  stdfs::create_directory_symlink(folder_ / "outside", root_ / "out");
  // These folders are refused for saving and for loading alike. "./api" is among them although api
  // exists, since a leading dot is not accepted.
  for (std::string_view folder : {"..", "/etc", "./api", "out"}) {
    SCOPED_TRACE(folder);
    const json described = {{"description", "x"}};
    EXPECT_EQ(error("save_folder", with({{"folder", folder}, {"settings", described}})),
              escapes(folder));
    EXPECT_EQ(error("load_folder", with({{"folder", folder}})), escapes(folder));
  }
  EXPECT_TRUE(stdfs::is_empty(folder_ / "outside"));
  // As with requests, a missing folder is an error and is not created to hold the settings.
  EXPECT_EQ(error("save_folder", with({{"folder", "none"}, {"settings", {{"description", "x"}}}})),
            "io error: No such file or directory (os error 2)");
  // A field given twice is refused by the record reader, as the window's message carries it.
  const Answer twice = call_message(
      "save_folder", fmt::format(R"({{"dir":{},"folder":"api","settings":)"
                                 R"({{"description":"a","description":"b"}}}})",
                                 json(root_.string()).dump()));
  // The message is written as raw text because a json object holds each key once, so with() could
  // not build the repeated field. The doubled braces in the format string stand for single ones.
  EXPECT_FALSE(twice.ok);
  EXPECT_TRUE(json::parse(twice.json).get<std::string>().starts_with(
      "invalid args `settings` for command `save_folder`: duplicate field `description`"))
      << twice.json;
  // The cleared settings removed this file earlier, so finding it now would mean the refused save
  // had written something.
  EXPECT_FALSE(stdfs::exists(root_ / "api" / "_folder.yaml"));
  EXPECT_EQ(error("save_folder", with({{"folder", "api"}, {"settings", {{"description", 5}}}})),
            "invalid args `settings` for command `save_folder`: invalid type: integer `5`, "
            "expected a string");
}

}  // namespace
}  // namespace kestov::desktop
