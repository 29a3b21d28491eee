/*
 * Checks that the shell's protocol rows, the dispatcher's command table and the engine's request
 * kinds agree with one another. The `Route` tests send calls through `route` and look at whether
 * an answer or a dialog came out. The row tests look commands up by name and ask which argument
 * keys they take. The last test compares generated tables, included as initializers, with the
 * engine's rows one by one, so a change on one side alone fails here.
 */
#include "desktop/protocol.hpp"

#include <iterator>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "desktop/events.hpp"
#include "desktop/support/desk.hpp"
#include "engine/protocols.hpp"
#include "engine/sse.hpp"
#include "engine/subscribe.hpp"

namespace kestov::desktop {
namespace {

// The subscriptions are a member, so what one call of `send` subscribes is still there for later
// calls and checks in the same test.
class Route : public ::testing::Test, protected testing::Desk {
 protected:
  // The answer `route` gave, and the dialog it handed on, if any.
  struct Routed {
    std::optional<Answer> answer;
    std::string dialog;
  };
  // Both callbacks write to the local `out` by reference, so this helper suits only calls that
  // finish before `route` returns; a later answer would write to a dead object. Without a window
  // an empty handler is passed, which is how `route` learns that dialogs cannot be shown.
  Routed send(std::string_view name, const nlohmann::json& args, bool window) {
    Routed out;
    const DialogHandler dialogs = [&out](std::string_view shown, const tree::Node&) {
      out.dialog = shown;
    };
    route(context_, subscriptions_, {std::string(name), json::from_value(args)},
          [&out](Answer a) { out.answer = a; }, window ? dialogs : DialogHandler{});
    return out;
  }
  Events subscriptions_;
};

TEST_F(Route, SendsEachCallWhereItsRowSays) {
  struct Case {
    std::string_view name;
    const char* args;
    bool window;            // a dialog handler is given, as the window gives one
    std::string_view json;  // the answer's text, or "" when a dialog took the call
    bool ok;
  };
  // The same dialog command goes to the handler when there is a window and is "not found" when
  // there is none. An unknown dialog name is refused even with a window, and `Inherit` shows that
  // names are matched with their case.
  const Case cases[] = {
      {"plugin:event|listen", R"({"event": "ws"})", false, "1", true},
      {"plugin:event|listen", "{}", true,
       R"("invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event")",
       false},
      {"plugin:dialog|open", R"({"directory": true})", true, "", true},
      {"plugin:dialog|message", R"({"message": "m"})", true, "", true},
      {"plugin:dialog|open", "{}", false, R"("Command plugin:dialog|open not found")", false},
      {"plugin:dialog|choose", "{}", true, R"("Command plugin:dialog|choose not found")", false},
      {"cli_path", "{}", true, "null", true},
      {"Inherit", "{}", true, R"("Command Inherit not found")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Routed routed = send(c.name, nlohmann::json::parse(c.args), c.window);
    // An empty expected text means the dialog handler took the call, and then no answer may have
    // been given as well.
    if (c.json.empty()) {
      EXPECT_EQ(routed.dialog, c.name);
      EXPECT_FALSE(routed.answer);
      continue;
    }
    EXPECT_EQ(routed.dialog, "");
    // Must stop the test here, since the next lines read through the optional.
    ASSERT_TRUE(routed.answer);
    EXPECT_EQ(routed.answer->ok, c.ok);
    EXPECT_EQ(routed.answer->json, c.json);
  }
  // The first case subscribed to `ws`, and the calls after it, one a failed listen, left that in
  // place.
  EXPECT_TRUE(subscriptions_.listening("ws"));
}

TEST(ProtocolRows, HoldEveryTableCommandAndTheShellsOwn) {
  // A command added to the table without a row, or with the wrong kind for its `sync` flag, fails
  // here.
  for (const Command& command : table()) {
    SCOPED_TRACE(command.name);
    const protocol::Row* row = protocol::find(command.name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->kind, command.sync ? protocol::Kind::Sync : protocol::Kind::Task);
  }
  // These have rows but no entry in the dispatcher's table, so the unqualified `find` must give
  // null for them.
  for (std::string_view name : {"plugin:event|listen", "plugin:event|unlisten",
                                "plugin:dialog|open", "plugin:dialog|save",
                                "plugin:dialog|message"}) {
    SCOPED_TRACE(name);
    const protocol::Row* row = protocol::find(name);
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(protocol::in_table(*row));
    EXPECT_EQ(find(name), nullptr);
  }
  // A trailing space is enough to miss: names are compared whole.
  EXPECT_EQ(protocol::find("inherit "), nullptr);
}

TEST(ProtocolRows, TakeTheirKeysWholeAndNoOthers) {
  struct Case { std::string_view command, key; bool taken; };
  // A part of a key, the empty string and two keys joined by a space must all be refused, even
  // though each could be found by a plain text search in a list of keys.
  const Case cases[] = {
      {"inherit", "dir", true},       {"inherit", "path", true},  {"inherit", "request", true},
      {"inherit", "di", false},       {"inherit", "", false},     {"inherit", "dir path", false},
      {"cli_path", "", false},        {"cli_path", "dir", false},
      {"plugin:dialog|open", "title", true},  // optional keys are keys too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.key));
    const protocol::Row* row = protocol::find(c.command);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(protocol::takes(*row, c.key), c.taken);
  }
}

// The kinds of request as desktop/protocol.json gives them to the page: each row the engine's,
// in its order, with its name, method word, what it asks for and the columns it sets.
TEST(ProtocolKinds, AreTheEnginesTable) {
  using protocols::Kind;
  using protocols::Protocol;
  struct Described { Kind kind; std::string_view name, method, asks, taken_for; };
  // The included text is a list of brace initializers, so the field order of `Described` has to
  // match the order in which those are written.
  const Described described[] = {
#include "desktop/protocol_kinds.inc"
  };
  // Pairs a column's name with a pointer to the bool member, so the loop below can read
  // `row.*column` by name.
  const std::pair<std::string_view, bool Protocol::*> columns[] = {
#include "desktop/protocol_kind_columns.inc"
  };
  // The engine's tests by the names the page knows them by; "any" takes every request.
  const std::pair<std::string_view, bool (*)(const model::Request&)> tests[] = {
      {"subscription", &subscribe::is_subscription}, {"event_stream", &sse::is_stream}};
  const auto rows = protocols::rows();
  // Has to be an ASSERT: the loop indexes `described` by the engine's row count.
  ASSERT_EQ(std::size(described), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Protocol& row = rows[i];
    const Described& own = described[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(own.kind, row.kind);
    EXPECT_EQ(own.name, row.name);
    EXPECT_EQ(own.method, row.method);
    // An empty `asks` must go with a null test in the engine, and a named one with a set test.
    EXPECT_EQ(own.asks.empty(), row.asks == nullptr);
    for (const auto& [name, test] : tests) {
      if (own.asks == name) EXPECT_EQ(row.asks, test);
    }
    if (own.asks == "any") EXPECT_EQ(i + 1, rows.size()) << "only the last row takes every request";
    std::set<std::string_view> taken;
    // The words are views into `taken_for`, with nothing copied. An empty text gives no words, so
    // every column of that row must be false.
    for (auto word : own.taken_for | std::views::split(' ')) {
      taken.emplace(word.begin(), word.end());
    }
    for (const auto& [name, column] : columns) {
      // Compares both ways: a column named but not set fails, and so does one set but not named.
      EXPECT_EQ(taken.contains(name), row.*column) << name;
    }
  }
}

}  // namespace
}  // namespace kestov::desktop
