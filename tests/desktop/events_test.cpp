/*
 * Checks the bookkeeping behind the listen and unlisten commands. Each listen answers a fresh id,
 * and listening() stays true for a name until its last id is given back. A command that is not
 * about events gets no answer at all, which differs from an answer that carries an error.
 */
#include "desktop/events.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace kestov::desktop {
namespace {

// The arguments as the strict reader hands them over.
std::optional<Answer> call(Events& events, std::string_view name, const nlohmann::json& args) {
  return events.call(name, json::from_value(args));
}

TEST(Events, ListenersAreCountedByNameUntilTheyUnlisten) {
  Events events;
  // The empty optional means the command is not handled here, so a caller can pass it on.
  EXPECT_FALSE(call(events, "plugin:dialog|open", nlohmann::json::object()));
  EXPECT_FALSE(events.listening("ws"));
  auto first = call(events, "plugin:event|listen", {{"event", "ws"}});
  auto second = call(events, "plugin:event|listen", {{"event", "ws"}});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->json, "1");
  EXPECT_EQ(second->json, "2");
  EXPECT_TRUE(events.listening("ws"));
  EXPECT_FALSE(events.listening("live"));

  // Two listeners share the name ws under ids 1 and 2. Dropping 1 leaves 2, so the name still
  // counts as listened to.
  EXPECT_EQ(call(events, "plugin:event|unlisten", {{"event", "ws"}, {"eventId", 1}})->json, "null");
  EXPECT_TRUE(events.listening("ws"));
  EXPECT_EQ(call(events, "plugin:event|unlisten", {{"event", "ws"}, {"eventId", 2}})->json, "null");
  EXPECT_FALSE(events.listening("ws"));
  // An id already gone is no error.
  EXPECT_EQ(call(events, "plugin:event|unlisten", {{"event", "ws"}, {"eventId", 2}})->json, "null");

  auto bad = call(events, "plugin:event|listen", nlohmann::json::object());
  ASSERT_TRUE(bad);
  // Bad arguments to a known command do give an answer, with ok false and the message as a JSON
  // string.
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->json, nlohmann::json("invalid args `event` for command `plugin:event|listen`: "
                                      "command plugin:event|listen missing required key event")
                           .dump());
}

}  // namespace
}  // namespace kestov::desktop
