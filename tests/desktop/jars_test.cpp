/*
 * Checks the cookie commands and the session that a send starts from. Cookies live in one jar per
 * folder text, held in the state and saved as JSON in the data folder; tests fill a jar through
 * `jar` and `save_jar` or write its file by hand, then read it back with commands. Once a jar is
 * loaded, commands answer from memory, so the moment at which a test changes the file matters. A
 * second desk over the same data folder stands for a restart. The last test follows send arguments
 * and network settings into a session.
 */
#include "desktop/jars.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "desktop/state.hpp"
#include "desktop/support/desk.hpp"
#include "engine/cookies.hpp"
#include "support/scratch.hpp"

namespace kestov::desktop {
namespace {
namespace stdfs = std::filesystem;
using nlohmann::json;

class CookieJars : public kestov::testing::Scratch, protected testing::Desk {
 protected:
  // The base must run first, as it prepares `root_`. The data folder is only named here, not
  // created.
  void SetUp() override {
    Scratch::SetUp();
    data_ = root_ / "data";
  }
  std::string answer(std::string_view name, json args) { return call(name, std::move(args)).json; }
  // The name is a hash of the folder's text exactly as given, with no path clean-up, so `/tmp/api`
  // and `/tmp/api/` get two files.
  stdfs::path file_of(std::string_view dir) const {
    return data_ / "cookies" / (crypto::sha256_hex(dir) + ".json");
  }
  // Stores cookies in the folder's jar as a send would, then saves it.
  void send(const std::optional<std::string>& dir, std::vector<std::string> set_cookie,
            std::string_view url) {
    // `jar` hands out the shared jar that the state holds, so cookies set through the pointer are
    // what `save_jar` writes.
    auto shared = jar(context_, dir);
    ASSERT_TRUE(shared) << to_string(shared.error());
    (*shared)->set_cookies(set_cookie, url);
    ASSERT_TRUE(save_jar(context_, dir));
  }
};

// A second program run: fresh state over the same data folder.
class Restarted : public testing::Desk {
 public:
  explicit Restarted(stdfs::path data) { data_ = std::move(data); }
  using Desk::call;
};

TEST_F(CookieJars, EachFolderTextHasItsOwnJarFileThatOutlivesTheState) {
  send(std::string("/tmp/api"), {"sid=1; Path=/"}, "http://a.test/");
  send(std::string("/tmp/api/"), {"other=2"}, "http://b.test/");
  send(std::nullopt, {"loose=3"}, "http://c.test/");
  EXPECT_TRUE(stdfs::exists(file_of("/tmp/api")));
  EXPECT_TRUE(stdfs::exists(file_of("/tmp/api/")));
  EXPECT_TRUE(stdfs::exists(file_of("")));  // requests made without a folder
  EXPECT_EQ(stdfs::status(file_of("/tmp/api")).permissions(), stdfs::perms(0600));

  // Has loaded no jar yet, so its answers can only come from the files.
  Restarted later(data_);
  EXPECT_EQ(later.call("cookie_list", json{{"dir", "/tmp/api"}}).json,
            R"([{"domain":"a.test","path":"/","name":"sid","value":"1"}])");
  EXPECT_EQ(later.call("cookie_list", json{{"dir", nullptr}}).json,
            R"([{"domain":"c.test","path":"/","name":"loose","value":"3"}])");
  EXPECT_EQ(later.call("cookie_list", json::object()).json, later.call("cookie_list",
            json{{"dir", nullptr}}).json);
}

TEST_F(CookieJars, ListLeavesOutExpiredCookiesThatTheFileKeeps) {
  const auto file = file_of("/c");
  stdfs::create_directories(file.parent_path());
  write_file(file, R"([
  {"raw_cookie": "old=1", "path": ["/", true], "domain": {"HostOnly": "a.test"},
   "expires": {"AtUtc": "2001-01-01T00:00:00Z"}},
  {"raw_cookie": "b=2", "path": ["/", false], "domain": {"HostOnly": "a.test"},
   "expires": "SessionEnd"},
  {"raw_cookie": "a=1", "path": ["/x", true], "domain": {"Suffix": "a.test"},
   "expires": {"AtUtc": "2999-01-01T00:00:00Z"}}
])");
  // The cookie from 2001 is left out and the session cookie stays. `a` comes before `b` although
  // the file has them the other way round, and both forms of domain are answered as a plain name.
  EXPECT_EQ(answer("cookie_list", {{"dir", "/c"}}),
            R"([{"domain":"a.test","path":"/x","name":"a","value":"1"},)"
            R"({"domain":"a.test","path":"/","name":"b","value":"2"}])");
  // Removing a cookie that is not there still rewrites the file, expired cookie and all.
  stdfs::remove(file);
  // The file is gone by now, so the `old=1` found in it afterwards was written from the jar that
  // the first cookie_list loaded.
  EXPECT_EQ(answer("cookie_remove", {{"dir", "/c"}, {"domain", "a.test"}, {"path", "/"},
                                     {"name", "nothing"}}),
            "null");
  EXPECT_NE(content(file).find("old=1"), std::string::npos);
  EXPECT_EQ(answer("cookie_remove", {{"dir", "/c"}, {"domain", "a.test"}, {"path", "/x"},
                                     {"name", "a"}}),
            "null");
  EXPECT_EQ(answer("cookie_list", {{"dir", "/c"}}),
            R"([{"domain":"a.test","path":"/","name":"b","value":"2"}])");
  EXPECT_EQ(answer("cookie_clear", {{"dir", "/c"}}), "null");
  EXPECT_EQ(content(file), "[]");
  EXPECT_EQ(answer("cookie_list", {{"dir", "/c"}}), "[]");
}

TEST_F(CookieJars, ACorruptFileGivesAnEmptyJarAndSurvivesTheNextSave) {
  for (std::string_view text : {"[{\"raw_cookie\": \"a=1\"", "{\"an\": \"object\"}"}) {
    SCOPED_TRACE(text);
    // The length gives each case a folder, and so a jar, of its own: /corrupt/21 for the cut-off
    // list and /corrupt/16 for the object.
    const std::string dir = fmt::format("/corrupt/{}", text.size());
    const auto file = file_of(dir);
    write_file(file, text);
    EXPECT_EQ(answer("cookie_list", {{"dir", dir}}), "[]");
    EXPECT_EQ(answer("cookie_clear", {{"dir", dir}}), "null");
    EXPECT_EQ(content(file), "[]");
    // `+=` adds to the whole file name, giving `.json.corrupt`, where replace_extension would drop
    // `.json`.
    auto kept = file;
    kept += ".corrupt";
    EXPECT_EQ(content(kept), text);
  }
}

TEST_F(CookieJars, WithoutADataFolderNothingIsTouched) {
  class Homeless : public testing::Desk {
   public:
    using Desk::call;
    Result<stdfs::path> data_dir() override {
      return fail(Error::message("no data folder: neither XDG_DATA_HOME nor HOME is set"));
    }
  } homeless;
  EXPECT_EQ(homeless.call("cookie_list", json{{"dir", "/a"}}).json,
            R"("no data folder: neither XDG_DATA_HOME nor HOME is set")");
  EXPECT_EQ(homeless.call("cookie_clear", json{{"dir", "/a"}}).json,
            R"("no data folder: neither XDG_DATA_HOME nor HOME is set")");
  // A save that fails keeps the change in memory: here a file stands where the folder goes.
  auto shared = jar(context_, std::string("/a"));
  ASSERT_TRUE(shared);
  (*shared)->set_cookies({"a=1"}, "http://a.test/");
  // Placed after the jar is loaded, so that only the save meets it. The clear empties the jar in
  // memory although its save fails, so the list afterwards answers `[]` and not `a=1`.
  write_file(data_ / "cookies", "not a folder");
  EXPECT_EQ(answer("cookie_clear", {{"dir", "/a"}}),
            json("io error: Not a directory (os error 20)").dump());
  EXPECT_EQ(answer("cookie_list", {{"dir", "/a"}}), "[]");
}

TEST_F(CookieJars, ArgumentErrorsComeFirstAndTouchNothing) {
  EXPECT_EQ(answer("cookie_remove", {{"dir", "/a"}, {"path", "/"}, {"name", "n"}}),
            json("invalid args `domain` for command `cookie_remove`: command cookie_remove "
                 "missing required key domain").dump());
  EXPECT_EQ(answer("cookie_list", {{"dir", 5}}),
            json("invalid args `dir` for command `cookie_list`: invalid type: integer `5`, "
                 "expected a string").dump());
  // Neither refused call got as far as making the cookies folder.
  EXPECT_FALSE(stdfs::exists(data_ / "cookies"));
}

TEST_F(CookieJars, SessionTakesTheSendContextAndACopyOfTheNetworkSettings) {
  Args args("send_request", json::parse(R"({"globals": {"g": "1"},
      "changes": {"environment": {"e": "2", "gone": null}, "globals": {}},
      "dir": "/col", "env": "dev"})"));
  auto send = send_context(args);
  ASSERT_TRUE(send) << to_string(send.error());
  runner::Session before = session(context_, *send);
  EXPECT_EQ(before.network, network::Network{});  // checking on, no proxy, no certificates
  EXPECT_EQ(before.globals, (runner::Map{{"g", "1"}}));
  // A null in `changes` arrives as nullopt, so `gone` stays in the map without a value instead of
  // being dropped.
  EXPECT_EQ(before.changes.environment,
            (script::ChangeMap{{"e", "2"}, {"gone", std::nullopt}}));
  ASSERT_TRUE(before.environment);
  EXPECT_EQ(before.environment->first, "/col");
  EXPECT_EQ(before.environment->second, "dev");
  EXPECT_EQ(before.root, stdfs::path("/col"));
  ASSERT_TRUE(before.cookies);
  // Compares the pointers, not the cookies in the jars: two empty jars would still count as
  // different.
  EXPECT_NE(before.cookies, jar(context_, std::string("/col")).value());  // its own new jar

  // Goes through the command into the same context, so the next session sees the new settings
  // while `before` has its own copy.
  ASSERT_EQ(answer("set_network", {{"network", {{"proxy", "http://127.0.0.1:1"},
                                                {"insecure", true},
                                                {"certs", {{{"host", "h"}, {"cert", "c"},
                                                            {"key", "k"}}}}}}}),
            "null");
  runner::Session after = session(context_, *send);
  EXPECT_EQ(after.network.proxy, "http://127.0.0.1:1");
  EXPECT_TRUE(after.network.insecure);
  ASSERT_EQ(after.network.certs.size(), 1u);
  EXPECT_FALSE(before.network.insecure);  // a session keeps the settings it started with

  Args loose("send_request", json::parse(R"({"globals": {}, "changes": {}, "env": "dev"})"));
  auto without = send_context(loose);
  ASSERT_TRUE(without);
  runner::Session plain = session(context_, *without);
  EXPECT_FALSE(plain.environment);  // an environment needs its folder
  EXPECT_FALSE(plain.root);

  Args bad("send_request", json::parse(R"({"globals": {"g": 1}, "changes": {}})"));
  auto refused = send_context(bad);
  ASSERT_FALSE(refused);
  // The error names the argument `globals`, not the entry `g` inside it, and quotes the value that
  // has the wrong type.
  EXPECT_EQ(to_string(refused.error()),
            "invalid args `globals` for command `send_request`: invalid type: integer `1`, "
            "expected a string");
}

}  // namespace
}  // namespace kestov::desktop
