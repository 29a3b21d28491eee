// Every real export in the shared corpus imports, and what an import writes reads back with
// the strict readers exactly as it was imported.
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "interchange/importers.hpp"
#include "model/request.hpp"
#include "support/scratch.hpp"
#include "workspace/environments.hpp"
#include "workspace/secrets.hpp"
#include "workspace/storage.hpp"

namespace kestov::importers {
namespace {
namespace stdfs = std::filesystem;

const stdfs::path kCorpus = KESTOV_CORPUS_DIR;

// What each export gives: "N requests" or "environment NAME". Files not listed must still
// import; the list pins what the importers make of the formats' main shapes.
const std::map<std::string, std::string> kExpected = {
    {"postman/p2oa--twitter-api.postman.json", "collection Twitter API v2 with 13 requests"},
    {"postman/p2oa--echo.postman.json", "collection Postman Echo with 40 requests"},
    {"postman/newman--bom-in-collection-file.postman_collection.json",
     "collection Sample Postman Collection with 3 requests"},
    {"postman/newman--utf16-le-encoding-in-env.postman_environment.json",
     "environment Localhost REST API - QA_master_localhost"},
    {"postman/newman--globals-env-data-files.postman_globals.json", "environment globals"},
    {"postman/newman--inherited-entities.postman_environment.json", "environment imported"},
    {"insomnia/shokkoth-graphql--insomnia.json", "collection Shokkoth with 6 requests"},
    {"insomnia/orda--insomnia.yaml", "collection Scratch Pad with 13 requests"},
    {"insomnia/rocketlog--insomnia.yaml", "collection Rocketlog with 7 requests"},
    {"har/mitmproxy--safari.har", "collection HAR with 19 requests"},
    {"har/mitmproxy--with-bom.har", "collection HAR with 1 requests"},
    {"bruno/bruno-directus", "collection bruno-directus with 204 requests"},
    {"bruno/bruno-starter-guide", "collection bruno-starter-guide with 9 requests"},
};

std::vector<stdfs::path> sources() {
  std::vector<stdfs::path> out;
  for (const char* folder : {"postman", "insomnia", "har"}) {
    for (const auto& entry : stdfs::directory_iterator(kCorpus / folder)) out.push_back(entry.path());
  }
  for (const auto& entry : stdfs::directory_iterator(kCorpus / "bruno")) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

class Corpus : public testing::Scratch {
 protected:
  void SetUp() override {
    if (!stdfs::is_directory(kCorpus)) GTEST_SKIP() << "no corpus at " << kCorpus;
    Scratch::SetUp();
  }
};

TEST_F(Corpus, EveryExportImportsAndReadsBackAsWritten) {
  std::size_t checked = 0;
  std::size_t index = 0;
  for (const stdfs::path& source : sources()) {
    const std::string relative = source.lexically_relative(kCorpus).string();
    SCOPED_TRACE(relative);
    auto imported = read(source);
    ASSERT_TRUE(imported) << to_string(imported.error());
    const stdfs::path out = root_ / std::to_string(++index);
    std::string kind;
    if (auto* environment = std::get_if<environments::EnvFile>(&*imported)) {
      kind = "environment " + environment->name;
      secrets::MemoryStore store;
      ASSERT_TRUE(environments::save(out, *environment, std::nullopt, store));
      auto back = environments::load(out, environment->name);
      ASSERT_TRUE(back) << to_string(back.error());
      ASSERT_EQ(back->variables.size(), environment->variables.size());
      for (std::size_t i = 0; i < back->variables.size(); ++i) {
        const auto& variable = environment->variables[i];
        if (variable.secret) EXPECT_EQ(back->variables[i].value, "") << variable.key;
        if (!variable.secret) EXPECT_EQ(back->variables[i].value, variable.value) << variable.key;
      }
    } else {
      const auto& collection = std::get<Collection>(*imported);
      kind = fmt::format("collection {} with {} requests", collection.name,
                         collection.requests.size());
      auto written = storage::save_collection(collection, out);
      ASSERT_TRUE(written) << to_string(written.error());
      ASSERT_EQ(written->size(), collection.requests.size());
      for (std::size_t i = 0; i < written->size(); ++i) {
        auto back = storage::load_request((*written)[i]);
        ASSERT_TRUE(back) << to_string(back.error());
        EXPECT_EQ(*back, collection.requests[i].second) << (*written)[i];
        EXPECT_TRUE(fs::is_within(out, (*written)[i]));
      }
    }
    if (const auto expected = kExpected.find(relative); expected != kExpected.end()) {
      EXPECT_EQ(kind, expected->second);
      ++checked;
    }
  }
  EXPECT_EQ(checked, kExpected.size());
}

}  // namespace
}  // namespace kestov::importers
