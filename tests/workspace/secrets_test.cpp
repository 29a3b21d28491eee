#include "workspace/secrets.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestov::secrets {
namespace {

using Value = std::optional<std::string>;

// What a get answered, as one comparable text that shows an error when there is one.
std::string shown(const Result<Value>& got) {
  if (!got) return "error: " + to_string(got.error());
  return got->has_value() ? "value: " + **got : "absent";
}
std::string value(std::string_view text) { return "value: " + std::string(text); }

// The real keyring is only ever the throwaway one that scripts/run-tests.sh starts in a
// private D-Bus session; run anywhere else, these tests would write into the user's own.
class SecretsKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* session = std::getenv("KESTOV_IN_TEST_SESSION");
    const char* home = std::getenv("HOME");
    const bool private_session =
        session && home && std::string(home) == std::string(session) + "/home";
    if (!private_session) {
      GTEST_SKIP() << "the real keyring is tested only in the private session that "
                      "scripts/run-tests.sh (make test) starts";
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = fmt::format("/kestov-tests/{}.{}\n", test->test_suite_name(), test->name());
  }
  // An account of this test alone, so tests running side by side never share an item.
  std::string account(std::string_view name) const { return prefix_ + std::string(name); }

  std::string prefix_;
  Keychain keychain_;
};

// How many items the Secret Service holds for the account, asked through secret-tool: this
// also shows that other clients of the service find what the keychain stored.
int items_seen_by_secret_tool(std::string_view account) {
  std::string quoted = "'";
  for (char c : account) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const std::string command =
      fmt::format("secret-tool search --all service {} account {} 2>/dev/null", kService, quoted);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return -1;
  int items = 0;
  char line[4096];
  for (int lines = 0; lines < 1000 && std::fgets(line, sizeof line, pipe.get()); ++lines) {
    if (std::string_view(line).starts_with("[/")) ++items;
  }
  return items;
}

TEST_F(SecretsKeychain, StoresReplacesFindsAndDeletes) {
  const std::string a = account("a");
  ASSERT_EQ(shown(keychain_.get(a)), "absent");
  ASSERT_TRUE(keychain_.set(a, "first"));
  EXPECT_EQ(shown(keychain_.get(a)), value("first"));
  ASSERT_TRUE(keychain_.set(a, "second"));
  EXPECT_EQ(shown(keychain_.get(a)), value("second"));
  EXPECT_EQ(items_seen_by_secret_tool(a), 1);
  EXPECT_EQ(shown(keychain_.get(account("other"))), "absent");
  ASSERT_TRUE(keychain_.remove(a));
  EXPECT_EQ(shown(keychain_.get(a)), "absent");
  EXPECT_EQ(items_seen_by_secret_tool(a), 0);
  EXPECT_TRUE(keychain_.remove(a));  // deleting what is gone is success
}

// Stores an item for `account` the way another tool would: its own schema and an attribute
// of its own, which the keychain's replacing store does not match.
bool store_as_another_tool(std::string_view account, std::string_view value) {
  std::string quoted = "'";
  for (char c : account) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const std::string command = fmt::format(
      "printf %s '{}' | secret-tool store --label=other service {} account {} tool other "
      "2>/dev/null",
      value, kService, quoted);
  return std::system(command.c_str()) == 0;
}

TEST_F(SecretsKeychain, SavingReplacesItemsOtherToolsMadeForTheAccount) {
  const std::string a = account("shared");
  ASSERT_TRUE(store_as_another_tool(a, "stale"));
  ASSERT_EQ(items_seen_by_secret_tool(a), 1);
  ASSERT_TRUE(keychain_.set(a, "fresh"));
  EXPECT_EQ(items_seen_by_secret_tool(a), 1);
  EXPECT_EQ(shown(keychain_.get(a)), value("fresh"));
  ASSERT_TRUE(keychain_.set(a, "fresher"));
  EXPECT_EQ(shown(keychain_.get(a)), value("fresher"));
  EXPECT_EQ(items_seen_by_secret_tool(a), 1);
  ASSERT_TRUE(keychain_.remove(a));
  EXPECT_EQ(items_seen_by_secret_tool(a), 0);
}

TEST_F(SecretsKeychain, KeepsAccountsAndValuesExactly) {
  struct Case { std::string name, value; };
  const Case cases[] = {
      {"root\nenv\nkey", "line\nfeeds"},
      {"Case", "upper"},
      {"case", "lower"},
      {"empty", ""},
      {"unicode \u00e9\u4e2d", "s\u00e9cr\u00e8t \U0001f511"},
      {"nul", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(keychain_.set(account(c.name), c.value));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(keychain_.get(account(c.name))), value(c.value));
    EXPECT_TRUE(keychain_.remove(account(c.name)));
  }
}

TEST(SecretsAccounts, EmptyOrUnsafeAttributesAreRefusedBeforeAnyCall) {
  struct Case { std::string service, account, error; };
  const Case cases[] = {
      {std::string(kService), "", "keychain: Attribute user is invalid: cannot be empty"},
      {"", "a", "keychain: Attribute service is invalid: cannot be empty"},
      {std::string(kService), std::string("a\0b", 3),
       "keychain: Attribute user is invalid: cannot contain NUL"},
      {std::string(kService), "\xff", "keychain: Attribute user is invalid: is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Keychain keychain(c.service);
    MemoryStore memory;
    auto got = keychain.get(c.account);
    ASSERT_FALSE(got);
    EXPECT_EQ(to_string(got.error()), c.error);
    auto set = keychain.set(c.account, "v");
    ASSERT_FALSE(set);
    EXPECT_EQ(to_string(set.error()), c.error);
    auto removed = keychain.remove(c.account);
    ASSERT_FALSE(removed);
    EXPECT_EQ(to_string(removed.error()), c.error);
    if (c.service == kService) {
      auto in_memory = memory.set(c.account, "v");
      ASSERT_FALSE(in_memory);
      EXPECT_EQ(to_string(in_memory.error()), c.error);
    }
  }
}

TEST(SecretsKeychainDeath, UnreachableServiceIsReportedAsNoAccess) {
  // A fresh process, so no bus connection made earlier in this one is reused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestov-bus", 1);
        Keychain keychain;
        auto got = keychain.get("a");
        auto set = keychain.set("a", "v");
        auto removed = keychain.remove("a");
        const bool all_failed = !got && !set && !removed;
        if (all_failed) {
          std::fprintf(stderr, "%s|%s|%s\n", to_string(got.error()).c_str(),
                       to_string(set.error()).c_str(), to_string(removed.error()).c_str());
        }
        std::exit(all_failed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^keychain: Couldn't access platform secure storage: [^|]+\\|"
      "keychain: Couldn't access platform secure storage: [^|]+\\|"
      "keychain: Couldn't access platform secure storage: ");
}

// A keyring of its own in a private session of its own, so locking it disturbs neither the
// user's keyring nor the tests sharing the one that scripts/run-tests.sh starts.
TEST(SecretsLockedKeyring, IsReportedAsNoAccessAndKeepsItsItems) {
  if (std::getenv("KESTOV_LOCKED_PROBE") == nullptr) {
    if (std::system("command -v dbus-run-session gnome-keyring-daemon gdbus >/dev/null") != 0) {
      GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or gdbus is missing";
    }
    const auto scratch = std::filesystem::path(::testing::TempDir()) /
                         fmt::format("SecretsLockedKeyring.{}", getpid());
    std::filesystem::remove_all(scratch);
    for (const char* folder : {"home", "data", "run", "config"}) {
      std::filesystem::create_directories(scratch / folder);
    }
    std::filesystem::permissions(scratch / "run", std::filesystem::perms::owner_all);
    const std::string command = fmt::format(
        "env -u DBUS_SESSION_BUS_ADDRESS HOME={0}/home XDG_DATA_HOME={0}/data "
        "XDG_RUNTIME_DIR={0}/run XDG_CONFIG_HOME={0}/config KESTOV_LOCKED_PROBE=1 "
        "dbus-run-session -- sh -c 'printf x | gnome-keyring-daemon --daemonize --unlock "
        "--components=secrets >/dev/null && exec \"$0\" --gtest_filter={1}' {2} 2>&1",
        scratch.string(), "SecretsLockedKeyring.*",
        std::filesystem::read_symlink("/proc/self/exe").string());
    const int status = std::system(command.c_str());
    std::filesystem::remove_all(scratch);
    EXPECT_EQ(status, 0);
    return;
  }
  Keychain keychain;
  ASSERT_TRUE(keychain.set("a", "v"));
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path "
                        "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                        "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null"),
            0);
  const std::string no_access = "keychain: Couldn't access platform secure storage: ";
  auto got = keychain.get("a");
  ASSERT_FALSE(got);
  EXPECT_EQ(to_string(got.error()), no_access + "the keyring is locked");
  auto removed = keychain.remove("a");
  ASSERT_FALSE(removed);
  EXPECT_EQ(to_string(removed.error()), no_access + "the keyring is locked");
  auto set = keychain.set("b", "v");
  ASSERT_FALSE(set);
  EXPECT_TRUE(to_string(set.error()).starts_with(no_access)) << to_string(set.error());
  EXPECT_EQ(items_seen_by_secret_tool("a"), 1);
}

TEST(SecretsMemory, BehavesLikeAStoreAndRecordsCalls) {
  MemoryStore store;
  store.broken.insert("bad");
  ASSERT_TRUE(store.set("a", "1"));
  EXPECT_EQ(shown(store.get("a")), value("1"));
  EXPECT_EQ(shown(store.get("b")), "absent");
  EXPECT_TRUE(store.remove("a"));
  EXPECT_TRUE(store.remove("a"));
  auto broken = store.get("bad");
  ASSERT_FALSE(broken);
  EXPECT_EQ(to_string(broken.error()), MemoryStore::kFailure);
  EXPECT_EQ(store.calls, (std::vector<std::string>{"set a", "get a", "get b", "remove a",
                                                   "remove a", "get bad"}));
}

}  // namespace
}  // namespace kestov::secrets
