/*
 * Looks up a page's call in the protocol rows and offers it to the events, the dialogs and the
 * command table, in that order. Whichever takes the call sees to its answer, and a name that none
 * takes gets the not-found error.
 */
#include "desktop/protocol.hpp"

#include <algorithm>
#include <utility>

#include "base/json.hpp"
#include "desktop/events.hpp"

namespace kestov::desktop {
namespace protocol {

const Row* find(std::string_view name) {
  const Row* end = std::end(kRows);
  const Row* row = std::find_if(std::begin(kRows), end,
                                [name](const Row& candidate) { return candidate.name == name; });
  return row == end ? nullptr : row;
}

// Whole words are compared: with the keys `dir port`, `port` matches on the second round and `po`
// never does.
bool takes(const Row& row, std::string_view key) {
  std::string_view rest = row.keys;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    if (rest.substr(0, space) == key) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

}  // namespace protocol

void route(Context& context, Events& events, Message message, Respond respond,
           const DialogHandler& dialog) {
  const protocol::Row* row = protocol::find(message.name);
  if (row && row->kind == protocol::Kind::Event) {
    if (auto handled = events.call(message.name, message.args)) return respond(*handled);
  }
  if (row && row->kind == protocol::Kind::Dialog && dialog) {
    return dialog(message.name, message.args);
  }
  // `dispatch` is given the message's strings by move, so the name and `respond` are copied first
  // for the not-found answer.
  const std::string name = message.name;
  Respond answer = respond;
  if (dispatch(context, {std::move(message.name), std::move(message.args), std::move(answer)})) {
    return;
  }
  respond({false, json::dump(Json(not_found(name)))});
}

}  // namespace kestov::desktop
