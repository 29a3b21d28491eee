/*
 * Checks how cookie jars are kept on disk: the file name taken from a folder, the JSON text of a
 * jar, and the files themselves. The first two groups work on strings in memory, while the last
 * runs in a scratch folder under `root_`, since it looks at permissions and at files moved aside.
 * Names and JSON are compared as full literal text, so a change to the stored form fails here.
 */
#include "engine/jar_file.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/scratch.hpp"

namespace kestov::jar_file {
namespace {
namespace stdfs = std::filesystem;

using JarFileTest = testing::Scratch;

TEST(JarFileName, IsTheDigestOfTheFolderTextAsGiven) {
  // The digests of the 8 bytes "/tmp/api" and of the empty text.
  EXPECT_EQ(name(std::string("/tmp/api")),
            "ff60c327ad00cb53c448db403fe2d85b77f4654a5324fe90869a26d589f23cea.json");
  EXPECT_EQ(name(std::nullopt),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.json");
  EXPECT_EQ(name(std::string("")), name(std::nullopt));
  // The text is hashed without tidying the path, so a trailing slash leads to a different jar.
  EXPECT_NE(name(std::string("/tmp/api/")), name(std::string("/tmp/api")));
}

TEST(JarFileJson, WritesEachCookieInTheFileForm) {
  cookies::Jar jar;
  jar.set_cookies({"sid=abc; Path=/api; Domain=a.test; Secure; HttpOnly; "
                   "Expires=Sat, 31 Jan 2099 12:00:00 GMT",
                   "plain=1"},
                  "https://www.a.test/api/users");
  const std::string text = to_json(jar).value();
  // Attributes come out in a fixed order, whatever order they were set in. The flag in `path`
  // tells a given Path (true) from one derived from the URL: "/api/users" gives "/api" and false.
  EXPECT_EQ(text, R"([
  {
    "raw_cookie": "sid=abc; HttpOnly; Secure; Path=/api; Domain=a.test; Expires=Sat, 31 Jan 2099 12:00:00 GMT",
    "path": [
      "/api",
      true
    ],
    "domain": {
      "Suffix": "a.test"
    },
    "expires": {
      "AtUtc": "2099-01-31T12:00:00Z"
    }
  },
  {
    "raw_cookie": "plain=1",
    "path": [
      "/api",
      false
    ],
    "domain": {
      "HostOnly": "www.a.test"
    },
    "expires": "SessionEnd"
  }
])");
  cookies::Jar copy;
  copy.replace(from_json(text).value());
  EXPECT_EQ(copy.list(), jar.list());
  EXPECT_EQ(copy.cookies("https://x.a.test/api/1"), "sid=abc");
  EXPECT_EQ(copy.cookies("http://x.a.test/api/1"), std::nullopt);  // Secure survived
  EXPECT_EQ(copy.cookies("https://www.a.test/api/1"), jar.cookies("https://www.a.test/api/1"));
  EXPECT_EQ(to_json(copy).value(), text);
}

TEST(JarFileJson, RefusesWhatIsNoJar) {
  const char* texts[] = {
      "", "{}", "[1]", "[{\"raw_cookie\":\"a=1\"}]", "[",
      R"([{"raw_cookie":"a=1","path":["/",true],"domain":{"Other":"x"},"expires":"SessionEnd"}])",
      R"([{"raw_cookie":"a=1","path":["/",true],"domain":"Empty","expires":{"AtUtc":"soon"}}])",
      R"([{"raw_cookie":"=1","path":["/",true],"domain":"Empty","expires":"SessionEnd"}])",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(from_json(text));
  }
  EXPECT_TRUE(from_json("[]").value().empty());
}

TEST_F(JarFileTest, WritesPrivateFilesInAPrivateFolderAndReadsThemBack) {
  const auto file = root_ / "data" / "cookies" / name(std::string("/tmp/api"));
  cookies::Jar jar;
  jar.set_cookies({"a=1"}, "http://a.test/");
  // Qualified because the fixture has its own `write`, which takes a name and text.
  ASSERT_TRUE(jar_file::write(file, jar));
  EXPECT_EQ(stdfs::status(file).permissions(), stdfs::perms(0600));
  EXPECT_EQ(stdfs::status(file.parent_path()).permissions(), stdfs::perms(0700));
  EXPECT_EQ(read(file)->list(), jar.list());
  // A missing file counts as an empty jar, not as a corrupt one, so nothing is set aside.
  EXPECT_TRUE(read(root_ / "missing.json")->list().empty());
  EXPECT_FALSE(stdfs::exists(root_ / "missing.json.corrupt"));
}

TEST_F(JarFileTest, ACorruptFileGivesAnEmptyJarAndIsKeptAside) {
  const auto file = root_ / "jar.json";
  // One text is cut off inside a string, the other is valid JSON of the wrong shape; both must be
  // treated as corrupt.
  for (const char* text : {"[{\"raw_cookie\": \"a=", "{\"an\": \"object\"}"}) {
    write("jar.json", text);
    EXPECT_TRUE(read(file)->list().empty());
    EXPECT_FALSE(stdfs::exists(file));
  }
  // The second one did not replace the first.
  EXPECT_EQ(content(root_ / "jar.json.corrupt"), "[{\"raw_cookie\": \"a=");
  EXPECT_EQ(content(root_ / "jar.json.corrupt-2"), "{\"an\": \"object\"}");
  write("jar.json", "[]");
  EXPECT_TRUE(read(file)->list().empty());
  EXPECT_EQ(content(file), "[]");  // a good empty jar stays where it is
}

}  // namespace
}  // namespace kestov::jar_file
