/*
 * Checks which relative paths and contents may be shared, how a path becomes a place on disk, and
 * how files are written there and cleaned up after. The first tests work on strings alone; the
 * LiveFiles ones build real folders, links and locks under root_ and look at what is on disk
 * afterwards. Path lookups must stop at symbolic links. write_file and remove_leftover_temps may
 * run on the same folder at once, and a lock on the temporary file keeps them apart.
 */
#include "live/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scratch.hpp"

namespace kestov::live {
namespace {

namespace stdfs = std::filesystem;

// Matching is case-sensitive: A.KV.YAML is refused, and Target/ passes where target/ does not. A
// flow file has to lie directly in the top flows folder, so flows/sub/a.flow.yaml and
// x/flows/a.flow.yaml both fail.
TEST(LiveShareable, TakesTheFiveKindsAndRefusesTheRest) {
  struct Case { std::string path; bool shared; };
  // The longest path is 300 bytes: .kv.yaml takes 8, so 292 letters reach 300 and 293 make 301.
  // Depth counts the file name: nine folders and a name are ten segments and pass, eleven do not.
  // The literal with \x7f is split because b is a hex digit and would join the escape.
  const Case cases[] = {
      {"a.kv.yaml", true},
      {"users/get.kv.yaml", true},
      {"api.proto", true},
      {"_folder.yaml", true},
      {"users/_folder.yaml", true},
      {"flows/login.flow.yaml", true},
      {"environments/dev.env.yaml", true},
      {"flows/x.kv.yaml", true},
      {"Target/a.kv.yaml", true},
      {"café.kv.yaml", true},
      {"a\u00a0b.kv.yaml", true},
      {"dev.env.yaml", false},
      {"flows/sub/a.flow.yaml", false},
      {"x/flows/a.flow.yaml", false},
      {"users/x_folder.yaml", false},
      {"notes.txt", false},
      {"A.KV.YAML", false},
      {".kv.yaml", false},
      {".git/a.kv.yaml", false},
      {"a/.b/c.kv.yaml", false},
      {"target/a.kv.yaml", false},
      {"src/node_modules/a.proto", false},
      {"/a.kv.yaml", false},
      {"a//b.kv.yaml", false},
      {"a.kv.yaml/", false},
      {"a:b.kv.yaml", false},
      {"a\\b.kv.yaml", false},
      {"a\tb.kv.yaml", false},
      {"a\x7f" "b.kv.yaml", false},
      {"a\u0085b.kv.yaml", false},
      {"", false},
      {std::string(291, 'a') + ".kv.yaml", true},   // 299 bytes
      {std::string(292, 'a') + ".kv.yaml", true},   // 300 bytes
      {std::string(293, 'a') + ".kv.yaml", false},  // 301 bytes
      {"1/2/3/4/5/6/7/8/9/a.kv.yaml", true},
      {"1/2/3/4/5/6/7/8/9/10/a.kv.yaml", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shareable(c.path), c.shared);
  }
}

TEST(LiveCheck, RefusesContentWithTheseReasons) {
  const std::string request = "name: Get\nmethod: GET\nurl: https://example.com\n";
  struct Case { std::string path; std::string content; std::string error; };
  // An empty error means the content must pass. The size limit is inclusive: kMaxContentBytes
  // passes and one byte more does not. Those rows hold a run of x, so a .proto is not held to
  // proto syntax here.
  const Case cases[] = {
      {"a.kv.yaml", request, ""},
      {"notes.txt", "x", "notes.txt: this kind of file is not shared"},
      {"a.kv.yaml", "name: [unclosed\n", "a.kv.yaml: not a request file"},
      {"_folder.yaml", "headers: 5\n", "_folder.yaml: not a folder settings file"},
      {"flows/a.flow.yaml", "steps: nope\n", "flows/a.flow.yaml: not a flow file"},
      {"environments/dev.env.yaml", "variables: 3\n",
       "environments/dev.env.yaml: not an environment file"},
      {"environments/dev.env.yaml",
       "name: dev\nvariables:\n  - key: k\n    secret: true\n", ""},
      {"environments/dev.env.yaml",
       "name: dev\nvariables:\n  - key: k\n    value: x\n    secret: true\n",
       "environments/dev.env.yaml: a secret variable has a value in the file"},
      {"api.proto", std::string(kMaxContentBytes, 'x'), ""},
      {"api.proto", std::string(kMaxContentBytes + 1, 'x'),
       "api.proto: the file is too large to share"},
  };
  for (const Case& c : cases) {
    // Content can be kMaxContentBytes long, so just its first 40 bytes go into the trace; substr
    // shortens the count itself when there are fewer.
    SCOPED_TRACE(c.path + " " + c.content.substr(0, 40));
    auto checked = check(c.path, c.content);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not touched
      // on a result that holds none.
      EXPECT_TRUE(checked) << to_string(checked.error());
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(to_string(checked.error()), c.error);
    }
  }
}

TEST(LiveDigest, IsLowerCaseHexSha256) {
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto hex = random_hex();
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->size(), 64u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 64 hex digits, 256 bits, meet by chance so rarely that equality means the source
  // repeats itself.
  EXPECT_NE(*hex, *random_hex());
}

// GoogleTest wants one fixture class per suite name, which is why the plain TEST cases above go by
// other suite names.
class LiveFiles : public testing::Scratch {};

TEST_F(LiveFiles, TargetRefusesLinksOnTheWay) {
  auto fresh = target(root_, "users/new.kv.yaml");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, root_ / "users" / "new.kv.yaml");
  auto refused = target(root_, "../x.kv.yaml");
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "../x.kv.yaml: refused");

  stdfs::create_directories(root_ / "elsewhere");
  // This throws if users already exists, so it also proves that the first target call did not
  // create the folder it named.
  stdfs::create_directory_symlink(root_ / "elsewhere", root_ / "users");
  auto linked = target(root_, "users/new.kv.yaml");
  ASSERT_FALSE(linked);
  EXPECT_EQ(to_string(linked.error()), "users/new.kv.yaml: is a link, left alone");

  // The link dangles, since elsewhere/x was never made. A check that followed links would take the
  // path for a missing file and let it through.
  stdfs::create_symlink(root_ / "elsewhere" / "x", root_ / "a.kv.yaml");
  auto file_link = target(root_, "a.kv.yaml");
  ASSERT_FALSE(file_link);
  EXPECT_EQ(to_string(file_link.error()), "a.kv.yaml: is a link, left alone");
}

// Many paths looked at from their folders give what `target` and an lstat of the joined path
// give, for files, for what is missing, and for links anywhere on the way.
TEST_F(LiveFiles, TargetsSayWhatTargetSaysOfEveryPath) {
  write("a.kv.yaml", "x");
  write("users/get.kv.yaml", "x");
  write("users/deep/er/put.kv.yaml", "x");
  // A regular file standing where plain/c.kv.yaml needs a folder.
  write("plain", "x");
  stdfs::create_directories(root_ / "elsewhere" / "in");
  write("elsewhere/in/b.kv.yaml", "x");
  stdfs::create_directory_symlink(root_ / "elsewhere", root_ / "linked");
  stdfs::create_directory_symlink(root_ / "elsewhere", root_ / "users" / "linked");
  stdfs::create_symlink(root_ / "a.kv.yaml", root_ / "users" / "file.kv.yaml");
  const std::vector<std::string> paths = {
      "a.kv.yaml",           "users/get.kv.yaml",        "users/deep/er/put.kv.yaml",
      "missing.kv.yaml",     "users/missing.kv.yaml",    "nowhere/x/y.kv.yaml",
      "plain/c.kv.yaml",     "linked/in/b.kv.yaml",      "linked/b.kv.yaml",
      "users/linked/in/b.kv.yaml", "users/file.kv.yaml", "../x.kv.yaml",
      "users/deep/er/put.kv.yaml",  // asked twice: its folders are known by then
  };
  // One object serves the whole list, so what it learns about a folder on one path is in use for
  // later ones; a fresh object per path would not test that.
  Targets targets(root_);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    struct stat status {};
    auto looked = targets.stat(path, status);
    auto expected = target(root_, path);
    // Fatal, because the lines below read error() from both results, or neither, on the strength
    // of this match.
    ASSERT_EQ(bool(looked), bool(expected));
    if (!expected) {
      EXPECT_EQ(to_string(looked.error()), to_string(expected.error()));
      continue;
    }
    struct stat own {};
    // A missing file is no error: it shows as mode 0, which no existing file has, since the mode
    // carries the file type bits.
    if (::lstat(expected->c_str(), &own) != 0) own.st_mode = 0;
    EXPECT_EQ(status.st_mode, own.st_mode);
    // After a failed lstat the buffer is not to be relied on, so a missing file is compared with
    // inode 0.
    EXPECT_EQ(status.st_ino, own.st_mode != 0 ? own.st_ino : 0);
  }
}

TEST_F(LiveFiles, WriteFileMakesFoldersAndLeavesNoTemporaryFile) {
  const stdfs::path file = root_ / "a" / "b" / "c.kv.yaml";
  ASSERT_TRUE(live::write_file(file, "one"));
  // The second write finds both the folders and the file in place and has to replace the text, not
  // add to it.
  ASSERT_TRUE(live::write_file(file, "two"));
  EXPECT_EQ(content(file), "two");
  EXPECT_EQ(names(file.parent_path()), std::vector<std::string>{"c.kv.yaml"});
}

// A predictable temporary name would let a planted link redirect the write; the name is
// random and created fresh, so a link beside the file changes nothing.
TEST_F(LiveFiles, WriteFileIgnoresPlantedLinksAndConcurrentWriters) {
  const stdfs::path victim = root_ / "victim";
  write("victim", "keep");
  for (std::string_view planted : {".tq-0.tmp", ".tq-1.tmp"}) {
    stdfs::create_symlink(victim, root_ / planted);
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while threads already run; each writer
    // thus keeps its own letter, a to h.
    writers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        EXPECT_TRUE(live::write_file(root_ / "shared.kv.yaml", std::string(1000, char('a' + i))));
      }
    });
  }
  // Joining comes before the file is read, and before the vector dies: destroying a joinable
  // thread ends the program.
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(content(victim), "keep");
  const std::string final = content(root_ / "shared.kv.yaml");
  EXPECT_EQ(final.size(), 1000u);
  // Each writer repeats a single letter, so a byte that differs from the first would mean two
  // writes were mixed in one file.
  EXPECT_EQ(final.find_first_not_of(final[0]), std::string::npos);
  EXPECT_EQ(names(root_),
            (std::vector<std::string>{".tq-0.tmp", ".tq-1.tmp", "shared.kv.yaml", "victim"}));
}

// What a write killed halfway leaves goes at the next start; nothing else does: not the names
// of other programs, not a temporary file a writer still holds, not what lies in folders
// nothing is shared from. Whether a name's process id is a process here says nothing (a writer
// in another PID namespace names its own), and age says nothing either: the lock decides.
TEST_F(LiveFiles, LeftoverTemporaryFilesOfOursGoAndNothingElse) {
  const std::string ours = ".kestov-0123456789abcdef.tmp";
  // The second accepted form of the name, with a process id before the 16 hex digits. The table
  // shows the id may not be empty, 0, zero-padded, mixed with letters or eleven digits long.
  const auto of = [](pid_t writer) {
    return fmt::format(".kestov-{}-0123456789abcdef.tmp", writer);
  };
  struct Case { std::string path; bool held; bool goes; };
  const std::vector<Case> cases = {
      {"users/" + of(::getpid()), false, true},  // this process's, but no write holds it
      {of(::getppid()), false, true},
      {"users/deep/" + of(4'000'000), false, true},
      {ours, false, true},
      {"users/.kestov-fedcba9876543210.tmp", false, true},
      {of(4'000'001), true, false},  // a writer elsewhere holds it, whatever its id means here
      {"users/" + of(::getpid() + 1), true, false},
      {".kestov-0-0123456789abcdef.tmp", false, false},
      {".kestov-012-0123456789abcdef.tmp", false, false},
      {".kestov--0123456789abcdef.tmp", false, false},
      {".kestov-12x-0123456789abcdef.tmp", false, false},
      {".kestov-99999999999-0123456789abcdef.tmp", false, false},
      {".kestov-notes.tmp", false, false},
      {"kestov-0123456789abcdef.tmp", false, false},
      {".kestov-0123456789ABCDEF.tmp", false, false},
      {".kestov-0123456789abcdef.tmp.bak", false, false},
      {".kestov-0123456789abcde.tmp", false, false},
      {".git/" + ours, false, false},
      {"node_modules/" + ours, false, false},
      {"target/" + ours, false, false},
  };
  std::vector<int> holders;
  for (const Case& c : cases) {
    write("c/" + c.path, "x");
    if (!c.held) continue;
    // flock belongs to the open file description, so another open of the same file is denied the
    // lock even inside this process. The test can therefore play the foreign writer without a
    // fork.
    const int fd = ::open((root_ / "c" / c.path).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // The descriptors stay open across the first sweep, since closing one would drop its lock.
    holders.push_back(fd);
  }
  write("outside/" + ours, "x");
  // A sweep that followed this link would delete outside's file and count six.
  stdfs::create_directory_symlink(root_ / "outside", root_ / "c" / "linked");

  EXPECT_EQ(remove_leftover_temps(root_ / "c"), 5u);
  for (const Case& c : cases) EXPECT_EQ(stdfs::exists(root_ / "c" / c.path), !c.goes) << c.path;
  EXPECT_TRUE(stdfs::exists(root_ / "outside" / ours));
  // Once its writer has let go, a held file is a leftover like the others.
  for (int fd : holders) ::close(fd);
  EXPECT_EQ(remove_leftover_temps(root_ / "c"), 2u);
}

// A cleaner that runs while writes are under way (another sync's start on the same folder, a
// server's) never takes a temporary file from its writer: every write lands.
TEST_F(LiveFiles, ACleanerNeverTakesAFileAWriteStillHolds) {
  stdfs::create_directories(root_ / "busy" / "users");
  std::atomic<bool> done{false};
  std::thread cleaner([&] {
    while (!done) (void)remove_leftover_temps(root_ / "busy");
  });
  // Failures are counted, not asserted: a fatal assertion would return while cleaner is still
  // joinable, and its destructor would end the program.
  int failed = 0;
  std::string first_failure;
  for (int i = 0; i < 2000; ++i) {
    auto written = live::write_file(root_ / "busy" / "users" / "a.kv.yaml", fmt::format("w {}", i));
    // The postfix increment counts each failure but equals 0 just for the first, so the first
    // error text is kept and later ones do not overwrite it.
    if (!written && failed++ == 0) first_failure = to_string(written.error());
  }
  // Must precede join, or the cleaner would loop forever.
  done = true;
  cleaner.join();
  EXPECT_EQ(failed, 0) << first_failure;
  EXPECT_EQ(names(root_ / "busy" / "users"), std::vector<std::string>{"a.kv.yaml"});
}

}  // namespace
}  // namespace kestov::live
