/*
 * Exercises what decides whether a local file may be uploaded: its MIME type, the server's origin,
 * the key an approval is stored under, where the file really lies, and the final read. The fixture
 * lays out a small collection beside an outside folder, joined by one link, and an environment
 * whose root is the collection. Tests pass that environment, or a copy with approvals or flags
 * changed, to locate and read: locate classifies a path, and read refuses or returns the bytes.
 * Refusals are checked by their text, so rewording a message breaks tests here.
 */
#include "workspace/files.hpp"

#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scratch.hpp"
#include "workspace/env.hpp"

namespace kestov::files {
namespace {
namespace stdfs = std::filesystem;

constexpr std::string_view kServer = "http://127.0.0.1:8080";
// Follows the file's resolved path in a refusal. Tests either build the whole message from it or
// check only that the message ends this way.
constexpr std::string_view kOutsideSuffix =
    " is outside the collection folder. Approve sending it in the app, or pass --allow-files on "
    "the command line";

class FilesTest : public testing::CollectionScratch {
 protected:
  void SetUp() override {
    CollectionScratch::SetUp();
    write_file(root_ / "data" / "users.json", "[1]");
    write_file(root_ / ".env", "SECRET=1");
    write_file(root_ / ".git" / "config", "x");
    write_file(folder_ / "outside" / "secret.txt", "top secret");
    // The link's own path lies under the root and its target does not, which tells a check of the
    // resolved path from one of the path as typed.
    stdfs::create_symlink(folder_ / "outside" / "secret.txt", root_ / "data" / "link.txt");
    context_.root = root_;
  }

  // A file of `size` bytes that occupies no disk space.
  static void sparse(const stdfs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // ASSERT in a helper returns from the helper only; the calling test is marked failed but
    // carries on.
    ASSERT_GE(fd, 0);
    // Growing an empty file this way leaves a hole that reads back as zero bytes, so a file at the
    // upload limit needs no writing.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }

  env::Environment context_;
};

TEST(FilesMime, ByExtensionIgnoringAsciiCase) {
  struct Case { std::string_view name, type; };
  // A name without a dot is looked up whole: "json" gives application/json, while "README" matches
  // nothing and falls back to application/octet-stream.
  const Case cases[] = {
      {"Photo.JPG", "image/jpeg"},          {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"}, {"json", "application/json"},
      {"file.", "application/octet-stream"}, {"a.Md", "text/plain"},
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mime(c.name), c.type);
  }
}

TEST(FilesOrigin, KeepsOnlySchemeHostAndOtherPorts) {
  struct Case { std::string_view address, origin; };  // origin empty: refused
  const Case cases[] = {
      {"https://Example.test:443/a?b#c", "https://example.test"},
      {"http://example.test:8080/x", "http://example.test:8080"},
      {"localhost:8080", "null"},
      {"file:///etc/passwd", "null"},
      {"api/users", ""},
      {"127.0.0.1:8080", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = origin(c.address);
    if (c.origin.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(to_string(got.error()), "enter a full address, starting with http:// or https://");
    } else {
      ASSERT_TRUE(got) << to_string(got.error());
      EXPECT_EQ(*got, c.origin);
    }
  }
}

TEST(FilesUpload, KeyIsTheDigestOfTheCompactJsonTriple) {
  // sha256 of ["upload","/tmp/a \"b\"\\c.txt","http://127.0.0.1:8080"], computed elsewhere.
  const Upload described = upload("/tmp/a \"b\"\\c.txt", kServer);
  // The path is kept as given; the JSON escapes exist only in the text that is hashed.
  EXPECT_EQ(described.path, "/tmp/a \"b\"\\c.txt");
  EXPECT_EQ(described.server, kServer);
  EXPECT_EQ(described.key, "657fd75b8982f86adec5b5cb3bbe6d74e684c58723e5e83f32acfe496379b3e4");
  // Pins the key for a non-ASCII path. Changing how such characters are written into the JSON
  // would change the digest, and earlier approvals would stop matching.
  EXPECT_EQ(upload("/tmp/ü/a.txt", "https://x.test").key, "93ad82b0263e3217d8d68327a1eea9662014b0e21dede3e9468b916f2ab44430");
  EXPECT_NE(upload("/tmp/ü/a.txt", "https://x.test:8443").key, upload("/tmp/ü/a.txt", "https://x.test").key);
}

TEST_F(FilesTest, LocateDecidesInsideByTheCanonicalPath) {
  struct Case { std::string_view text; bool inside; };
  // .env and .git/config lie under the root yet count as not inside, so they need approval just as
  // outside files do.
  const Case cases[] = {
      {"data/users.json", true},
      {"  data/users.json\t", true},
      {"../collection/data/users.json", true},  // climbs out and back in
      {".env", false},
      {".git/config", false},
      {"data/link.txt", false},                 // a link inside to a file outside
      {"../outside/secret.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto located = locate(c.text, context_);
    // Being outside is not an error at this stage: locate only reports it, and read turns it into
    // a refusal.
    ASSERT_TRUE(located) << to_string(located.error());
    EXPECT_EQ(located->inside, c.inside);
  }
  auto absolute = locate((root_ / "data/users.json").string(), env::Environment::make());
  ASSERT_TRUE(absolute);
  EXPECT_FALSE(absolute->inside);  // without a root nothing is inside
  EXPECT_EQ(absolute->path, root_ / "data/users.json");
}

TEST_F(FilesTest, LocateExplainsWhatIsWrong) {
  env::Environment no_root = env::Environment::make();
  env::Environment gone_root = env::Environment::make();
  // A root that does not exist is treated like no root at all, with the same message.
  gone_root.root = folder_ / "gone";
  env::Environment blank = context_;
  // The variable expands to nothing, so " {{file}} " leaves only blanks. Emptiness therefore has
  // to be judged after substitution.
  blank.values = {{"file", ""}};
  struct Case { std::string_view text; const env::Environment* context; std::string error; };
  const Case cases[] = {
      {"   ", &context_, "choose a file to upload"},
      {" {{file}} ", &blank, "choose a file to upload"},
      {"data/users.json", &no_root, "data/users.json: open a folder, or give the full path of the file"},
      {"data/users.json", &gone_root, "data/users.json: open a folder, or give the full path of the file"},
      {"~/notes.txt", &no_root, "~/notes.txt: open a folder, or give the full path of the file"},
      {"data/none.json", &context_, "data/none.json: No such file or directory (os error 2)"},
      {"data", &context_, "data is not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto located = locate(c.text, *c.context);
    ASSERT_FALSE(located);
    EXPECT_EQ(to_string(located.error()), c.error);
  }
}

TEST_F(FilesTest, OutsideFilesNeedAnApprovalForThatFileAndServer) {
  // Both the refusal and the approval key use the resolved path, so the expected values must be
  // built from it too.
  const auto secret = stdfs::canonical(folder_ / "outside" / "secret.txt");
  const std::string refused = fmt::format("{}{}", secret.string(), kOutsideSuffix);
  for (std::string_view text : {"data/link.txt", "../outside/secret.txt"}) {
    SCOPED_TRACE(text);
    auto denied = read(text, kServer, context_);
    ASSERT_FALSE(denied);
    EXPECT_EQ(to_string(denied.error()), refused);
  }
  env::Environment approved = context_;
  // The key is made for secret.txt, yet it lets data/link.txt through, because the link is
  // resolved before the key is compared.
  approved.approved = {upload(secret, kServer).key};
  auto sent = read("data/link.txt", kServer, approved);
  ASSERT_TRUE(sent) << to_string(sent.error());
  EXPECT_EQ(sent->name, "secret.txt");
  EXPECT_EQ(sent->bytes, "top secret");
  EXPECT_FALSE(read("data/link.txt", "http://127.0.0.1:8081", approved));  // another server

  env::Environment allowed = context_;
  allowed.allow_files = true;
  EXPECT_TRUE(read(secret.string(), kServer, allowed));
  EXPECT_TRUE(read(".env", kServer, allowed));
  // Without the flag, .env is refused even though it sits in the collection.
  EXPECT_FALSE(read(".env", kServer, context_));
  auto inside = read("data/users.json", kServer, context_);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->name, "users.json");
  EXPECT_EQ(inside->bytes, "[1]");
}

TEST_F(FilesTest, EmptyFilesAreSentEmpty) {
  write("empty.bin", "");
  auto sent = read("empty.bin", kServer, context_);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->bytes, "");
}

TEST_F(FilesTest, FilesOverTheLimitAreRefusedBeforeReading) {
  // The limit is inclusive: a file of exactly kMaxUploadBytes is sent, and one byte more is
  // refused.
  sparse(root_ / "limit.bin", off_t(kMaxUploadBytes));
  sparse(root_ / "over.bin", off_t(kMaxUploadBytes) + 1);
  auto over = read("over.bin", kServer, context_);
  ASSERT_FALSE(over);
  EXPECT_EQ(to_string(over.error()),
            fmt::format("{}: files over 100 MB cannot be uploaded", (root_ / "over.bin").string()));
  auto at_limit = read("limit.bin", kServer, context_);
  ASSERT_TRUE(at_limit) << to_string(at_limit.error());
  EXPECT_EQ(at_limit->bytes.size(), kMaxUploadBytes);

  // Outside and too large: the approval is reported first.
  sparse(folder_ / "outside" / "big.bin", off_t(kMaxUploadBytes) + 1);
  auto both = read((folder_ / "outside" / "big.bin").string(), kServer, context_);
  ASSERT_FALSE(both);
  EXPECT_TRUE(to_string(both.error()).ends_with(kOutsideSuffix));
}

}  // namespace
}  // namespace kestov::files
