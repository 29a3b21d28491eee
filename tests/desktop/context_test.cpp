/*
 * Checks how the arguments shared by the request-sending commands become typed values, and how
 * those values become a session or an environment ready to send. `request_context` reads the
 * request and its send settings, `approved` reads the approval keys from the same arguments, and
 * `folder_session`, `approved_session` and `filled` combine the results with the desktop context.
 */
#include "desktop/context.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/state.hpp"
#include "desktop/support/desk.hpp"
#include "support/scratch.hpp"

namespace kestov::desktop {
namespace {
using nlohmann::json;

class RequestContextArgs : public kestov::testing::Scratch, protected testing::Desk {
 protected:
  // The command name is fixed to `cmd`, which is why the expected error texts mention it.
  static Args args_of(std::string_view text) { return Args("cmd", json::parse(text)); }
};

TEST_F(RequestContextArgs, ReadsEveryKeyWithOneMeaning) {
  // Null has two readings here: inside `changes.environment` it is kept as an entry without a
  // value, while for `env` it means that no environment was given. The key `unknown` is ignored.
  Args args = args_of(R"({"request": {"name": "r", "method": "GET", "url": "http://h/{{a}}"},
      "globals": {"g": "1"}, "changes": {"environment": {"e": "2", "u": null}},
      "dir": "/tmp/c", "env": null, "approved": ["k1", "k2"], "unknown": 5})");
  auto read = request_context(args);
  ASSERT_TRUE(read) << to_string(read.error());
  EXPECT_EQ(read->request.url, "http://h/{{a}}");
  EXPECT_EQ(read->send.globals.at("g"), "1");
  EXPECT_EQ(read->send.changes.environment.at("e"), std::optional<std::string>("2"));
  EXPECT_EQ(read->send.changes.environment.at("u"), std::nullopt);
  EXPECT_TRUE(read->send.changes.globals.empty());
  EXPECT_EQ(read->send.dir, std::optional<std::string>("/tmp/c"));
  EXPECT_FALSE(read->send.env);
  auto keys = approved(args);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"k1", "k2"}));
}

TEST_F(RequestContextArgs, TheFirstBadKeyInOrderIsTheError) {
  struct Case { std::string_view args, error; };
  // The cases follow the reading order request, globals, changes, dir, env, with the keys before
  // the bad one valid. The first case also has a wrong `globals`, but the missing `request` is
  // reported because it is read first.
  const Case cases[] = {
      {R"({"globals": 1})", "invalid args `request` for command `cmd`: command cmd missing "
                            "required key request"},
      {R"({"request": {"method": "GET", "url": "u"}, "globals": {"g": 1}})",
       "invalid args `globals` for command `cmd`: invalid type: integer `1`, expected a "
       "string"},
      {R"({"request": {"method": "GET", "url": "u"}, "globals": {}})",
       "invalid args `changes` for command `cmd`: command cmd missing required key changes"},
      {R"({"request": {"method": "GET", "url": "u"}, "globals": {}, "changes": {},
           "dir": 3})",
       "invalid args `dir` for command `cmd`: invalid type: integer `3`, expected a string"},
      {R"({"request": {"method": "GET", "url": "u"}, "globals": {}, "changes": {},
           "env": false})",
       "invalid args `env` for command `cmd`: invalid type: boolean `false`, expected a "
       "string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Args args = args_of(c.args);
    auto read = request_context(args);
    ASSERT_FALSE(read);
    EXPECT_EQ(to_string(read.error()), c.error);
  }
  Args missing = args_of("{}");
  EXPECT_EQ(to_string(approved(missing).error()),
            "invalid args `approved` for command `cmd`: command cmd missing required key "
            "approved");
  Args wrong = args_of(R"({"approved": ["k", 1]})");
  EXPECT_EQ(to_string(approved(wrong).error()),
            "invalid args `approved` for command `cmd`: invalid type: integer `1`, expected a "
            "string");
}

TEST_F(RequestContextArgs, SessionsCarryTheApprovalsAndTheFolderJar) {
  SendContext send;
  send.dir = "/tmp/collection";
  data_ = root_ / "data";
  auto with_jar = folder_session(context_, send, {"k"});
  ASSERT_TRUE(with_jar);
  EXPECT_EQ(with_jar->approved, std::vector<std::string>{"k"});
  // Asking for the jar of the same folder again gives an equal one, so sessions of one folder
  // share cookies. The session from `approved_session` carries a different jar.
  EXPECT_EQ(with_jar->cookies, *jar(context_, send.dir));
  const runner::Session own = approved_session(context_, send, {});
  EXPECT_NE(own.cookies, *jar(context_, send.dir));

  RequestContext request{model::Request::make("GET", "http://h/{{g}}"), send};
  // The value is set on the request context after it was built, and `{{g}}` then resolves to `x`
  // through the filled environment.
  request.send.globals["g"] = "x";
  auto ready = filled(context_, request, {"a", "b"});
  ASSERT_TRUE(ready) << to_string(ready.error());
  const env::Environment* environment = &ready->environment;
  EXPECT_EQ(environment->approved, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(environment->interpolate("{{g}}"), "x");
  EXPECT_EQ(environment->root, std::optional<std::filesystem::path>("/tmp/collection"));
}

}  // namespace
}  // namespace kestov::desktop
