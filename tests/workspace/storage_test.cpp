#include "workspace/storage.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/warnings.hpp"
#include "model/collection.hpp"
#include "model/request.hpp"
#include "workspace/environments.hpp"
#include "workspace/folders.hpp"
#include "support/scratch.hpp"

namespace kestov::storage {
namespace {
namespace stdfs = std::filesystem;

class StorageTest : public testing::CollectionScratch {
 protected:
  static model::Request named(std::string name) {
    model::Request request = model::Request::make("GET", "https://example.test/users");
    request.name = std::move(name);
    return request;
  }
};

using testing::SizeLimit;

TEST(StorageSlug, MapsNamesToFileNames) {
  const std::string seventy(70, 'x');
  const std::string space_at_60 = std::string(59, 'y') + " tail";
  struct Case { std::string_view name, slug; };
  const Case cases[] = {
      {"Get user", "Get-user"},
      {"  ==  ", "request"},
      {"-a-", "a"},
      {"_id_", "_id_"},
      {"über straße", "über-straße"},
      {"a..b", "a--b"},
      {"", "request"},
      {"日本 語", "日本-語"},
      {seventy, std::string_view(seventy).substr(0, 60)},
      {space_at_60, std::string_view(space_at_60).substr(0, 59)},  // cut, then trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slug(c.name), c.slug);
  }
}

TEST(StorageInside, AcceptsPlainPathsAndRefusesEscapes) {
  struct Case { std::string_view relative; bool accepted; };
  const Case cases[] = {
      {"a/b.kv.yaml", true},   {"a//b.kv.yaml", true},    {"", true},
      {"a/./b.kv.yaml", true}, {"/a.kv.yaml", false},     {"../a.kv.yaml", false},
      {"a/../b.kv.yaml", false}, {"./a.kv.yaml", false},  {"a/..", false},
      {"a/.", true},           {"a/b.kv.yaml/", true},    {"a.b/c.kv.yaml", true},
      {".git/config", false},  {".hidden/x.kv.yaml", false}, {"a/.x.kv.yaml", false},
      {"a/.b/c.kv.yaml", false}, {"a//./.x", false},      {"...", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto joined = inside("/no-such-root", c.relative);
    ASSERT_EQ(joined.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(*joined, stdfs::path("/no-such-root") / c.relative);
    } else {
      EXPECT_EQ(to_string(joined.error()),
                fmt::format("parse error: path escapes the collection: {}", c.relative));
    }
  }
}

TEST_F(StorageTest, LinksOutOfTheCollectionAreRefusedForReadAndWrite) {
  stdfs::create_directory_symlink(folder_ / "outside", root_ / "out");
  std::ofstream(folder_ / "outside" / "theirs.kv.yaml") << "method: GET\nurl: x\n";
  stdfs::create_symlink(folder_ / "outside" / "theirs.kv.yaml", root_ / "linked.kv.yaml");
  const auto refused = [](std::string_view relative) {
    return fmt::format("parse error: path escapes the collection: {}", relative);
  };
  for (std::string_view relative : {"out/new.kv.yaml", "out/theirs.kv.yaml", "linked.kv.yaml"}) {
    SCOPED_TRACE(relative);
    auto saved = save_request(root_, std::string(relative), named("x"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(to_string(saved.error()), refused(relative));
    auto loaded = load_in(root_, relative);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(to_string(loaded.error()), refused(relative));
    EXPECT_FALSE(inside(root_, relative));
  }
  EXPECT_EQ(names(folder_ / "outside"), std::vector<std::string>{"theirs.kv.yaml"});
  EXPECT_EQ(content(folder_ / "outside" / "theirs.kv.yaml"), "method: GET\nurl: x\n");
}

// A request file, folder settings or an environment that is a FIFO or a link to an endless
// device ends with an error naming the file instead of blocking or filling memory. (Folder
// settings never follow a link out of the collection at all.)
TEST_F(StorageTest, HostileCollectionFilesEndWithAnErrorNamingThem) {
  stdfs::create_directories(root_ / "environments");
  const auto fifo_folder = root_ / "_folder.yaml";
  ASSERT_EQ(::mkfifo(fifo_folder.c_str(), 0600), 0);
  const auto fifo_env = root_ / "environments" / "dev.env.yaml";
  ASSERT_EQ(::mkfifo(fifo_env.c_str(), 0600), 0);
  stdfs::create_symlink("/dev/zero", root_ / "environments" / "zero.env.yaml");
  stdfs::create_symlink("/dev/zero", root_ / "zero.kv.yaml");
  const auto not_regular = [](const stdfs::path& path) {
    return fmt::format("io error: {}: not a regular file", path.string());
  };
  const auto escapes = [](std::string_view relative) {
    return fmt::format("parse error: path escapes the collection: {}", relative);
  };
  struct Case {
    std::string_view what;
    Result<void> (*read)(const stdfs::path& root);
    std::string error;
  };
  const Case cases[] = {
      {"folder FIFO", [](const stdfs::path& root) -> Result<void> {
         auto folder = folders::load(root, "");
         if (!folder) return fail(folder.error());
         return {};
       }, not_regular(fifo_folder)},
      {"environment FIFO", [](const stdfs::path& root) -> Result<void> {
         auto env = environments::load(root, "dev");
         if (!env) return fail(env.error());
         return {};
       }, not_regular(fifo_env)},
      // Not even opened: a link out of the collection is left alone.
      {"environment /dev/zero", [](const stdfs::path& root) -> Result<void> {
         auto env = environments::load(root, "zero");
         if (!env) return fail(env.error());
         return {};
       }, escapes("environments/zero.env.yaml")},
      {"request /dev/zero", [](const stdfs::path& root) -> Result<void> {
         auto request = load_request(root / "zero.kv.yaml");  // as `kestov run` reads one
         if (!request) return fail(request.error());
         return {};
       }, not_regular(root_ / "zero.kv.yaml")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = c.read(root_);
    ASSERT_FALSE(read);
    EXPECT_EQ(to_string(read.error()), c.error);
  }
}

TEST_F(StorageTest, LinksThatStayInsideAreFollowed) {
  stdfs::create_directories(root_ / "real");
  stdfs::create_directory_symlink("real", root_ / "alias");
  auto saved = save_request(root_, std::string("alias/r.kv.yaml"), named("via alias"));
  ASSERT_TRUE(saved) << to_string(saved.error());
  EXPECT_EQ(*saved, "alias/r.kv.yaml");
  EXPECT_EQ(load_in(root_, "real/r.kv.yaml").value().name, "via alias");
  EXPECT_TRUE(stdfs::is_symlink(root_ / "alias"));
}

TEST_F(StorageTest, CreateInPicksTheFirstFreeName) {
  struct Case { std::vector<std::string> present; std::string name, file; };
  const Case cases[] = {
      {{"a.kv.yaml", "a-2.kv.yaml"}, "a", "a-3.kv.yaml"},
      {{"a-2.kv.yaml"}, "a", "a.kv.yaml"},
      {{"a.kv.yaml"}, "a", "a-2.kv.yaml"},
      {{}, "", "request.kv.yaml"},
      {{}, "Get user", "Get-user.kv.yaml"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto folder = root_ / fmt::format("round{}", round++) / "deeper";
    stdfs::create_directories(folder);
    for (const auto& name : c.present) std::ofstream(folder / name) << "taken";
    auto file = create_in(folder, named(c.name));
    ASSERT_TRUE(file) << to_string(file.error());
    EXPECT_EQ(*file, folder / c.file);
    EXPECT_EQ(load_request(*file).value(), named(c.name));
    for (const auto& name : c.present) EXPECT_EQ(content(folder / name), "taken");
  }
  auto made = create_in(root_ / "new" / "levels", named("x"));  // missing folders are made
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, root_ / "new" / "levels" / "x.kv.yaml");
}

TEST_F(StorageTest, ConcurrentCreatorsEachGetTheirOwnFile) {
  constexpr int kWriters = 6;
  std::vector<std::thread> threads;
  std::vector<Result<stdfs::path>> made(kWriters, fail(Error::message("not run")));
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      model::Request request = named("same");
      request.body = std::to_string(i);
      made[i] = create_in(root_, request);
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> bodies;
  for (const auto& file : made) {
    ASSERT_TRUE(file) << to_string(file.error());
    bodies.insert(load_request(*file).value().body.value_or(""));
  }
  EXPECT_EQ(bodies.size(), std::size_t(kWriters));  // nobody overwrote anybody
  EXPECT_EQ(names(root_), (std::vector<std::string>{"same-2.kv.yaml", "same-3.kv.yaml",
                                                    "same-4.kv.yaml", "same-5.kv.yaml",
                                                    "same-6.kv.yaml", "same.kv.yaml"}));
}

TEST_F(StorageTest, FailedWritesLeaveNoHalfFile) {
  write("keep.kv.yaml", "method: GET\nurl: old\n");
  model::Request big = named("big");
  big.body = std::string(8192, 'b');
  {
    SizeLimit limit(64);
    auto created = create_in(root_, big);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code(), std::errc::file_too_large);
    auto saved = save_request(root_, std::string("keep.kv.yaml"), big);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code(), std::errc::file_too_large);
  }
  EXPECT_EQ(names(root_), std::vector<std::string>{"keep.kv.yaml"});
  EXPECT_EQ(content(root_ / "keep.kv.yaml"), "method: GET\nurl: old\n");
}

TEST_F(StorageTest, ACollectionThatFailsHalfWayLeavesOnlyWholeFiles) {
  model::Collection collection;
  model::Request big = named("big");
  big.body = std::string(8192, 'b');
  collection.requests = {{"", named("small")}, {"", big}, {"", named("never")}};
  {
    SizeLimit limit(1024);
    auto written = save_collection(collection, root_);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), std::errc::file_too_large);
  }
  EXPECT_EQ(names(root_), std::vector<std::string>{"small.kv.yaml"});
  auto back = load_request(root_ / "small.kv.yaml");
  ASSERT_TRUE(back) << to_string(back.error());
  EXPECT_EQ(*back, named("small"));
}

TEST_F(StorageTest, SaveRequestReturnsTheNormalisedPath) {
  stdfs::create_directories(root_ / "a");
  auto saved = save_request(root_, std::string("a//b.kv.yaml"), named("first"));
  ASSERT_TRUE(saved) << to_string(saved.error());
  EXPECT_EQ(*saved, "a/b.kv.yaml");
  auto replaced = save_request(root_, std::string("a/b.kv.yaml"), named("second"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(load_in(root_, "a/b.kv.yaml").value().name, "second");

  auto fresh = save_request(root_, std::nullopt, named("Get user"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, "Get-user.kv.yaml");

  auto missing = save_request(root_, std::string("none/x.kv.yaml"), named("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "io error: No such file or directory (os error 2)");
  EXPECT_FALSE(stdfs::exists(root_ / "none"));
  EXPECT_EQ(names(root_ / "a"), std::vector<std::string>{"b.kv.yaml"});
}

TEST_F(StorageTest, RenameKeepsTheFolderAndNeverReplacesAFile) {
  stdfs::create_directories(root_ / "api");
  ASSERT_TRUE(save_request(root_, std::string("api/List-users.kv.yaml"), named("List users")));
  struct Case { std::string_view name; std::string_view expected; };
  const Case cases[] = {
      {"List-users", "api/List-users.kv.yaml"},  // same file name: only the name changes
      {"List Users", "api/List-Users.kv.yaml"},  // letter case only: renamed in place
      {"All users", "api/All-users.kv.yaml"},    // another name: a new file, the old one goes
  };
  std::string path = "api/List-users.kv.yaml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto renamed = rename(root_, path, c.name);
    ASSERT_TRUE(renamed) << to_string(renamed.error());
    EXPECT_EQ(*renamed, c.expected);
    EXPECT_EQ(names(root_ / "api"), std::vector<std::string>{stdfs::path(*renamed).filename().string()});
    const auto loaded = load_in(root_, *renamed).value();
    EXPECT_EQ(loaded.name, c.name);
    EXPECT_EQ(loaded.url, "https://example.test/users");  // every other field unchanged
    path = *renamed;
  }
  // A taken name is numbered, and so is a name that differs from a neighbour only in letter
  // case, which a file system that tells case apart would otherwise let the rename replace.
  ASSERT_TRUE(save_request(root_, std::string("api/Other.kv.yaml"), named("Other")));
  ASSERT_TRUE(save_request(root_, std::string("api/all-users.kv.yaml"), named("neighbour")));
  EXPECT_EQ(rename(root_, "api/Other.kv.yaml", "All users").value(), "api/All-users-2.kv.yaml");
  EXPECT_EQ(rename(root_, "api/All-users.kv.yaml", "ALL users").value(),
            "api/ALL-users.kv.yaml");
  EXPECT_EQ(rename(root_, "api/ALL-users.kv.yaml", "all users").value(),
            "api/all-users-2.kv.yaml");
  EXPECT_EQ(load_in(root_, "api/all-users.kv.yaml").value().name, "neighbour");
}

TEST_F(StorageTest, RenameRefusesEscapesAndKeepsTheOldFileOnFailure) {
  write("keep.kv.yaml", "name: keep\nmethod: GET\nurl: x\n");
  stdfs::create_symlink(folder_ / "outside", root_ / "out");
  for (std::string_view path : {"../keep.kv.yaml", "/etc/x.kv.yaml", "out/x.kv.yaml"}) {
    SCOPED_TRACE(path);
    auto refused = rename(root_, path, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()),
              fmt::format("parse error: path escapes the collection: {}", path));
  }
  auto missing = rename(root_, "none.kv.yaml", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "io error: No such file or directory (os error 2)");
  // A folder that takes no new file: creating fails, the old file stays as it was.
  ::chmod(root_.c_str(), 0500);
  auto locked = rename(root_, "keep.kv.yaml", "Another");
  ::chmod(root_.c_str(), 0700);
  if (::geteuid() != 0) {
    ASSERT_FALSE(locked);
    EXPECT_EQ(names(root_), (std::vector<std::string>{"keep.kv.yaml", "out"}));
    EXPECT_EQ(load_in(root_, "keep.kv.yaml").value().name, "keep");
  }
}

TEST_F(StorageTest, LoadReportsIoAndParseFailures) {
  write("broken.kv.yaml", "name: [unclosed\n");
  write("nourl.kv.yaml", "method: GET\n");
  write("latin1.kv.yaml", "method: GET\nurl: caf\xe9\n");
  auto broken = load_in(root_, "broken.kv.yaml");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(to_string(broken.error())
                  .starts_with(fmt::format("parse error: {}: ", (root_ / "broken.kv.yaml").string())));
  auto nourl = load_request(root_ / "nourl.kv.yaml");
  ASSERT_FALSE(nourl);
  EXPECT_TRUE(to_string(nourl.error())
                  .starts_with(fmt::format("parse error: {}: missing field `url`",
                                           (root_ / "nourl.kv.yaml").string())));
  auto latin1 = load_in(root_, "latin1.kv.yaml");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(to_string(latin1.error()), "io error: stream did not contain valid UTF-8");
  auto missing = load_in(root_, "none.kv.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "io error: No such file or directory (os error 2)");
}

TEST_F(StorageTest, FilesSkipsToolFoldersAndLinks) {
  for (const char* path : {"x.kv.yaml", "node_modules/y.kv.yaml", ".git/z.kv.yaml",
                           "sub/target/t.kv.yaml", "sub/.hidden.kv.yaml", "README.md",
                           "upper.KV.YAML", "a-b.kv.yaml", "a/x.kv.yaml", "deep/er/.kv.yaml"}) {
    write(path, "method: GET\nurl: x\n");
  }
  stdfs::create_symlink(root_ / "x.kv.yaml", root_ / "link.kv.yaml");
  stdfs::create_directory_symlink(root_ / "a", root_ / "linked-folder");
  auto found = files(root_);
  ASSERT_TRUE(found) << to_string(found.error());
  EXPECT_EQ(*found, (std::vector<std::string>{"a-b.kv.yaml", "a/x.kv.yaml", "deep/er/.kv.yaml",
                                              "sub/.hidden.kv.yaml", "x.kv.yaml"}));
  auto missing = files(root_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "io error: No such file or directory (os error 2)");
}

// The walk with statuses lists what `files` lists, each with the lstat of that very file; a
// path that names its file only after invalid UTF-8 was replaced carries none, and a root
// that is itself a link is walked.
TEST_F(StorageTest, FilesWithStatusGiveEachFilesOwnStatus) {
  for (const char* path : {"x.kv.yaml", "a/b/y.kv.yaml", "node_modules/n.kv.yaml", "a/z.txt"}) {
    write(path, "method: GET\nurl: x\n");
  }
  write("a/big.kv.yaml", std::string(5000, '#') + "\nmethod: GET\nurl: x\n");
  write("bad\xff/in.kv.yaml", "method: GET\nurl: x\n");
  write("\xfe.kv.yaml", "method: GET\nurl: x\n");
  stdfs::create_symlink(root_ / "x.kv.yaml", root_ / "link.kv.yaml");
  stdfs::create_directory_symlink(root_, root_.parent_path() / "root-link");
  for (const stdfs::path& folder : {root_, root_.parent_path() / "root-link"}) {
    auto listed = files_with_status(folder);
    ASSERT_TRUE(listed) << to_string(listed.error());
    auto paths = files(folder);
    ASSERT_TRUE(paths) << to_string(paths.error());
    ASSERT_EQ(listed->size(), paths->size());
    for (std::size_t i = 0; i < listed->size(); ++i) {
      const Listed& file = (*listed)[i];
      EXPECT_EQ(file.path, (*paths)[i]);
      if (file.path.find("\xef\xbf\xbd") != std::string::npos) {
        EXPECT_EQ(file.mode, 0u) << file.path;
        continue;
      }
      struct stat own {};
      ASSERT_EQ(::lstat((folder / file.path).c_str(), &own), 0) << file.path;
      EXPECT_EQ(file.inode, std::uint64_t(own.st_ino)) << file.path;
      EXPECT_EQ(file.device, std::uint64_t(own.st_dev)) << file.path;
      EXPECT_EQ(file.size, std::uint64_t(own.st_size)) << file.path;
      EXPECT_EQ(file.mode, std::uint32_t(own.st_mode)) << file.path;
      EXPECT_EQ(file.modified.tv_nsec, own.st_mtim.tv_nsec) << file.path;
    }
    EXPECT_EQ(listed->size(), 5u);  // x, a/b/y, a/big and the two renamed ones
  }
  stdfs::remove(root_.parent_path() / "root-link");
}

// A large folder's lookups shared among threads: every file still carries its own status,
// in the same order as one thread gives them.
TEST_F(StorageTest, FilesWithStatusSharedAmongThreadsGiveEachFilesOwnStatus) {
  for (int i = 0; i < 1500; ++i) {
    write(fmt::format("{}/r{:04}.kv.yaml", i % 3 == 0 ? "a" : "b/c", i),
          fmt::format("method: GET\nurl: {}\n", std::string(std::size_t(i % 97), 'x')));
  }
  auto alone = files_with_status(root_, 0, 1);
  ASSERT_TRUE(alone) << to_string(alone.error());
  ASSERT_EQ(alone->size(), 1500u);
  for (unsigned threads : {2u, 4u}) {
    auto shared = files_with_status(root_, 1500, threads);
    ASSERT_TRUE(shared) << to_string(shared.error());
    ASSERT_EQ(shared->size(), alone->size());
    for (std::size_t i = 0; i < shared->size(); ++i) {
      const Listed& file = (*shared)[i];
      ASSERT_EQ(file.path, (*alone)[i].path);
      struct stat own {};
      ASSERT_EQ(::lstat((root_ / file.path).c_str(), &own), 0) << file.path;
      ASSERT_EQ(file.inode, std::uint64_t(own.st_ino)) << file.path;
      ASSERT_EQ(file.size, std::uint64_t(own.st_size)) << file.path;
      ASSERT_EQ(file.mode, std::uint32_t(own.st_mode)) << file.path;
    }
  }
}

TEST_F(StorageTest, ListSortsBySeqThenPath) {
  write("a.kv.yaml", "name: A\nmethod: GET\nurl: x\nseq: 2\n");
  write("b.kv.yaml", "name: B\nmethod: post\nurl: x\n");
  write("c.kv.yaml", "name: C\nmethod: GET\nurl: x\nseq: 1\n");
  write("d.kv.yaml", "name: D\nmethod: GET\nurl: x\n");
  write("bb.kv.yaml", "name: BB\nmethod: GET\nurl: x\nseq: 4294967295\n");
  write("broken.kv.yaml", "method: [\n");
  auto entries = list(root_);
  ASSERT_TRUE(entries) << to_string(entries.error());
  const std::vector<Entry> expected = {
      {"c.kv.yaml", "C", "GET"},   {"a.kv.yaml", "A", "GET"}, {"b.kv.yaml", "B", "post"},
      {"bb.kv.yaml", "BB", "GET"}, {"d.kv.yaml", "D", "GET"},
  };
  EXPECT_EQ(*entries, expected);
}

// Many files whose order by seq crosses their order by path in several separate cycles, ties
// among them: each must land where a stable sort of (seq, path) puts it.
TEST_F(StorageTest, ListOrdersManyFilesBySeqThenPath) {
  std::vector<std::pair<std::uint32_t, std::string>> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = fmt::format("r{:02}", i);
    const std::uint32_t seq = static_cast<std::uint32_t>((i * 7) % 13);
    write(name + ".kv.yaml", fmt::format("name: {}\nmethod: GET\nurl: x\nseq: {}\n", name, seq));
    expected.emplace_back(seq, name);
  }
  std::sort(expected.begin(), expected.end());
  auto entries = list(root_);
  ASSERT_TRUE(entries) << to_string(entries.error());
  std::vector<std::string> names;
  for (const Entry& entry : *entries) names.push_back(entry.name);
  std::vector<std::string> wanted;
  for (const auto& [seq, name] : expected) wanted.push_back(name);
  EXPECT_EQ(names, wanted);
}

// A listing this large is read on several threads: what it lists and what it warns about come
// in listing order all the same, each file's warnings before the next file's.
TEST_F(StorageTest, ALargeListingWarnsAndListsInListingOrder) {
  std::vector<std::string> names;
  std::vector<std::string> wanted_warnings;
  for (int i = 0; i < 400; ++i) {
    const std::string file = fmt::format("r{:03}.kv.yaml", i);
    if (i % 37 == 5) {
      write(file, "method: [\n");
      wanted_warnings.push_back(file + ": left out: ");
      continue;
    }
    const std::string name = fmt::format("r{:03}", i);
    if (i % 9 == 0) {
      write(file, fmt::format("name: {}\nmethod: GET\nurl: x\nfirst: 1\nsecond: 2\n", name));
      wanted_warnings.push_back((root_ / file).string() + ": unknown key `first` (ignored)");
      wanted_warnings.push_back((root_ / file).string() + ": unknown key `second` (ignored)");
    } else {
      write(file, fmt::format("name: {}\nmethod: GET\nurl: x\n", name));
    }
    names.push_back(name);
  }
  std::vector<std::string> warned;
  warnings::set_sink([&warned](std::string_view text) { warned.emplace_back(text); });
  auto entries = list(root_);
  warnings::set_sink({});
  ASSERT_TRUE(entries) << to_string(entries.error());
  std::vector<std::string> listed;
  for (const Entry& entry : *entries) listed.push_back(entry.name);
  EXPECT_EQ(listed, names);
  ASSERT_EQ(warned.size(), wanted_warnings.size());
  for (std::size_t i = 0; i < warned.size(); ++i) {
    EXPECT_TRUE(warned[i].starts_with(wanted_warnings[i])) << warned[i];
  }
}

// A hidden file is listed by `files` but belongs to no collection: the listing leaves it out
// unread and says nothing of it, and no request path reaches it.
TEST_F(StorageTest, ListLeavesOutHiddenFilesWithoutAWord) {
  for (const char* path : {"x.kv.yaml", "sub/.hidden.kv.yaml", "deep/er/.kv.yaml", ".x.kv.yaml"}) {
    write(path, "name: n\nmethod: GET\nurl: x\n");
  }
  std::vector<std::string> warned;
  warnings::set_sink([&warned](std::string_view text) { warned.emplace_back(text); });
  auto entries = list(root_);
  warnings::set_sink({});
  ASSERT_TRUE(entries) << to_string(entries.error());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].path, "x.kv.yaml");
  EXPECT_TRUE(warned.empty()) << warned.front();
  auto hidden = load_in(root_, "sub/.hidden.kv.yaml");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(to_string(hidden.error()),
            "parse error: path escapes the collection: sub/.hidden.kv.yaml");
  auto saved = save_request(root_, std::string(".git/x.kv.yaml"), named("x"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(to_string(saved.error()), "parse error: path escapes the collection: .git/x.kv.yaml");
  EXPECT_FALSE(stdfs::exists(root_ / ".git"));
}

// A path is judged by where it leads: plain names whose links lead to a hidden folder or file
// of the collection are refused as the hidden path itself is, by every reader and writer, while
// a link that stays among the collection's own names is followed.
TEST_F(StorageTest, LinksIntoHiddenNamesAreRefusedAsTheHiddenPathsAre) {
  const std::string config = "[core]\n\tbare = false\n";
  const std::string hidden = "name: H\nmethod: GET\nurl: x\n";
  write(".git/config", config);
  write(".hidden/x.kv.yaml", hidden);
  write("a/.inner/y.kv.yaml", hidden);
  write("real/r.kv.yaml", hidden);
  stdfs::create_directory_symlink(".git", root_ / "gitlink");
  stdfs::create_directory_symlink(".hidden", root_ / "hidlink");
  stdfs::create_directory_symlink(".inner", root_ / "a" / "inlink");
  stdfs::create_symlink(".hidden/x.kv.yaml", root_ / "flink.kv.yaml");
  stdfs::create_symlink("../.hidden/x.kv.yaml", root_ / "real" / "up.kv.yaml");
  stdfs::create_directory_symlink("real", root_ / "alias");
  stdfs::create_directory_symlink("hidlink", root_ / "twice");  // a link to a link
  const auto refused = [](std::string_view relative) {
    return fmt::format("parse error: path escapes the collection: {}", relative);
  };
  const std::string_view hostile[] = {
      "gitlink/config", "gitlink/new.kv.yaml", "hidlink/x.kv.yaml", "flink.kv.yaml",
      "real/up.kv.yaml", "alias/up.kv.yaml", "a/inlink/y.kv.yaml", "twice/x.kv.yaml",
      "gitlink",
  };
  for (std::string_view relative : hostile) {
    SCOPED_TRACE(relative);
    auto loaded = load_in(root_, relative);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(to_string(loaded.error()), refused(relative));
    auto saved = save_request(root_, std::string(relative), named("x"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(to_string(saved.error()), refused(relative));
    auto renamed = rename(root_, relative, "moved");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(to_string(renamed.error()), refused(relative));
    EXPECT_FALSE(inside(root_, relative));
    EXPECT_FALSE(resolved(root_, relative));
  }
  for (std::string_view folder : {"gitlink", "hidlink", "a/inlink"}) {
    SCOPED_TRACE(folder);
    auto settings = folders::load(root_, folder);
    ASSERT_FALSE(settings);
    EXPECT_EQ(to_string(settings.error()), refused(folder));
    auto written = folders::save(root_, folder, folders::Folder{.description = "x"});
    ASSERT_FALSE(written);
    EXPECT_EQ(to_string(written.error()), refused(folder));
  }
  EXPECT_EQ(content(root_ / ".git/config"), config);
  EXPECT_EQ(names(root_ / ".git"), std::vector<std::string>{"config"});
  EXPECT_EQ(names(root_ / ".hidden"), std::vector<std::string>{"x.kv.yaml"});
  EXPECT_EQ(content(root_ / ".hidden/x.kv.yaml"), hidden);
  EXPECT_EQ(names(root_ / "a/.inner"), std::vector<std::string>{"y.kv.yaml"});
  // Links among the collection's own names still lead where they point.
  auto through = load_in(root_, "alias/r.kv.yaml");
  ASSERT_TRUE(through) << to_string(through.error());
  EXPECT_EQ(through->name, "H");
}

TEST_F(StorageTest, SaveCollectionSlugsEveryFolderLevel) {
  model::Collection collection;
  collection.requests = {{"Users/Admin Tools", named("list")}, {"a//b", named("one")},
                         {"..", named("up")},                  {"", named("top")},
                         {"a//b", named("one")}};
  auto written = save_collection(collection, root_);
  ASSERT_TRUE(written) << to_string(written.error());
  const std::vector<stdfs::path> expected = {
      root_ / "Users/Admin-Tools/list.kv.yaml", root_ / "a/b/one.kv.yaml",
      root_ / "request/up.kv.yaml", root_ / "top.kv.yaml", root_ / "a/b/one-2.kv.yaml"};
  EXPECT_EQ(*written, expected);
  for (const auto& path : expected) EXPECT_TRUE(stdfs::is_regular_file(path)) << path;
}

TEST(StorageRelative, StripsTheRootByComponents) {
  struct Case { std::string_view root, path, relative; };
  const Case cases[] = {
      {"/c", "/c", ""},
      {"/c/", "/c/a/b.kv.yaml", "a/b.kv.yaml"},
      {"/c", "/c/a//b.kv.yaml", "a/b.kv.yaml"},
      {"/c", "/c/bad\xff.kv.yaml", "bad\xef\xbf\xbd.kv.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(storage::relative(c.root, c.path), c.relative);
  }
}

}  // namespace
}  // namespace kestov::storage
