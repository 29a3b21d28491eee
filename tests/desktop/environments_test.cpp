// save_environment and delete_environment through the dispatcher, with the secrets in the
// real keyring inside the private session of scripts/run-tests.sh (in memory elsewhere).
#include "desktop/environments.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/support/desk.hpp"
#include "support/scratch.hpp"
#include "workspace/environments.hpp"
#include "workspace/secrets.hpp"

namespace kestov::desktop {
namespace {
namespace stdfs = std::filesystem;
using nlohmann::json;

// Both variables must be set and agree: with KESTOV_IN_TEST_SESSION=/tmp/s, only HOME=/tmp/s/home
// counts. The session variable alone, set beside an ordinary home, leaves the tests on the memory
// store.
bool in_test_session() {
  const char* session = std::getenv("KESTOV_IN_TEST_SESSION");
  const char* home = std::getenv("HOME");
  return session && home && std::string(home) == std::string(session) + "/home";
}

class DesktopEnvironments : public kestov::testing::CollectionScratch, protected testing::Desk {
 protected:
  // The base sets up the scratch collection first. Outside the private session use_ keeps the
  // value it already has, so the keyring context is opted into and never the fallback.
  void SetUp() override {
    CollectionScratch::SetUp();
    if (in_test_session()) use_ = &keyed_;
  }
  // Follows use_, so the checks read the same store the dispatched commands write to. A test that
  // switches use_ switches both sides together.
  secrets::SecretStore& store() {
    if (use_ == &keyed_) return keychain_;
    return store_;
  }
  // A failed read and an absent secret both come back as nullopt, but the failed read also fails
  // the test, so comparing with nullopt cannot pass on a broken store.
  std::optional<std::string> secret(std::string_view name, std::string_view key) {
    auto got = store().get(kestov::environments::account(root_, name, key));
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
  // A null previous saves the environment as a new one; a name says which existing environment
  // this save replaces, which is how a rename is expressed.
  Answer save(json env, json previous = nullptr) {
    return call("save_environment",
                json{{"dir", root_.string()}, {"env", std::move(env)}, {"previous", previous}});
  }

  secrets::Keychain keychain_{"dev.kestov.tests"};
  // Members are initialised in declaration order, so keychain_ has to stay above keyed_, which is
  // built from it.
  Context keyed_{state_, *this, keychain_, runtime_};
};

TEST_F(DesktopEnvironments, SaveRenameAndDeleteKeepTheSecretsWithTheEnvironment) {
  const json dev{{"name", "Dev"},
                 {"variables", {{{"key", "token"}, {"value", "t-1"}, {"secret", true}},
                                {{"key", "base"}, {"value", "http://x"}}}}};
  ASSERT_EQ(save(dev).json, "null");
  EXPECT_EQ(secret("Dev", "token"), "t-1");
  // The listing shows that token is a secret but carries no value for it, while the plain variable
  // base comes with its value.
  EXPECT_EQ(call("list_environments", json{{"dir", root_.string()}}).json,
            R"([{"name":"Dev","variables":[{"key":"token","secret":true},{"key":"base","value":"http://x"}]}])");

  // An empty secret keeps the stored one; a new name moves file and secret.
  json renamed = dev;
  renamed["name"] = "Staging";
  renamed["variables"][0]["value"] = "";
  ASSERT_EQ(save(renamed, "Dev").json, "null");
  EXPECT_FALSE(stdfs::exists(root_ / "environments" / "Dev.env.yaml"));
  EXPECT_EQ(secret("Staging", "token"), "t-1");
  EXPECT_EQ(secret("Dev", "token"), std::nullopt);
  // The rename freed the name Dev, so the same environment can be created again. From here Dev and
  // Staging both exist, each with its own token, which the collision and the deletions below rely
  // on.
  EXPECT_EQ(save(dev, nullptr).json, "null");
  // Renaming Dev to Staging now meets a file that belongs to another environment and is refused
  // instead of overwriting it.
  EXPECT_EQ(save(renamed, "Dev").json,
            json("an environment called `Staging` already exists").dump());

  ASSERT_EQ(call("delete_environment", json{{"dir", root_.string()}, {"name", "Staging"}}).json,
            "null");
  EXPECT_FALSE(stdfs::exists(root_ / "environments" / "Staging.env.yaml"));
  EXPECT_EQ(secret("Staging", "token"), std::nullopt);
  EXPECT_EQ(secret("Dev", "token"), "t-1");  // the other environment keeps its own
  ASSERT_EQ(call("delete_environment", json{{"dir", root_.string()}, {"name", "Dev"}}).json,
            "null");
  EXPECT_EQ(secret("Dev", "token"), std::nullopt);
}

TEST_F(DesktopEnvironments, DeletingNeedsAReadableFileAndForgivesMissingSecrets) {
  // The file declares a secret that was never put in the store. Deleting still answers null, so an
  // absent secret does not block the removal of the file.
  write("environments/local.env.yaml",
        "name: local\nvariables:\n  - key: never_stored\n    secret: true\n");
  EXPECT_EQ(call("delete_environment", json{{"dir", root_.string()}, {"name", "local"}}).json,
            "null");
  EXPECT_FALSE(stdfs::exists(root_ / "environments" / "local.env.yaml"));

  const Answer missing = call("delete_environment", json{{"dir", root_.string()}, {"name", "x"}});
  EXPECT_EQ(missing.json, json("io error: No such file or directory (os error 2)").dump());
  write("environments/broken.env.yaml", "name: [\n");
  const Answer broken =
      call("delete_environment", json{{"dir", root_.string()}, {"name", "broken"}});
  // The file names the secrets to delete, so one that cannot be parsed is kept: removing it would
  // lose the only list of them.
  EXPECT_TRUE(json::parse(broken.json).get<std::string>().starts_with("parse error: "));
  EXPECT_TRUE(stdfs::exists(root_ / "environments" / "broken.env.yaml"));
  EXPECT_EQ(save(json{{"name", " "}}).json, json("the environment needs a name").dump());
}

TEST_F(DesktopEnvironments, AStoreThatRefusesADeletionKeepsTheFile) {
  use_ = &context_;  // the memory store, which can be told to fail
  write("environments/prod.env.yaml",
        "name: prod\nvariables:\n  - key: a\n    secret: true\n  - key: b\n    secret: true\n");
  // Secret a is stored and can be deleted, while b is set to fail, so the command meets one
  // success and one refusal.
  store_.items[kestov::environments::account(root_, "prod", "a")] = "1";
  store_.broken.insert(kestov::environments::account(root_, "prod", "b"));
  const Answer refused = call("delete_environment", json{{"dir", root_.string()}, {"name", "prod"}});
  EXPECT_EQ(refused.json, json(secrets::MemoryStore::kFailure).dump());
  EXPECT_TRUE(stdfs::exists(root_ / "environments" / "prod.env.yaml"));
  // The deletion of a is not rolled back when b refuses. The file that stays still lists both
  // keys, and since an absent secret is forgiven, the command can be repeated.
  EXPECT_FALSE(store_.items.contains(kestov::environments::account(root_, "prod", "a")));
}

}  // namespace
}  // namespace kestov::desktop
