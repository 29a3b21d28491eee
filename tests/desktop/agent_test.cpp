/*
 * Drives the `agent_apply` command the way the interface would and checks what reaches the disk. A
 * test writes request files into a scratch collection, builds change objects with `edit` or
 * `fresh`, passes them to `apply`, and compares the `written` and `skipped` lists with the files
 * left behind. An edit carries the request as it was when the change was proposed, so most edits
 * start from `loaded`, and the tests disturb the file between that read and the apply to show how
 * stale proposals are treated.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/support/desk.hpp"
#include "support/scratch.hpp"

namespace kestov::desktop {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr const char* kUsers = "name: Users\nmethod: GET\nurl: https://api.test/users\n";

// `root_` is the collection directory that goes into `dir`. `folder_` is its parent, so a path
// such as `../outside` from the collection ends up in `folder_ / "outside"`.
class AgentApply : public kestov::testing::CollectionScratch, protected testing::Desk {
 protected:
  static std::string read(const stdfs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The saved request at `path` as the interface holds it.
  json loaded(const std::string& path) {
    // EXPECT is used here and in `apply` because gtest's ASSERT macros return from the function
    // without a value and so do not compile where one is returned. After a failure the error text
    // is still parsed, and the streamed JSON shows it.
    const Answer got = call("load_request", json{{"dir", root_.string()}, {"path", path}});
    EXPECT_TRUE(got.ok) << got.json;
    return json::parse(got.json);
  }
  // An edit names its file in `path` and leaves `folder` empty. `base` is the request the proposal
  // started from, and `request` is what should replace it.
  static json edit(const std::string& path, json base, json request) {
    return {{"path", path}, {"folder", ""}, {"base", std::move(base)},
            {"request", std::move(request)}, {"before", ""}, {"after", ""},
            {"warnings", json::array()}};
  }
  // The reverse shape of `edit`: an empty `path` with a folder and a request name asks for a new
  // file, and there is no `base` to compare.
  static json fresh(const std::string& folder, const std::string& name) {
    return {{"path", ""}, {"folder", folder}, {"request", {{"name", name}, {"method", "POST"},
                                                           {"url", "https://api.test/x"}}},
            {"before", ""}, {"after", ""}, {"warnings", json::array()}};
  }
  // Parsed in order: the answer's member order is part of it.
  nlohmann::ordered_json apply(json changes) {
    const Answer got = call("agent_apply", json{{"dir", root_.string()}, {"changes", changes}});
    EXPECT_TRUE(got.ok) << got.json;
    return nlohmann::ordered_json::parse(got.json);
  }
};

TEST_F(AgentApply, AnEditIsWrittenOnceAndThenSkippedAsChanged) {
  write("team/users.kv.yaml", kUsers);
  const json base = loaded("team/users.kv.yaml");
  json proposed = base;
  proposed["tests"] = "pm.test('ok', () => {})";
  const json change = edit("team/users.kv.yaml", base, proposed);

  auto got = apply(json::array({change}));
  EXPECT_EQ(got.dump(), R"({"written":["team/users.kv.yaml"],"skipped":[]})");
  EXPECT_EQ(loaded("team/users.kv.yaml"), proposed);

  // The same change is sent again. The file now holds `proposed`, which no longer equals `base`,
  // so the second apply reports a conflict instead of writing the file once more.
  got = apply(json::array({change}));
  EXPECT_EQ(got.dump(),
            R"({"written":[],"skipped":["Users: AI agent: it changed after this was proposed"]})");
}

TEST_F(AgentApply, AFileEditedOrRemovedSinceTheProposalIsLeftAlone) {
  write("users.kv.yaml", kUsers);
  write("gone.kv.yaml", kUsers);
  const json base = loaded("users.kv.yaml");
  json proposed = base;
  proposed["url"] = "https://api.test/v2/users";
  const json gone = loaded("gone.kv.yaml");
  // Both bases were read before this point. Changing GET to PUT makes the first base stale, and
  // removing the second file leaves its base with nothing to compare against.
  write("users.kv.yaml", "name: Users\nmethod: PUT\nurl: https://api.test/users\n");
  stdfs::remove(root_ / "gone.kv.yaml");
  json no_base = edit("users.kv.yaml", nullptr, proposed);
  // The key is removed altogether, not just left null. An edit of an existing file without a base
  // is refused with the same words as a stale one.
  no_base.erase("base");

  const auto got = apply(json::array({edit("users.kv.yaml", base, proposed),
                                      edit("gone.kv.yaml", gone, proposed), no_base}));
  EXPECT_TRUE(got["written"].empty());
  ASSERT_EQ(got["skipped"].size(), 3u);
  EXPECT_EQ(got["skipped"][0], "Users: AI agent: it changed after this was proposed");
  EXPECT_TRUE(got["skipped"][1].get<std::string>().starts_with("Users: ")) << got["skipped"][1];
  EXPECT_EQ(got["skipped"][2], "Users: AI agent: it changed after this was proposed");
  EXPECT_NE(read(root_ / "users.kv.yaml").find("PUT"), std::string::npos);
}

TEST_F(AgentApply, NewRequestsGetNumberedFilesAndNewFolders) {
  // An empty folder and `/` both mean the collection root, and ` /orders/new/ ` loses its spaces
  // and outer slashes. The second `Make` in each place finds the name taken and becomes `Make-2`.
  const auto got = apply(json::array({fresh("", "Make"), fresh("/", "Make"),
                                      fresh(" /orders/new/ ", "Make"), fresh("orders/new", "Make")}));
  EXPECT_EQ(got.dump(),
            R"({"written":["Make.kv.yaml","Make-2.kv.yaml","orders/new/Make.kv.yaml",)"
            R"("orders/new/Make-2.kv.yaml"],"skipped":[]})");
  EXPECT_TRUE(stdfs::is_regular_file(root_ / "orders/new/Make-2.kv.yaml"));
  EXPECT_EQ(apply(json::array()).dump(), R"({"written":[],"skipped":[]})");
}

TEST_F(AgentApply, NothingIsWrittenInHiddenFoldersThroughLinksOrOutsideTheCollection) {
  write(".git/users.kv.yaml", kUsers);
  write("../outside/users.kv.yaml", kUsers);
  // The link itself lies inside the collection but leads to a directory beside it, so a check of
  // the path text alone would let writes through it escape.
  stdfs::create_directory_symlink(folder_ / "outside", root_ / "linked");
  const json base = {{"name", "Users"}, {"method", "GET"}, {"url", "https://api.test/users"}};
  json proposed = base;
  proposed["body"] = "changed";

  const auto got = apply(json::array({
      fresh("../outside", "Escape"), fresh(".git", "Hidden"), fresh("a//b", "Doubled"),
      fresh("c:d", "Colon"), fresh("linked", "Linked"), fresh("linked/deeper", "Deeper"),
      edit(".git/users.kv.yaml", base, proposed), edit("linked/users.kv.yaml", base, proposed),
      edit("../outside/users.kv.yaml", base, proposed), edit("notes.txt", base, proposed)}));
  EXPECT_TRUE(got["written"].empty()) << got.dump();
  const auto skipped = got["skipped"];
  ASSERT_EQ(skipped.size(), 10u) << got.dump();
  EXPECT_EQ(skipped[0], "Escape: AI agent: ../outside is not a folder name");
  EXPECT_EQ(skipped[1], "Hidden: AI agent: .git is not a folder name");
  EXPECT_EQ(skipped[2], "Doubled: AI agent: a//b is not a folder name");
  EXPECT_EQ(skipped[3], "Colon: AI agent: c:d is not a folder name");
  // The message quotes the folder as it was asked for, so `linked/deeper` is called a link
  // although the link is its first part. For the edit further down it quotes the folder of the
  // file.
  EXPECT_EQ(skipped[4], "Linked: AI agent: linked is a link");
  EXPECT_EQ(skipped[5], "Deeper: AI agent: linked/deeper is a link");
  EXPECT_EQ(skipped[6], "Users: AI agent: not a request path");
  EXPECT_EQ(skipped[7], "Users: AI agent: linked is a link");
  for (int i = 8; i < 10; ++i) EXPECT_TRUE(skipped[i].get<std::string>().starts_with("Users: "));
  EXPECT_EQ(read(root_ / ".git/users.kv.yaml"), kUsers);
  EXPECT_EQ(read(folder_ / "outside/users.kv.yaml"), kUsers);
  EXPECT_FALSE(stdfs::exists(folder_ / "outside/Linked.kv.yaml"));
}

TEST_F(AgentApply, AMalformedChangeRefusesTheWholeCallBeforeWriting) {
  json broken = fresh("", "Second");
  // The first change is valid and the second lacks `warnings`. The empty collection at the end
  // shows that the list is checked as a whole before the first change is written.
  broken.erase("warnings");
  const Answer got = call("agent_apply", json{{"dir", root_.string()},
                                              {"changes", json::array({fresh("", "First"), broken})}});
  EXPECT_FALSE(got.ok);
  EXPECT_NE(got.json.find("invalid args `changes` for command `agent_apply`"), std::string::npos)
      << got.json;
  EXPECT_TRUE(stdfs::is_empty(root_));
}

}  // namespace
}  // namespace kestov::desktop
