#include "interchange/exporters.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "interchange/importers.hpp"
#include "interchange/postman.hpp"
#include "model/request.hpp"
#include "support/scratch.hpp"
#include "workspace/storage.hpp"
#include "interchange/support/golden.hpp"

namespace kestov::exporters {
namespace {
namespace stdfs = std::filesystem;

const stdfs::path kCorpus = KESTOV_CORPUS_DIR;

class PostmanExport : public testing::Scratch {
 protected:
  std::string exported(const stdfs::path& folder, std::vector<std::string>* warnings = nullptr) {
    auto result = postman(folder, folder_ / "out.json");
    EXPECT_TRUE(result) << to_string(result.error());
    if (result && warnings) *warnings = *result;
    auto text = fs::read_text(folder_ / "out.json");
    return text ? *text : std::string();
  }
};

TEST_F(PostmanExport, MatchesTheGoldenFile) {
  write("api/_folder.yaml", "auth:\n  type: bearer\n  token: '{{t}}'\ntests: |\n  a\r\n  b\n");
  write("api/users/_folder.yaml", "headers:\n- key: X-Team\n  value: blue\n  enabled: true\n"
                                  "- key: accept\n  value: ignored\n  enabled: true\n");
  write("api/users/list.kv.yaml",
        "name: List users\nmethod: GET\nurl: '{{base}}/users/:id'\nseq: 1\n"
        "headers:\n- key: Accept\n  value: '*/*'\n  enabled: true\n"
        "- key: X-Off\n  value: 'no'\n  enabled: false\n"
        "path_vars:\n- key: id\n  value: '7'\n  enabled: false\n"
        "auth:\n  type: apikey\n  key: k\n  value: '{{key}}'\n  in_query: true\n");
  write("api/login.kv.yaml",
        "name: Login\nmethod: POST\nurl: '{{base}}/login'\nseq: 2\n"
        "auth:\n  type: none\nbody: '{\"u\": 1}'\npre_request: ''\n");
  write("api/upload.kv.yaml",
        "name: Upload\nmethod: ws\nurl: '{{base}}/up'\nseq: 3\n"
        "form:\n- key: f\n  value: a.txt\n  file: true\n  enabled: false\n"
        "- key: n\n  value: x\n  file: false\n  enabled: true\n");
  write("api/live.kv.yaml", "name: Live\nmethod: WS\nurl: ws://x\nseq: 4\n");
  write("api/gql.kv.yaml", "name: Q\nmethod: POST\nurl: u\nseq: 5\nbody: ignored\n"
                           "graphql:\n  query: '{ a }'\n  variables: '{}'\n");
  write("api/secret.kv.yaml", "name: S\nmethod: GET\nurl: u\nseq: 6\n"
                              "auth:\n  type: bearer\n  token: sk_live_abcdefghijklmnopqrstuvwx\n");
  std::vector<std::string> warnings;
  const std::string text = exported(root_ / "api", &warnings);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "live.kv.yaml: Postman's file format has no WS requests",
                          "secret.kv.yaml: contains typed-in credentials, which are in the exported file"}));
  kestov::testing::expect_golden("postman.json", text);
}

// A folder's auth goes into the file and its headers into every request below it, so typed-in
// credentials there are warned about as a request's are; references and other values are not.
TEST_F(PostmanExport, WarnsAboutTypedInCredentialsInFolderSettings) {
  write("api/_folder.yaml", "auth:\n  type: bearer\n  token: folder-token-1\n");
  write("api/a/_folder.yaml", "headers:\n- key: X-Api-Key\n  value: k-123\n  enabled: true\n");
  // A disabled folder header is never merged into a request, so it never reaches the file.
  write("api/a/b/_folder.yaml", "auth:\n  type: basic\n  username: u\n  password: '{{pw}}'\n"
                                "headers:\n- key: Authorization\n  value: off-1\n"
                                "  enabled: false\n"
                                "- key: X-Team\n  value: blue\n  enabled: true\n");
  write("api/a/b/x.kv.yaml", "name: X\nmethod: GET\nurl: u\n");
  write("api/c/_folder.yaml", "auth:\n  type: apikey\n  key: k\n  value: apikey-2\n");
  write("api/c/y.kv.yaml", "name: Y\nmethod: GET\nurl: u\n");
  write("api/empty/_folder.yaml", "auth:\n  type: bearer\n  token: never-exported\n");
  std::vector<std::string> warnings;
  const std::string text = exported(root_ / "api", &warnings);
  const auto warned = [](std::string_view path) {
    return fmt::format("{}: contains typed-in credentials, which are in the exported file", path);
  };
  EXPECT_EQ(warnings, (std::vector<std::string>{warned("a/_folder.yaml"), warned("c/_folder.yaml"),
                                                warned("_folder.yaml")}));
  // The file keeps the values: the warning says so.
  EXPECT_NE(text.find("k-123"), std::string::npos);
  EXPECT_NE(text.find("folder-token-1"), std::string::npos);
  EXPECT_EQ(text.find("off-1"), std::string::npos);
}

TEST_F(PostmanExport, EmptyFolderAndNames) {
  stdfs::create_directories(root_ / "api");
  const auto document = nlohmann::json::parse(exported(root_ / "api"));
  EXPECT_EQ(document["info"]["name"], "api");
  EXPECT_EQ(document["item"], nlohmann::json::array());
  EXPECT_FALSE(document.contains("event"));
  const struct {
    std::string folder;
    const char* name;
  } cases[] = {
      {(root_ / "api" / ".").string(), "Kestov"},
      {(root_ / "api").string() + "/", "api"},
      {(root_ / "api").string() + "//", "api"},
      {(root_ / "api" / "..").string() + "/", "Kestov"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.folder);
    auto named = postman(row.folder, folder_ / "named.json");
    ASSERT_TRUE(named) << to_string(named.error());
    EXPECT_EQ(nlohmann::json::parse(*fs::read_text(folder_ / "named.json"))["info"]["name"],
              row.name);
  }
}

TEST_F(PostmanExport, AFailedExportLeavesTheOldFile) {
  write("api/bad.kv.yaml", "name: [\n");
  write("api/_folder.yaml", "auth: [\n");
  write_file(folder_ / "out.json", "old");
  stdfs::create_directories(root_ / "api" / "x");
  write("api/x/ok.kv.yaml", "name: ok\nmethod: GET\nurl: u\n");
  auto result = postman(root_ / "api", folder_ / "out.json");
  EXPECT_FALSE(result);
  EXPECT_EQ(*fs::read_text(folder_ / "out.json"), "old");
}

// Import a corpus export, write it as a folder, export that as Postman 2.1, import again:
// the same requests come back (folder names are slugged on disk, so they are not compared).
TEST_F(PostmanExport, RoundTripKeepsTheRequests) {
  const stdfs::path source = kCorpus / "postman/p2oa--echo.postman.json";
  if (!stdfs::exists(source)) GTEST_SKIP() << "no corpus";
  auto first = importers::read(source);
  ASSERT_TRUE(first) << to_string(first.error());
  const auto& collection = std::get<model::Collection>(*first);
  ASSERT_TRUE(storage::save_collection(collection, root_ / "c"));
  exported(root_ / "c");
  auto again = postman::import(*fs::read_text(folder_ / "out.json"));
  ASSERT_TRUE(again) << to_string(again.error());
  ASSERT_EQ(again->requests.size(), collection.requests.size());
  auto key = [](const model::Request& r) { return r.method + " " + r.url + " " + r.name; };
  std::vector<std::string> before, after;
  for (const auto& [folder, request] : collection.requests) before.push_back(key(request));
  for (const auto& [folder, request] : again->requests) after.push_back(key(request));
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace kestov::exporters
