#pragma once
// The argument object of one command call, read key by key in the order the command names
// them. Every failure is the protocol's argument error, ready to answer:
//   "invalid args `KEY` for command `NAME`: DESCRIPTION"
// where DESCRIPTION is "command NAME missing required key KEY" for a missing member and the
// record reader's text (decode.hpp) for a value of the wrong shape.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/tree.hpp"

namespace kestov::model { struct Request; }

namespace kestov::desktop {

class Args {
 public:
  // `object` is the argument value as the strict reader read it, keys given twice kept, so a
  // record with a field given twice meets its reader's "duplicate field" refusal; anything
  // but a mapping holds no members. Of a member given twice the last counts.
  Args(std::string command, tree::Node object)
      : command_(std::move(command)), object_(std::move(object)) {}
  // A value built in code rather than read from a message.
  Args(std::string command, const nlohmann::json& object)
      : Args(std::move(command), json::from_value(object)) {}

  const std::string& command() const { return command_; }

  // The member read by `read` (Result<T>(const tree::Node&)).
  template <class F>
  auto required(std::string_view key, F read) -> std::invoke_result_t<F, const tree::Node&> {
    const tree::Node* member = find(key);
    if (!member) return fail(missing(key));
    auto value = read(*member);
    if (!value) return fail(invalid(key, value.error()));
    return value;
  }

  // A member that may be missing or null; both read as absent.
  template <class F>
  auto optional(std::string_view key, F read)
      -> Result<std::optional<typename std::invoke_result_t<F, const tree::Node&>::value_type>> {
    using T = typename std::invoke_result_t<F, const tree::Node&>::value_type;
    const tree::Node* member = find(key);
    if (!member || member->is_null()) return std::optional<T>();
    auto value = read(*member);
    if (!value) return fail(invalid(key, value.error()));
    return std::optional<T>(std::move(*value));
  }

  [[nodiscard]] Result<std::string> text(std::string_view key);
  [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view key);
  [[nodiscard]] Result<bool> flag(std::string_view key);
  [[nodiscard]] Result<model::Request> request(std::string_view key);

 private:
  // The last member of that key; null when there is none.
  const tree::Node* find(std::string_view key) const;
  Error missing(std::string_view key) const;
  Error invalid(std::string_view key, const Error& reader) const;

  std::string command_;
  tree::Node object_;
};

}  // namespace kestov::desktop
