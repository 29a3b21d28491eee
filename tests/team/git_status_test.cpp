#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "team/git.hpp"
#include "team/support/repos.hpp"
#include "workspace/storage.hpp"

namespace kestov::git {
namespace {

namespace stdfs = std::filesystem;

class GitStatus : public testing::Repos {};

TEST_F(GitStatus, ListsOnlyTheCollectionsFilesRelativeToASubfolder) {
  git(folder_, {"init", "-q", "-b", "main"});
  write("api/gone.kv.yaml", "name: Gone\n");
  write("api/edited.kv.yaml", "name: Edited\n");
  write("api/staged-gone.kv.yaml", "name: Staged\n");
  write("outside.kv.yaml", "name: Outside\n");
  commit_all(folder_, "first");
  const stdfs::path api = folder_ / "api";
  stdfs::remove(api / "gone.kv.yaml");
  write("api/edited.kv.yaml", "name: Edited again\n");
  git(api, {"rm", "-q", "staged-gone.kv.yaml"});
  write("api/new.kv.yaml", "name: New\n");
  write("api/added.kv.yaml", "name: Added\n");
  git(api, {"add", "added.kv.yaml"});
  write("api/sub/_folder.yaml", "description: Sub\n");
  write("api/sub/my_folder.yaml", "x: 1\n");
  write("api/flows/deep/login.flow.yaml", "steps: []\n");
  write("api/environments/dev.env.yaml", "name: dev\n");
  write("api/README.md", "notes\n");
  write("api/notes.txt", "notes\n");
  write("api/package.json", "{}\n");
  write("outside.kv.yaml", "name: Outside edited\n");
  write("api/with space ü.kv.yaml", "name: Spaced\n");
  auto changes = git::status(api);
  ASSERT_TRUE(changes) << to_string(changes.error());
  const std::vector<Change> expected = {
      {"added.kv.yaml", "new"},          {"edited.kv.yaml", "changed"},
      {"gone.kv.yaml", "deleted"},       {"staged-gone.kv.yaml", "deleted"},
      {"environments/dev.env.yaml", "new"}, {"flows/deep/login.flow.yaml", "new"},
      {"new.kv.yaml", "new"},            {"sub/_folder.yaml", "new"},
      {"with space ü.kv.yaml", "new"},
  };
  EXPECT_EQ(*changes, expected);
}

TEST_F(GitStatus, ApiMdCountsOnlyWhenKestovWroteIt) {
  git(folder_, {"init", "-q", "-b", "main"});
  write("API.md", fmt::format("{}\n# API\n", storage::kDocsMarker));
  write("users.kv.yaml", "name: Users\n");
  EXPECT_EQ(git::status(folder_).value_or(std::vector<Change>{}),
            (std::vector<Change>{{"API.md", "new"}, {"users.kv.yaml", "new"}}));
  write("API.md", "# API by hand\n");
  EXPECT_EQ(git::status(folder_).value_or(std::vector<Change>{}),
            (std::vector<Change>{{"users.kv.yaml", "new"}}));
  write("API.md", fmt::format("{}\n", storage::kDocsMarker));
  commit_all(folder_, "docs");
  stdfs::remove(folder_ / "API.md");
  EXPECT_EQ(git::status(folder_).value_or(std::vector<Change>{{"x", "y"}}), std::vector<Change>{});
}

TEST_F(GitStatus, ProtoFilesOfGrpcRequestsCount) {
  git(folder_, {"init", "-q", "-b", "main"});
  write("shop.proto", "syntax = \"proto3\";\nimport \"common.proto\";\npackage shop;\n"
                      "service Shop { rpc Get (common.Id) returns (common.Id); }\n");
  write("common.proto", "syntax = \"proto3\";\npackage common;\nmessage Id { string id = 1; }\n");
  write("unused.proto", "syntax = \"proto3\";\n");
  write("get.kv.yaml", "name: Get\nmethod: GRPC\nurl: localhost:50051\n"
                       "grpc:\n  method: shop.Shop/Get\n  proto: shop.proto\n");
  auto changes = git::status(folder_);
  ASSERT_TRUE(changes) << to_string(changes.error());
  EXPECT_EQ(*changes, (std::vector<Change>{{"common.proto", "new"}, {"get.kv.yaml", "new"},
                                           {"shop.proto", "new"}}));
}

TEST_F(GitStatus, SummaryOutsideARepositoryIsEmpty) {
  for (const stdfs::path& where : {folder_, folder_ / "missing"}) {
    auto got = summary(where);
    ASSERT_TRUE(got) << to_string(got.error());
    EXPECT_FALSE(got->repo);
    EXPECT_EQ(got->branch, "");
    EXPECT_TRUE(got->branches.empty());
    EXPECT_FALSE(got->upstream);
    EXPECT_EQ(got->remote, std::nullopt);
    EXPECT_EQ(got->review_url, std::nullopt);
  }
}

TEST_F(GitStatus, SummaryCountsAheadAndBehindAndMasksTheRemote) {
  make_team();
  write_file(mate_ / "a.kv.yaml", "name: A\n");
  commit_all(mate_, "mate one");
  write_file(mate_ / "b.kv.yaml", "name: B\n");
  commit_all(mate_, "mate two");
  git(mate_, {"push", "-q"});
  git(work_, {"fetch", "-q"});
  write_file(work_ / "c.kv.yaml", "name: C\n");
  commit_all(work_, "mine");
  git(work_, {"branch", "feature/x"});
  auto got = summary(work_);
  ASSERT_TRUE(got) << to_string(got.error());
  EXPECT_TRUE(got->repo);
  EXPECT_EQ(got->branch, "main");
  EXPECT_EQ(got->branches, (std::vector<std::string>{"feature/x", "main"}));
  EXPECT_TRUE(got->upstream);
  EXPECT_EQ(got->behind, 2u);
  EXPECT_EQ(got->ahead, 1u);
  EXPECT_EQ(got->remote, remote_.string());
  EXPECT_EQ(got->review_url, std::nullopt);

  git(work_, {"remote", "set-url", "origin", "https://asha:ghp_secret@github.com/team/api.git"});
  git(work_, {"switch", "-q", "--detach"});
  got = summary(work_);
  ASSERT_TRUE(got) << to_string(got.error());
  EXPECT_EQ(got->remote, "https://***@github.com/team/api.git");
  EXPECT_EQ(got->review_url, "https://github.com/team/api/compare/?expand=1");
  EXPECT_EQ(got->branch, "");
  EXPECT_EQ(got->branches, (std::vector<std::string>{"feature/x", "main"}));
  EXPECT_FALSE(got->upstream);
  EXPECT_EQ(got->ahead, 0u);
}

}  // namespace
}  // namespace kestov::git
