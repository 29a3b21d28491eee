#include "runs/prepare.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scratch.hpp"
#include "workspace/secrets.hpp"

namespace kestov::runner {
namespace {
namespace stdfs = std::filesystem;

class Prepare : public testing::CollectionScratch {
 protected:
  void SetUp() override {
    CollectionScratch::SetUp();
    stdfs::create_directories(root_ / "environments");
    write("_folder.yaml", "headers:\n  - key: X-Root\n    value: r\n");
    write("api/_folder.yaml", "headers:\n  - key: X-Api\n    value: a\n");
    write("api/Echo.kv.yaml", "name: Echo\nmethod: GET\nurl: http://x\n");
  }
  // The header keys of the request `file` holds as it would be sent from `root`.
  std::vector<std::string> keys(const std::optional<stdfs::path>& root, const stdfs::path& file) {
    const model::Request saved = model::Request::make("GET", "http://x");
    auto sent = inherited(root, file, saved);
    EXPECT_TRUE(sent) << to_string(sent.error());
    std::vector<std::string> out;
    if (sent) {
      for (const model::Header& header : sent->headers) out.push_back(header.key);
    }
    return out;
  }
  secrets::MemoryStore store_;
};

// The settings come from the folders the file really lies in; a file that lies outside the
// collection, also through a link, or under a hidden name, is sent as saved.
TEST_F(Prepare, FolderSettingsFollowTheFileToWhereItReallyLies) {
  write_file(folder_ / "outside" / "x.kv.yaml", "name: x\nmethod: GET\nurl: http://x\n");
  stdfs::create_symlink(root_ / "api" / "Echo.kv.yaml", root_ / "alias.kv.yaml");
  stdfs::create_symlink(folder_ / "outside" / "x.kv.yaml", root_ / "far.kv.yaml");
  struct Case {
    std::optional<stdfs::path> root;
    stdfs::path file;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> both{"X-Api", "X-Root"};
  const Case cases[] = {
      {root_, root_ / "api" / "Echo.kv.yaml", both},
      {root_, root_ / "api" / ".." / "api" / "Echo.kv.yaml", both},
      {root_, root_ / "alias.kv.yaml", both},
      {root_, root_ / "api" / "New.kv.yaml", both},  // not written yet
      {root_, root_ / "far.kv.yaml", {}},
      {root_, root_ / ".." / "outside" / "x.kv.yaml", {}},
      {root_, root_ / ".hidden" / "x.kv.yaml", {}},
      {root_, root_ / "api" / ".draft.kv.yaml", {}},
      {std::nullopt, root_ / "api" / "Echo.kv.yaml", {}},
      {root_ / "none", root_ / "api" / "Echo.kv.yaml", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    EXPECT_EQ(keys(c.root, c.file), c.keys);
  }
}

TEST_F(Prepare, TheRoadStopsAtTheFirstFailure) {
  write("environments/dev.env.yaml", "name: dev\nvariables: []\n");
  write("broken/_folder.yaml", "headers: [\n");
  write("broken/b.kv.yaml", "name: b\nmethod: GET\nurl: http://x\n");
  const Settings dev{.env = "dev"};
  auto ready = prepare(store_, root_ / "api" / "Echo.kv.yaml", dev);
  ASSERT_TRUE(ready) << to_string(ready.error());
  EXPECT_EQ(ready->request.headers.size(), 2u);
  EXPECT_EQ(ready->root, root_);
  ASSERT_TRUE(ready->session.environment);
  EXPECT_EQ(ready->session.environment->second, "dev");

  struct Case {
    stdfs::path file;
    Settings settings;
    std::string error;
  };
  const Case cases[] = {
      {root_ / "api" / "Echo.kv.yaml", Settings{.env = "qa"}, "environment `qa`: "},
      {folder_ / "outside" / "none.kv.yaml", Settings{}, "io error: "},
      {root_ / "broken" / "b.kv.yaml", dev, "parse error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto failed = prepare(store_, c.file, c.settings);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(to_string(failed.error()).starts_with(c.error)) << to_string(failed.error());
  }
  write_file(folder_ / "outside" / "x.kv.yaml", "name: x\nmethod: GET\nurl: http://x\n");
  auto rootless = prepare(store_, folder_ / "outside" / "x.kv.yaml", dev);
  ASSERT_FALSE(rootless);
  EXPECT_EQ(to_string(rootless.error()), "no `environments` folder at or above this path");
}

// The road of the window and the MCP server: a folder, a path in it and the request as edited.
// The folder is also the collection root, and nothing is read of the environment until a send
// needs it.
TEST_F(Prepare, AnEditedRequestTakesTheSettingsAboveItsPathAndTheRootItIsGiven) {
  write_file(folder_ / "outside" / "x.kv.yaml", "name: x\nmethod: GET\nurl: http://x\n");
  const model::Request edited = model::Request::make("POST", "http://edited");
  const Settings settings{.env = "absent", .globals = {{"g", "1"}}, .approved = {"k"}};
  auto ready = prepare(store_, {edited, root_, "api/New.kv.yaml"}, settings);
  ASSERT_TRUE(ready) << to_string(ready.error());
  EXPECT_EQ(ready->request.method, "POST");
  EXPECT_EQ(ready->request.url, "http://edited");
  ASSERT_EQ(ready->request.headers.size(), 2u);
  EXPECT_EQ(ready->request.headers[0].key, "X-Api");
  EXPECT_EQ(ready->root, root_);
  const Session& session = ready->session;
  EXPECT_EQ(session.root, root_);
  ASSERT_TRUE(session.environment);
  EXPECT_EQ(session.environment->first, root_);
  EXPECT_EQ(session.environment->second, "absent");
  EXPECT_EQ(session.globals, (Map{{"g", "1"}}));
  EXPECT_EQ(session.approved, std::vector<std::string>{"k"});
  EXPECT_EQ(session.secrets, &store_);
  ASSERT_TRUE(session.cookies);

  // Without a path, or without a folder, the request goes as edited; without a folder no
  // environment is chosen.
  auto unsaved = prepare(store_, {edited, root_, std::nullopt}, settings);
  ASSERT_TRUE(unsaved);
  EXPECT_TRUE(unsaved->request.headers.empty());
  auto loose = prepare(store_, {edited, std::nullopt, "api/New.kv.yaml"}, settings);
  ASSERT_TRUE(loose);
  EXPECT_TRUE(loose->request.headers.empty());
  EXPECT_FALSE(loose->session.environment);
  EXPECT_FALSE(loose->session.root);

  for (std::string_view path : {"../outside/x.kv.yaml", "/etc/x.kv.yaml"}) {
    SCOPED_TRACE(path);
    auto escaped = prepare(store_, {edited, root_, std::string(path)}, settings);
    ASSERT_FALSE(escaped);
    EXPECT_EQ(to_string(escaped.error()),
              fmt::format("parse error: path escapes the collection: {}", path));
  }
}

// The command line's session sees the collection only through its environment, as before.
TEST_F(Prepare, TheCommandLineSessionTakesTheRootFromItsEnvironment) {
  write("environments/dev.env.yaml", "name: dev\nvariables: []\n");
  auto with = session(store_, root_, Settings{.env = "dev"});
  ASSERT_TRUE(with) << to_string(with.error());
  EXPECT_FALSE(with->root);
  ASSERT_TRUE(with->environment);
  EXPECT_EQ(with->environment->first, root_);
  auto without = session(store_, root_, Settings{});
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->root);
  EXPECT_FALSE(without->environment);
}

}  // namespace
}  // namespace kestov::runner
