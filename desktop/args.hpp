#pragma once
// The argument object of one command call, read key by key in the order the command names
// them, one at a time or several at once (`read`). Every failure is the protocol's argument
// error, ready to answer:
//   "invalid args `KEY` for command `NAME`: DESCRIPTION"
// where DESCRIPTION is "command NAME missing required key KEY" for a missing member and the
// record reader's text (decode.hpp) for a value of the wrong shape.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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
  // The argument value, given back whole: for a reader that hands the call on.
  tree::Node release() && { return std::move(object_); }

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
  // A text that names a file or folder. The system would cut a path at a NUL byte and so reach
  // another than the one named, so such a text is refused (an invalid-argument I/O error)
  // before it becomes a path.
  [[nodiscard]] Result<std::filesystem::path> path(std::string_view key);

  // The value type of what `reader` (Result<T>(Args&)) reads.
  template <class Reader>
  using ValueOf = typename std::invoke_result_t<Reader&, Args&>::value_type;

  // Reads with each reader in turn (the arg:: readers below, or any Result<T>(Args&)) and
  // answers their values in that order. The first failure is the answer, and the readers
  // after it never run, so the keys are read and their faults reported exactly as one read
  // after another would.
  template <class... Readers>
  [[nodiscard]] Result<std::tuple<ValueOf<Readers>...>> read(Readers... readers) {
    std::tuple<std::optional<ValueOf<Readers>>...> slots;
    std::optional<Error> error;
    std::apply([&](auto&... slot) { (take(slot, readers, error) && ...); }, slots);
    if (error) return fail(std::move(*error));
    return std::apply(
        [](auto&... slot) { return std::tuple<ValueOf<Readers>...>(std::move(*slot)...); },
        slots);
  }

 private:
  template <class T, class Reader>
  bool take(std::optional<T>& slot, Reader& reader, std::optional<Error>& error) {
    auto value = reader(*this);
    if (!value) {
      error = std::move(value).error();
      return false;
    }
    slot.emplace(std::move(*value));
    return true;
  }

  // The last member of that key; null when there is none.
  const tree::Node* find(std::string_view key) const;
  Error missing(std::string_view key) const;
  Error invalid(std::string_view key, const Error& reader) const;

  std::string command_;
  tree::Node object_;
};

// Readers for Args::read, each the Args member of its name for one key. Generic, so a reader
// is only compiled where it is used, beside the complete types it reads.
namespace arg {

inline auto text(std::string_view key) {
  return [key](auto& args) { return args.text(key); };
}
inline auto optional_text(std::string_view key) {
  return [key](auto& args) { return args.optional_text(key); };
}
inline auto flag(std::string_view key) {
  return [key](auto& args) { return args.flag(key); };
}
inline auto request(std::string_view key) {
  return [key](auto& args) { return args.request(key); };
}
inline auto path(std::string_view key) {
  return [key](auto& args) { return args.path(key); };
}
template <class F>
auto required(std::string_view key, F read) {
  return [key, read](auto& args) { return args.required(key, read); };
}
template <class F>
auto optional(std::string_view key, F read) {
  return [key, read](auto& args) { return args.optional(key, read); };
}

}  // namespace arg
}  // namespace kestov::desktop
