/*
 * Checks nodes of a parsed JSON tree and turns them into plain values, or into an error placed at
 * the offending node. Scalars must already have the right type, so nothing is coerced: a quoted
 * "5" is refused as a count. Records pass through `as_object`, which gives the array form the
 * shape of a mapping, so a caller reads fields by name either way.
 */
#include "live/reading.hpp"

#include <fmt/format.h>

#include "base/decode.hpp"

namespace kestov::live::reading {

using tree::Node;

std::string found(const Node& node) {
  if (node.is_null()) return "null";
  return decode::found(node);
}

Error invalid_type(const Node& node, std::string_view expected) {
  return decode::error_at(fmt::format("invalid type: {}, expected {}", found(node), expected),
                          node);
}

Error invalid_length(const Node& array, std::string_view expected) {
  return decode::error_at(
      fmt::format("invalid length {}, expected {}", array.items.size(), expected), array);
}

std::string elements(std::size_t count) {
  return fmt::format("{} {}", count, count == 1 ? "element" : "elements");
}

Result<std::string> text(const Node& node) {
  if (node.is_scalar() && node.type == tree::Type::String) return node.text;
  return fail(invalid_type(node, "a string"));
}

Result<std::uint64_t> count(const Node& node) {
  if (!node.is_scalar() || node.type != tree::Type::Integer) {
    return fail(invalid_type(node, "u64"));
  }
  auto value = tree::integer_value(node);
  // The reader keeps "-0" as written; a count is digits alone, so the sign is refused too.
  if (!value || node.text.starts_with('-')) {
    return fail(decode::error_at(
        fmt::format("invalid value: integer `{}`, expected u64", node.text), node));
  }
  // No minus sign gets this far, so the magnitude is the whole value.
  return value->magnitude;
}

Result<bool> flag(const Node& node) {
  if (node.is_scalar() && node.type == tree::Type::Bool) return node.text == "true";
  return fail(invalid_type(node, "a boolean"));
}

Result<const Node*> as_object(const Node& node, std::span<const std::string_view> names,
                              std::string_view expected, Node& scratch,
                              std::size_t optional_tail) {
  if (node.is_mapping()) return &node;
  if (!node.is_sequence()) return fail(invalid_type(node, expected));
  const std::size_t given = node.items.size();
  // With five names and an `optional_tail` of 1, four or five elements pass, while three (3 + 1 <
  // 5) or six are refused.
  if (given > names.size() || given + optional_tail < names.size()) {
    return fail(invalid_length(node, fmt::format("{} with {}", expected, elements(names.size()))));
  }
  scratch = Node::mapping();
  scratch.origin = tree::Origin::Json;
  scratch.position = node.position;
  // Stops at `given`: omitted last fields have no entry at all, rather than a null one.
  for (std::size_t i = 0; i < given; ++i) {
    Node key = Node::string(std::string(names[i]));
    key.origin = tree::Origin::Json;
    // An array has no key text, so each key borrows its element's position.
    key.position = node.items[i].position;
    scratch.entries.push_back({std::move(key), node.items[i]});
  }
  return &scratch;
}

}  // namespace kestov::live::reading
