#pragma once
// The records of the protocol description (desktop/protocol.json) as a check of encoded
// values: a value matches a type expression when every object holds the keys its record
// lists, in that order, no others, and nothing left out that may not be, with each value of
// its field's type. The check remembers what the values it passed showed, so a test can ask
// which parts of the records that commands answer with no sample has shown yet.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestov::testing {

class Description {
 public:
  // The description's `records`, `commands` and `events`; throws when a type does not read.
  explicit Description(const nlohmann::ordered_json& description);
  ~Description();
  // desktop/protocol.json of this source tree.
  static Description of_source();

  // What is wrong with `value` as `type` (a type expression over the records), one line each:
  // where, then what; empty when it matches.
  std::vector<std::string> check(const nlohmann::ordered_json& value, std::string_view type);
  // The same with the answer type of the command, or the payload type of the event, `name`.
  std::vector<std::string> check_answer(std::string_view name,
                                        const nlohmann::ordered_json& value);

  // Whether the answer of the command `name` has a text at the JSON pointer `pointer`, through
  // records (or null) to a field whose type is string.
  bool holds_text(std::string_view name, std::string_view pointer) const;

  // What no matching value has shown of the records the commands answer with and the events
  // carry: a field never present, a variant or a text of a choice of texts never seen.
  std::vector<std::string> unseen() const;

  Description(Description&&) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestov::testing
