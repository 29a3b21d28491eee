#pragma once
// Reading records out of a document tree (from yaml::parse or json::parse), with the error
// texts every record reader of the system shares:
//   "missing field `url`", "duplicate field `method`",
//   "invalid type: <FOUND>, expected <WHAT>", "invalid value: integer `-1`, expected u32"
// FOUND describes the node met: "string \"x\"", "integer `5`", "floating point `1.5`",
// "boolean `true`", "unit value" (a null or YAML's empty value), "map", "sequence", and
// "enum" for a YAML node with a local tag of its own.
//
// Every message ends with " at line L column C" (1-based; the column counts characters) when
// the node was read from text: a value's fault points at the value, a duplicate at the second
// key, a missing field at the mapping. Built nodes (json::from_value) carry no position and get
// no suffix. Errors are `Error::parse` without a file path; file readers put it in front.
//
// Strictness follows the node's origin. YAML: a text field takes any scalar's text as written
// (`value: 123` is the text "123"); booleans are the YAML 1.2 words; a null (empty value, "~",
// null) reads as absent for optional fields; an empty value reads as an empty list and as an
// empty record. JSON: a text must be a string, a boolean true/false, null is absent only for
// optional fields. `strict_text` demands a real string in both (YAML: a quoted or block
// scalar, or a plain one that resolves to no null, bool or number).
//
// Records are read with `Fields`: register each field with where its value goes, then `read`.
// `read` walks the mapping once, in document order: keys that name no field are skipped with
// their values, a field met twice fails, the first fault met ends the reading, and only then
// are the required fields tested, in registration order, so which fault a broken record
// reports depends on where it stands in the text and not on the reader's field order.
//
//   Result<model::Header> header_from_tree(const tree::Node& node) {
//     model::Header header;
//     decode::Fields fields("struct Header");
//     fields.text("key", header.key, decode::kRequired)
//         .text("value", header.value, decode::kRequired)
//         .boolean("enabled", header.enabled);
//     if (auto read = fields.read(node); !read) return fail(std::move(read).error());
//     return header;
//   }
//
// The references given to Fields must outlive `read`; a Fields object is used once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/tree.hpp"

namespace kestov::decode {

inline constexpr bool kRequired = true;

// The FOUND part of an "invalid type" message.
std::string found(const tree::Node& node);
// " at line L column C", or "" for a node without a position.
std::string where(const tree::Node& node);
// `Error::parse(message + where(node))`.
Error error_at(std::string_view message, const tree::Node& node);
Error invalid_type(const tree::Node& node, std::string_view expected);
Error missing_field(std::string_view name, const tree::Node& mapping);
Error duplicate_field(std::string_view name, const tree::Node& key);
// A text in double quotes with `"`, `\`, line feed, carriage return, tab and NUL escaped by a
// backslash and every other control character as `\u{hex}`, so a message shows the text on
// one line whatever it holds: "string " + quoted(text) is a FOUND.
std::string quoted(std::string_view text);

// A null that reads as an absent optional value (YAML null words or empty value, JSON null).
bool is_null(const tree::Node& node);

// The value rules of single fields (see the header comment for YAML vs JSON).
[[nodiscard]] Result<std::string> text(const tree::Node& node);
[[nodiscard]] Result<std::string> strict_text(const tree::Node& node);
[[nodiscard]] Result<bool> boolean(const tree::Node& node);
// Unsigned integers up to `max`; the range message names `expected` ("u32").
[[nodiscard]] Result<std::uint64_t> unsigned_integer(const tree::Node& node, std::uint64_t max,
                                                     std::string_view expected);
[[nodiscard]] Result<std::uint16_t> u16(const tree::Node& node);
[[nodiscard]] Result<std::uint32_t> u32(const tree::Node& node);
[[nodiscard]] Result<std::uint64_t> u64(const tree::Node& node);
[[nodiscard]] Result<std::int64_t> i64(const tree::Node& node);

// Fails unless `node` is a mapping (or YAML's empty value, an empty one); `expected` names
// the record in the message ("struct Request").
[[nodiscard]] Result<void> expect_mapping(const tree::Node& node, std::string_view expected);

// What an item reader `F` (Result<T>(const tree::Node&)) reads: T.
template <class F>
using ItemOf = typename std::invoke_result_t<F, const tree::Node&>::value_type;
template <class F>
using ListOf = std::vector<ItemOf<F>>;

// The items of the sequence `node`, each read with `item`; the first fault ends the reading.
template <class F>
Result<ListOf<F>> items(const tree::Node& node, F item) {
  ListOf<F> out;
  out.reserve(node.items.size());
  for (const tree::Node& element : node.items) {
    auto value = item(element);
    if (!value) return fail(std::move(value).error());
    out.push_back(std::move(*value));
  }
  return out;
}

// A sequence read item by item with `item` (Result<T>(const tree::Node&)). YAML's empty value
// is an empty list; anything else that is no sequence fails with "expected a sequence".
template <class F>
Result<ListOf<F>> list(const tree::Node& node, F item) {
  if (node.is_empty_value()) return ListOf<F>{};
  if (!node.is_sequence()) return fail(invalid_type(node, "a sequence"));
  return decode::items(node, item);
}

class Fields {
 public:
  using Reader = std::function<Result<void>(const tree::Node& value)>;

  explicit Fields(std::string expected) : expected_(std::move(expected)) {}

  // The general form: `read` gets the value when the key is met.
  Fields& field(std::string key, Reader read, bool required = false);

  Fields& text(std::string key, std::string& out, bool required = false);
  Fields& strict_text(std::string key, std::string& out, bool required = false);
  // Null reads as absent; any other value as `text` does.
  Fields& optional_text(std::string key, std::optional<std::string>& out);
  Fields& boolean(std::string key, bool& out, bool required = false);
  Fields& optional_boolean(std::string key, std::optional<bool>& out);
  Fields& u16(std::string key, std::uint16_t& out, bool required = false);
  Fields& u32(std::string key, std::uint32_t& out, bool required = false);
  Fields& u64(std::string key, std::uint64_t& out, bool required = false);
  Fields& optional_u32(std::string key, std::optional<std::uint32_t>& out);
  Fields& optional_u64(std::string key, std::optional<std::uint64_t>& out);

  // A list of items read by `item` (Result<T>(const tree::Node&)).
  template <class T, class F>
  Fields& list(std::string key, std::vector<T>& out, F item, bool required = false) {
    return field(
        std::move(key),
        [&out, item](const tree::Node& value) -> Result<void> {
          auto items = decode::list(value, item);
          if (!items) return fail(std::move(items).error());
          out = std::move(*items);
          return {};
        },
        required);
  }

  // An optional value read by `read` (Result<T>(const tree::Node&)); null reads as absent.
  template <class T, class F>
  Fields& optional(std::string key, std::optional<T>& out, F read) {
    return field(std::move(key), [&out, read](const tree::Node& value) -> Result<void> {
      if (is_null(value)) {
        out.reset();
        return {};
      }
      auto got = read(value);
      if (!got) return fail(std::move(got).error());
      out = std::move(*got);
      return {};
    });
  }

  // Reads the mapping `node` into the registered places.
  [[nodiscard]] Result<void> read(const tree::Node& node);

 private:
  struct Slot {
    std::string key;
    Reader read;
    bool required = false;
    bool seen = false;
  };
  std::string expected_;
  std::vector<Slot> slots_;
};

// A Fields reader that stores in `out` what `read` (Result<T>(const tree::Node&)) answers;
// `out` is left as it was when reading fails.
template <class T, class F>
Fields::Reader into(T& out, F read) {
  return [&out, read](const tree::Node& value) -> Result<void> {
    auto got = read(value);
    if (!got) return fail(std::move(got).error());
    out = std::move(*got);
    return {};
  };
}

// "invalid length N, expected <expected>" for an array with the wrong number of elements.
Error invalid_length(const tree::Node& array, std::string_view expected);
// "element" or "elements" after a count: "1 element", "3 elements".
std::string elements(std::size_t count);

// Formats that are JSON and never YAML (the live wire messages, the live server's data files
// and the live client's state file) word their faults as a JSON reader does: FOUND is "null"
// for a null, where the shared wording says "unit value". Their value rules are strict JSON.
namespace json_only {

std::string found(const tree::Node& node);
Error invalid_type(const tree::Node& node, std::string_view expected);

// A JSON string only.
[[nodiscard]] Result<std::string> text(const tree::Node& node);
// Digits only, 0 to 18446744073709551615: no sign (not even "-0"), fraction or exponent.
[[nodiscard]] Result<std::uint64_t> count(const tree::Node& node);
[[nodiscard]] Result<bool> boolean(const tree::Node& node);

// A JSON array read item by item with `item`; anything else fails with "expected a sequence".
template <class F>
Result<ListOf<F>> list(const tree::Node& node, F item) {
  if (!node.is_sequence()) return fail(invalid_type(node, "a sequence"));
  return decode::items(node, item);
}
// `list` with `item` bound, to give to `into`.
template <class F>
auto list_of(F item) {
  return [item](const tree::Node& node) { return json_only::list(node, item); };
}

// A JSON object read value by value with `item` into a map by key; of a key met twice the last
// value stays. Anything else fails with "expected a map".
template <class F>
Result<std::map<std::string, ItemOf<F>>> map(const tree::Node& node, F item) {
  if (!node.is_mapping()) return fail(invalid_type(node, "a map"));
  std::map<std::string, ItemOf<F>> out;
  for (const tree::Entry& entry : node.entries) {
    auto value = item(entry.value);
    if (!value) return fail(std::move(value).error());
    out[entry.key.text] = std::move(*value);
  }
  return out;
}
// `map` with `item` bound, to give to `into`.
template <class F>
auto map_of(F item) {
  return [item](const tree::Node& node) { return json_only::map(node, item); };
}

// A record given as an object, or as an array of its fields in order: the array becomes an
// object with those names, its elements keeping their positions. `expected` names the record
// ("struct Comment"); an array of another length fails with
// "invalid length N, expected <expected> with <n> elements". With `optional_tail`, an array
// may leave out that many last fields. An object comes back as itself; an array's object is
// built in `scratch`, which must outlive the answer.
[[nodiscard]] Result<const tree::Node*> as_object(const tree::Node& node,
                                                  std::span<const std::string_view> names,
                                                  std::string_view expected, tree::Node& scratch,
                                                  std::size_t optional_tail = 0);

// Reads a record in either form of `as_object`: `fill` declares its fields on a `Fields`
// named `expected`, which then reads them from the record's object.
using Filler = std::function<void(Fields& fields)>;
[[nodiscard]] Result<void> record(const tree::Node& node, std::span<const std::string_view> names,
                                  std::string_view expected, std::size_t optional_tail,
                                  const Filler& fill);
[[nodiscard]] inline Result<void> record(const tree::Node& node,
                                         std::span<const std::string_view> names,
                                         std::string_view expected, const Filler& fill) {
  return record(node, names, expected, 0, fill);
}

}  // namespace json_only

}  // namespace kestov::decode
