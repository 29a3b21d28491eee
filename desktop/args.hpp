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
  // `object` is the parsed argument value; anything but an object holds no members. `tree`,
  // when given, is the same value as the strict reader read it: members are then read from it,
  // so a record with a field given twice meets its reader's "duplicate field" refusal.
  Args(std::string command, nlohmann::json object, std::optional<tree::Node> tree = {})
      : command_(std::move(command)), object_(std::move(object)), tree_(std::move(tree)) {
    if (tree_ && !tree_->is_mapping()) tree_.reset();
  }

  const std::string& command() const { return command_; }

  // The member read by `read` (Result<T>(const tree::Node&)).
  template <class F>
  auto required(std::string_view key, F read) -> std::invoke_result_t<F, const tree::Node&> {
    const nlohmann::json* member = find(key);
    if (!member) return fail(missing(key));
    const tree::Node* read_member = tree_member(key);
    auto value = read_member ? read(*read_member) : read(json::from_value(*member));
    if (!value) return fail(invalid(key, value.error()));
    return value;
  }

  // A member that may be missing or null; both read as absent.
  template <class F>
  auto optional(std::string_view key, F read)
      -> Result<std::optional<typename std::invoke_result_t<F, const tree::Node&>::value_type>> {
    using T = typename std::invoke_result_t<F, const tree::Node&>::value_type;
    const nlohmann::json* member = find(key);
    if (!member || member->is_null()) return std::optional<T>();
    const tree::Node* read_member = tree_member(key);
    auto value = read_member ? read(*read_member) : read(json::from_value(*member));
    if (!value) return fail(invalid(key, value.error()));
    return std::optional<T>(std::move(*value));
  }

  [[nodiscard]] Result<std::string> text(std::string_view key);
  [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view key);
  [[nodiscard]] Result<bool> flag(std::string_view key);
  [[nodiscard]] Result<model::Request> request(std::string_view key);

 private:
  const nlohmann::json* find(std::string_view key) const;
  // The last member of that key in `tree_`, which `find` agrees with; null without a tree.
  const tree::Node* tree_member(std::string_view key) const;
  Error missing(std::string_view key) const;
  Error invalid(std::string_view key, const Error& reader) const;

  std::string command_;
  nlohmann::json object_;
  std::optional<tree::Node> tree_;
};

}  // namespace kestov::desktop
