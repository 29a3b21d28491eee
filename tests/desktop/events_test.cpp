#include "desktop/events.hpp"

#include <gtest/gtest.h>

namespace kestov::desktop {
namespace {

TEST(Events, ListenersAreCountedByNameUntilTheyUnlisten) {
  Events events;
  EXPECT_FALSE(events.call("plugin:dialog|open", nlohmann::json::object()));
  EXPECT_FALSE(events.listening("ws"));
  auto first = events.call("plugin:event|listen", {{"event", "ws"}});
  auto second = events.call("plugin:event|listen", {{"event", "ws"}});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->json, "1");
  EXPECT_EQ(second->json, "2");
  EXPECT_TRUE(events.listening("ws"));
  EXPECT_FALSE(events.listening("live"));

  EXPECT_EQ(events.call("plugin:event|unlisten", {{"event", "ws"}, {"eventId", 1}})->json, "null");
  EXPECT_TRUE(events.listening("ws"));
  EXPECT_EQ(events.call("plugin:event|unlisten", {{"event", "ws"}, {"eventId", 2}})->json, "null");
  EXPECT_FALSE(events.listening("ws"));
  // An id already gone is no error.
  EXPECT_EQ(events.call("plugin:event|unlisten", {{"event", "ws"}, {"eventId", 2}})->json, "null");

  auto bad = events.call("plugin:event|listen", nlohmann::json::object());
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->json, nlohmann::json("invalid args `event` for command `plugin:event|listen`: "
                                      "command plugin:event|listen missing required key event")
                           .dump());
}

}  // namespace
}  // namespace kestov::desktop
