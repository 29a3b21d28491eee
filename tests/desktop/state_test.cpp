/*
 * Checks the desktop helpers that turn user input and environment into keys, paths and flags.
 * Account names and server addresses are compared as exact strings, because the secret store is
 * looked up by them. The folder tests work on real directories and symlinks under the fixture's
 * `root_`, while the key lookup runs against an in-memory store that records its calls and can be
 * told to fail.
 */
#include "desktop/state.hpp"

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "ai/ai.hpp"
#include "desktop/assistant.hpp"
#include "desktop/live.hpp"
#include "desktop/login.hpp"
#include "desktop/paths.hpp"
#include "support/scratch.hpp"
#include "workspace/secrets.hpp"

namespace kestov::desktop {
namespace {
namespace stdfs = std::filesystem;

class DesktopState : public kestov::testing::Scratch {};

TEST_F(DesktopState, LiveAccountNamesEveryFormOfAFolderByItsCanonicalPath) {
  stdfs::create_directories(root_ / "team");
  stdfs::create_directory_symlink(root_ / "team", root_ / "link");
  const std::string expected = "live\nws://h:1\n" + (root_ / "team").string();
  // The forms are the plain path, a symlink to it, a trailing separator (appending an empty path
  // adds one) and a "." component.
  for (const stdfs::path& form : {root_ / "team", root_ / "link", root_ / "team" / "",
                                  root_ / "." / "team"}) {
    SCOPED_TRACE(form.string());
    EXPECT_EQ(live::live_account("ws://h:1", form.string()), expected);
  }
  // A folder that does not exist keeps its given spelling, and an empty one still leaves the final
  // newline, so the name has three parts in each case.
  const std::string missing = (root_ / "missing").string();
  EXPECT_EQ(live::live_account("u", missing), "live\nu\n" + missing);
  EXPECT_EQ(live::live_account("u", ""), "live\nu\n");
}

TEST(DesktopAi, CheckUrlTrimsAndWantsHttpsOrALocalServer) {
  struct Case { std::string_view address, result; };
  // Outer spaces go as well as both trailing slashes, but the path `/v1` stays.
  const Case cases[] = {
      {"  https://api.example.com//  ", "https://api.example.com"},
      {"http://localhost:11434/v1/", "http://localhost:11434/v1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://api.example.com", "AI helper: use https, or http only for a server on this machine"},
      {"ftp://localhost", "AI helper: use https, or http only for a server on this machine"},
      {"not a url", "AI helper: the server address is not a URL"},
      {"", "AI helper: the server address is not a URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = ai::check_url(c.address);
    EXPECT_EQ(got ? *got : to_string(got.error()), c.result);
  }
}

TEST(DesktopAi, AiKeyReadsTheCheckedAccountAndKeepsTheAddressAsGiven) {
  secrets::MemoryStore store;
  store.items["ai\nhttps://api.example.com"] = "sk-1";
  auto found = assistant::ai_key("anthropic", " https://api.example.com// ", "m", store);
  ASSERT_TRUE(found) << to_string(found.error());
  EXPECT_EQ(found->base_url, " https://api.example.com// ");
  EXPECT_EQ(found->key, std::optional<std::string>("sk-1"));
  // One read, under the trimmed address, although the result keeps the untrimmed one.
  EXPECT_EQ(store.calls, std::vector<std::string>{"get ai\nhttps://api.example.com"});

  auto none = assistant::ai_key("openai", "http://localhost:1", "m", store);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->key);

  // A store that fails is an error, unlike the missing key above, which succeeds with no key.
  store.broken.insert("ai\nhttps://b.example");
  auto broken = assistant::ai_key("openai", "https://b.example", "m", store);
  ASSERT_FALSE(broken);
  EXPECT_EQ(to_string(broken.error()), secrets::MemoryStore::kFailure);
  EXPECT_FALSE(assistant::ai_key("openai", "http://b.example", "m", store));
}

TEST_F(DesktopState, DataDirIsCreatedPrivateUnderXdgDataHome) {
  const char* before = std::getenv("XDG_DATA_HOME");
  // Copied before `setenv`, which may invalidate the pointer; `before` then only tells unset from
  // empty.
  const std::string saved = before ? before : "";
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  auto dir = data_dir();
  ASSERT_TRUE(dir) << to_string(dir.error());
  EXPECT_EQ(*dir, root_ / "data" / "dev.kestov.app");
  EXPECT_EQ(stdfs::status(*dir).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  // Opens the existing folder to everyone, so the second call must narrow it to the owner again.
  stdfs::permissions(*dir, stdfs::perms::all);
  ASSERT_TRUE(data_dir());
  EXPECT_EQ(stdfs::status(*dir).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  stdfs::remove(*dir);
  // The link leads to a real directory, yet is refused.
  stdfs::create_directory_symlink(root_, *dir);
  EXPECT_FALSE(data_dir());
  if (before) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

TEST(DesktopFlags, CancelTakesTheFlagOutAndRaisesIt) {
  LoggingIn logging_in;
  login::cancel_login(logging_in);  // nothing pending: nothing happens
  // The test keeps its own handle, since cancelling empties the slot and the raised state must
  // remain visible through other holders.
  const Flag flag = make_flag();
  logging_in.flag = flag;
  login::cancel_login(logging_in);
  EXPECT_TRUE(raised(flag));
  EXPECT_FALSE(logging_in.flag);
}

}  // namespace
}  // namespace kestov::desktop
