#include "base/fs.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scratch.hpp"

namespace kestov::fs {
namespace {
namespace stdfs = std::filesystem;

using FsTest = testing::Scratch;
using testing::SizeLimit;

TEST_F(FsTest, WriteAtomicCreatesAndReplacesWholeFiles) {
  const auto file = root_ / "a.txt";
  ASSERT_TRUE(write_atomic(file, "first"));
  EXPECT_EQ(content(file), "first");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(stdfs::status(file).permissions(), stdfs::perms(0666 & ~mask));

  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(write_atomic(file, "second, longer"));
  EXPECT_EQ(content(file), "second, longer");
  EXPECT_EQ(stdfs::status(file).permissions(), stdfs::perms(0600));  // the user's choice stays
  EXPECT_EQ(names(root_), std::vector<std::string>{"a.txt"});
}

TEST_F(FsTest, WritePrivateKeepsTheFileToItsOwner) {
  const auto file = root_ / "jar.json";
  ASSERT_TRUE(write_private(file, "[]"));
  EXPECT_EQ(stdfs::status(file).permissions(), stdfs::perms(0600));
  ::chmod(file.c_str(), 0644);  // a file someone widened is narrowed again by the next write
  ASSERT_TRUE(write_private(file, "[1]"));
  EXPECT_EQ(content(file), "[1]");
  EXPECT_EQ(stdfs::status(file).permissions(), stdfs::perms(0600));
  EXPECT_EQ(names(root_), std::vector<std::string>{"jar.json"});
}

// The unflushed write puts its file in place by exchanging names, then removes what it
// exchanged with: every kind of thing in the way must end as a rename would leave it, with
// its temporary file made on the spot or taken from a reserve.
TEST_F(FsTest, WritePrivateUnflushedEndsAsARenameWould) {
  std::ofstream(root_ / "elsewhere") << "kept";
  struct Case {
    std::string_view name;
    void (*before)(const stdfs::path& file);
    bool replaced;
  };
  const Case cases[] = {
      {"nothing", [](const stdfs::path&) {}, true},
      {"a file", [](const stdfs::path& file) { std::ofstream(file) << "old"; }, true},
      {"a link",
       [](const stdfs::path& file) {
         stdfs::create_symlink(file.parent_path() / "elsewhere", file);
       },
       true},
      {"a folder",
       [](const stdfs::path& file) {
         stdfs::create_directory(file);
         std::ofstream(file / "inside") << "inside";
       },
       false},
  };
  Reserve reserve(root_, 3);  // fewer than the writes below, so it makes a second batch
  for (const bool reserved : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, reserved ? ", reserved" : ""));
      const auto file = root_ / "index.json";
      stdfs::remove_all(file);
      c.before(file);
      const mode_t mask = ::umask(077);  // the reserve's files are the owner's whatever the umask
      auto written = reserved ? write_private_unflushed(file, "new", reserve)
                              : write_private_unflushed(file, "new");
      ::umask(mask);
      EXPECT_EQ(bool(written), c.replaced);
      if (c.replaced) {
        EXPECT_EQ(content(file), "new");
        EXPECT_EQ(stdfs::symlink_status(file).permissions(), stdfs::perms(0600));
      } else {
        EXPECT_EQ(written.error().code(), std::errc::is_a_directory);
        EXPECT_EQ(content(file / "inside"), "inside");
      }
      EXPECT_EQ(content(root_ / "elsewhere"), "kept");
      EXPECT_EQ(names(root_), (std::vector<std::string>{"elsewhere", "index.json"}));
    }
  }
  // A second name of the replaced file keeps its content: the hub's history copies are such
  // names. A reserve's file may be placed in any folder of its file system.
  stdfs::create_directory(root_ / "below");
  ASSERT_TRUE(write_private_unflushed(root_ / "below" / "a.json", "first", reserve));
  ASSERT_EQ(::link((root_ / "below" / "a.json").c_str(), (root_ / "a-1.json").c_str()), 0);
  ASSERT_TRUE(write_private_unflushed(root_ / "below" / "a.json", "second", reserve));
  EXPECT_EQ(content(root_ / "below" / "a.json"), "second");
  EXPECT_EQ(content(root_ / "a-1.json"), "first");
  EXPECT_EQ(names(root_ / "below"), std::vector<std::string>{"a.json"});
}

// One holder at a time, in this process or another; the lock goes with its holder, a process
// killed included.
TEST_F(FsTest, ALockHasOneHolderAndGoesWithIt) {
  auto first = Lock::take(root_, Lock::Wait::No);
  ASSERT_TRUE(first) << to_string(first.error());
  auto second = Lock::take(root_, Lock::Wait::No);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Lock::busy(second.error()));
  first = fail(Error::message("let go"));
  ASSERT_TRUE(Lock::take(root_, Lock::Wait::No));

  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto held = Lock::take(root_, Lock::Wait::Yes);
    ::pause();
    ::_exit(held ? 0 : 1);
  }
  bool busy = false;
  for (int i = 0; i < 500 && !busy; ++i) {
    auto taken = Lock::take(root_, Lock::Wait::No);
    busy = !taken && Lock::busy(taken.error());
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(busy);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(Lock::take(root_, Lock::Wait::No));
}

TEST_F(FsTest, RenameNewNeverReplaces) {
  std::ofstream(root_ / "a") << "a";
  std::ofstream(root_ / "b") << "b";
  auto refused = rename_new(root_ / "a", root_ / "b");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(already_exists(refused.error()));
  EXPECT_EQ(content(root_ / "a"), "a");
  EXPECT_EQ(content(root_ / "b"), "b");
  ASSERT_TRUE(rename_new(root_ / "a", root_ / "c"));
  EXPECT_EQ(names(root_), (std::vector<std::string>{"b", "c"}));
}

TEST_F(FsTest, FailedWritesLeaveTheOldContentAndNoTemporaryFile) {
  const auto file = root_ / "a.txt";
  ASSERT_TRUE(write_atomic(file, "old"));
  const std::string big(4096, 'x');
  {
    SizeLimit limit(16);
    auto replaced = write_atomic(file, big);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().code(), std::errc::file_too_large);
    auto created = create_new(root_ / "b.txt", big);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code(), std::errc::file_too_large);
  }
  EXPECT_EQ(content(file), "old");
  EXPECT_EQ(names(root_), std::vector<std::string>{"a.txt"});
}

TEST_F(FsTest, WriteIntoMissingFolderIsAnIoError) {
  auto written = write_atomic(root_ / "missing" / "a.txt", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(to_string(written.error()), "io error: No such file or directory (os error 2)");
}

TEST_F(FsTest, CreateNewNeverReplacesAnything) {
  const auto file = root_ / "a.txt";
  ASSERT_TRUE(create_new(file, "mine"));
  auto again = create_new(file, "theirs");
  ASSERT_FALSE(again);
  EXPECT_TRUE(already_exists(again.error()));
  EXPECT_EQ(content(file), "mine");

  // A dangling link holds its name too, and is not followed to create its target.
  stdfs::create_symlink(root_ / "target.txt", root_ / "link.txt");
  auto through = create_new(root_ / "link.txt", "x");
  ASSERT_FALSE(through);
  EXPECT_TRUE(already_exists(through.error()));
  EXPECT_FALSE(stdfs::exists(root_ / "target.txt"));
  EXPECT_EQ(names(root_), (std::vector<std::string>{"a.txt", "link.txt"}));
}

TEST_F(FsTest, ConcurrentCreatorsGetTheNameExactlyOnce) {
  const auto file = root_ / "race.txt";
  std::atomic<int> won = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (create_new(file, std::to_string(i))) ++won;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(names(root_), std::vector<std::string>{"race.txt"});
}

TEST_F(FsTest, ReadTextRequiresUtf8) {
  std::ofstream(root_ / "good.txt") << "grüß";
  std::ofstream(root_ / "bad.txt") << "a\xff";
  EXPECT_EQ(read_text(root_ / "good.txt").value(), "grüß");
  EXPECT_EQ(read_bytes(root_ / "bad.txt").value(), "a\xff");
  auto bad = read_text(root_ / "bad.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(to_string(bad.error()), "io error: stream did not contain valid UTF-8");
  auto missing = read_text(root_ / "none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "io error: No such file or directory (os error 2)");
}

// One buffer read into again and again holds each file alone, whether the file before was
// larger or smaller.
TEST_F(FsTest, ReadingIntoABufferAgainHoldsOnlyTheNewFile) {
  const std::string large(70'000, 'L');
  std::ofstream(root_ / "large.txt") << large;
  std::ofstream(root_ / "small.txt") << "small";
  std::ofstream(root_ / "empty.txt") << "";
  std::string buffer;
  for (const auto& [name, content] : {std::pair<const char*, std::string>{"small.txt", "small"},
                                      {"large.txt", large},
                                      {"small.txt", "small"},
                                      {"empty.txt", ""}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(read_bytes_into(root_ / name, kMaxFileBytes, buffer));
    EXPECT_EQ(buffer, content);
  }
  EXPECT_FALSE(read_bytes_into(root_ / "none.txt", kMaxFileBytes, buffer));
  EXPECT_FALSE(read_bytes_into(root_ / "large.txt", 100, buffer));
}

// What a collection may bring instead of a plain file: each read ends at once with a one-line
// error naming the file, never blocking on a FIFO or reading a device without end.
TEST_F(FsTest, ReadsOnlyBoundedRegularFilesWithoutBlocking) {
  const auto fifo = root_ / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  stdfs::create_symlink("/dev/zero", root_ / "zero.yaml");
  stdfs::create_directory(root_ / "folder.yaml");
  std::ofstream(root_ / "big.yaml") << std::string(17, 'x');
  std::ofstream(root_ / "fits.yaml") << std::string(16, 'x');
  stdfs::create_symlink(root_ / "fits.yaml", root_ / "link.yaml");
  struct Case {
    std::string_view name;
    std::string_view error;  // empty: the read succeeds
  };
  const Case cases[] = {
      {"fifo.yaml", "{}: not a regular file"},   {"zero.yaml", "{}: not a regular file"},
      {"folder.yaml", "Is a directory (os error 21)"}, {"big.yaml", "{}: larger than 16 bytes"},
      {"fits.yaml", ""},                         {"link.yaml", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = root_ / c.name;
    auto read = read_text(path, 16);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << to_string(read.error());
      EXPECT_EQ(*read, std::string(16, 'x'));
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(to_string(read.error()),
              "io error: " + fmt::format(fmt::runtime(c.error), path.string()));
  }
  // The default cap is the collection files' one.
  auto zero = read_bytes(root_ / "zero.yaml");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), Error::Kind::Io);
}

TEST_F(FsTest, RemoveFileAcceptsAMissingFile) {
  std::ofstream(root_ / "a.txt") << "x";
  EXPECT_TRUE(remove_file(root_ / "a.txt"));
  EXPECT_TRUE(remove_file(root_ / "a.txt"));
  EXPECT_FALSE(stdfs::exists(root_ / "a.txt"));
}

// A collection below `root` with links that stay inside and links that lead out.
stdfs::path linked_collection(const stdfs::path& root) {
  const auto collection = root / "collection";
  stdfs::create_directories(collection / "sub" / "deep");
  stdfs::create_directories(root / "outside");
  std::ofstream(collection / "sub" / "r.kv.yaml") << "x";
  stdfs::create_directory_symlink(collection / "sub", collection / "inner");
  stdfs::create_directory_symlink(root / "outside", collection / "out");
  stdfs::create_directory_symlink(root / "outside", collection / "sub" / "esc");
  stdfs::create_directory_symlink("..", collection / "up");
  stdfs::create_symlink("sub/r.kv.yaml", collection / "alias.kv.yaml");
  stdfs::create_symlink(root / "outside" / "new.kv.yaml", collection / "dangling.kv.yaml");
  return collection;
}

TEST_F(FsTest, ResolveUnderFollowsOnlyLinksThatStayInside) {
  const auto collection = linked_collection(root_);
  const auto real = stdfs::canonical(collection);

  struct Case { std::string_view relative; std::string expected; };  // "" expects a refusal
  const Case cases[] = {
      {"sub/r.kv.yaml", (real / "sub/r.kv.yaml").string()},
      {"sub//./new.kv.yaml", (real / "sub/new.kv.yaml").string()},
      {"inner/r.kv.yaml", (real / "sub/r.kv.yaml").string()},
      {"alias.kv.yaml", (real / "sub/r.kv.yaml").string()},
      {"missing/deeper/x", (real / "missing/deeper/x").string()},
      {"", real.string()},
      {"out/x.kv.yaml", ""},
      {"out", ""},
      {"up/collection/sub/r.kv.yaml", ""},
      {"../outside/x", ""},
      {"./sub/r.kv.yaml", ""},
      {"/etc/passwd", ""},
      // The system would cut these at the NUL: "..\0x" would open the folder above.
      {std::string_view("..\0x", 4), ""},
      {std::string_view("sub/r.kv.yaml\0", 14), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto resolved = resolve_under(collection, c.relative);
    if (c.expected.empty()) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(to_string(resolved.error()),
                fmt::format("parse error: path escapes the collection: {}", c.relative));
    } else {
      ASSERT_TRUE(resolved) << to_string(resolved.error());
      EXPECT_EQ(resolved->string(), c.expected);
    }
  }
  // A dangling link would create its target wherever it points: refused as missing.
  auto dangling = resolve_under(collection, "dangling.kv.yaml");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(resolve_under(root_ / "nothing", "a/b").value(), root_ / "nothing" / "a/b");
}

// One Under resolves many paths and skips the folders the last path shared with this one: after
// any path, every other path must resolve exactly as it does alone, a link below a folder
// already seen still examined.
TEST_F(FsTest, UnderResolvesEachPathAsResolveUnderDoes) {
  const auto collection = linked_collection(root_);
  const std::string_view paths[] = {
      "sub/r.kv.yaml", "sub/deep/x.kv.yaml", "sub/esc/x.kv.yaml", "sub/esc", "sub/inner",
      "inner/r.kv.yaml", "inner/esc/x", "out/x.kv.yaml", "up/collection/sub/r.kv.yaml",
      "alias.kv.yaml", "missing/deeper/x", "sub/missing/x", "sub", "", "dangling.kv.yaml",
      "../outside/x"};
  const auto shown = [](const Result<stdfs::path>& result) {
    return result ? result->string() : to_string(result.error());
  };
  for (std::string_view first : paths) {
    for (std::string_view second : paths) {
      SCOPED_TRACE(fmt::format("{} then {}", first, second));
      Under under(collection);
      EXPECT_EQ(shown(under.resolve(first)), shown(resolve_under(collection, first)));
      EXPECT_EQ(shown(under.resolve(second)), shown(resolve_under(collection, second)));
    }
  }
  EXPECT_EQ(shown(resolve_under(collection, "sub/esc/x.kv.yaml")),
            "parse error: path escapes the collection: sub/esc/x.kv.yaml");
  // A root made after the first resolve is examined by the next one.
  Under later(root_ / "later");
  EXPECT_EQ(later.resolve("out/x").value(), root_ / "later" / "out/x");
  stdfs::create_directories(root_ / "later");
  stdfs::create_directory_symlink(root_ / "outside", root_ / "later" / "out");
  EXPECT_FALSE(later.resolve("out/x"));
}

TEST(FsIsWithin, ComparesWholeComponents) {
  EXPECT_TRUE(is_within("/a/b", "/a/b"));
  EXPECT_TRUE(is_within("/a/b/", "/a/b/c"));
  EXPECT_FALSE(is_within("/a/b", "/a/bc"));
  EXPECT_FALSE(is_within("/a/b", "/a"));
}

}  // namespace
}  // namespace kestov::fs
