#pragma once
// The desktop protocol as desktop/protocol.json describes it: every command with the keys of
// its arguments and how it is answered, and the events native code sends. The command table
// is checked against these rows when it compiles, and argument reads against them in builds
// with assertions; one `route` takes a page's call wherever its row says it goes, for the
// window and the test host alike.

#include <functional>
#include <span>
#include <string_view>

#include "desktop/dispatcher.hpp"

namespace kestov::desktop {

class Events;

namespace protocol {

// Sync and Task rows are the dispatcher table's; Event and Dialog rows are answered before it.
enum class Kind { Sync, Task, Event, Dialog };

struct Row {
  std::string_view name;
  Kind kind;
  // The argument keys, separated by single spaces, optional ones included.
  std::string_view keys;
};

inline constexpr Row kRows[] = {
#include "desktop/protocol_rows.inc"
};

// The names of the events native code emits.
inline constexpr std::string_view kEvents[] = {
#include "desktop/protocol_events.inc"
};

constexpr bool in_table(const Row& row) { return row.kind == Kind::Sync || row.kind == Kind::Task; }

// The row of `name`, matched byte for byte; null when there is none.
const Row* find(std::string_view name);
// Whether `key` is one of the row's argument keys.
bool takes(const Row& row, std::string_view key);

}  // namespace protocol

using Respond = std::function<void(Answer)>;
// Shows the dialog `name` of the window and answers the call itself, once it is closed. The
// test host has none: its page's dialog calls are not found, like any unknown name.
using DialogHandler = std::function<void(std::string_view name, const tree::Node& args)>;

// Takes one call of the page to where its row says: event subscriptions to `events`, dialogs
// to `dialog` when there is one, commands to the table. Every other call is answered through
// `respond`, exactly once: at once, or from the runtime for a task (see dispatch); an unknown
// name answers the not-found error.
void route(Context& context, Events& events, Message message, Respond respond,
           const DialogHandler& dialog = {});

}  // namespace kestov::desktop
