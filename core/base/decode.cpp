/*
 * Turns nodes of a document tree into typed values, or into errors that say what was found and
 * where. The single-value readers check a node's type first and then its range, so the two faults
 * get different messages. `Fields` ties such readers to keys, and one pass over a mapping sends
 * each known value to its place. The `json_only` readers follow the same pattern with JSON
 * wording, and turn a record written as an array into an object so that both forms end in
 * `Fields::read`.
 */
#include "base/decode.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"

namespace kestov::decode {
namespace {

using tree::Node;

// Past these magnitudes a float written in full runs to hundreds of digits (1e308 to 309 of
// them): a message writes it with an exponent instead, where JavaScript would too.
constexpr double kLargestInFull = 1e21;
constexpr double kSmallestInFull = 1e-6;

// A float in a message is written in full, without an exponent and always with a decimal point
// ("1.0", 1e20 as "100000000000000000000.0"), so one value reads the same in every message
// however the document wrote it; a very large or very small one in its shortest form with an
// exponent ("1e+308").
std::string float_text(double value) {
  // These return early because the steps below would add ".0" to a text without a decimal point.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const double magnitude = std::fabs(value);
  // Zero is tested apart because it lies below the lower bound. The bounds are uneven: 1e-6 is
  // written in full as "0.000001", while 1e21 becomes "1e+21".
  const bool in_full =
      magnitude == 0 || (magnitude >= kSmallestInFull && magnitude < kLargestInFull);
  char buffer[512];
  auto [end, error] = std::to_chars(
      buffer, buffer + sizeof buffer, value,
      in_full ? std::chars_format::fixed : std::chars_format::scientific);
  // Returned before the decimal point is added, or "1e+308" would turn into "1e+308.0".
  if (!in_full && error == std::errc()) return std::string(buffer, end);
  std::string out = error == std::errc() ? std::string(buffer, end) : fmt::format("{}", value);
  // The shortest fixed form of 5.0 is "5", so the point is added here to keep it apart from an
  // integer.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Callers pass the text of a node already typed as a boolean, so any other word means false.
bool is_true_word(std::string_view text) {
  return text == "true" || text == "True" || text == "TRUE";
}

std::string integer_text(const Node& node) {
  auto value = tree::integer_value(node);
  // Without a value to print, the message shows the digits as written, less a leading plus sign.
  if (!value) {
    std::string_view digits = node.text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    return std::string(digits);
  }
  return fmt::format("{}{}", value->negative ? "-" : "", value->magnitude);
}

// A local tag disqualifies a scalar even when its type fits: the typed readers refuse it, and
// `found` then calls it "enum".
bool plain_typed(const Node& node, tree::Type type) {
  return node.is_scalar() && node.type == type && !node.has_local_tag();
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Walking code points rather than bytes keeps multi-byte characters whole and lets the test
  // below catch controls from U+0080 to U+009F.
  for (char32_t c : text::to_code_points(text)) {
    switch (c) {
      // `continue` moves on to the next character of the loop, past the general handling after the
      // switch.
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out += text::from_code_points(std::u32string(1, c));
    }
  }
  out += '"';
  return out;
}

std::string found(const Node& node) {
  // Tested before the node's kind, so a tagged sequence or mapping is also reported as "enum".
  if (node.has_local_tag()) return "enum";
  if (node.is_sequence()) return "sequence";
  if (node.is_mapping()) return "map";
  switch (node.type) {
    case tree::Type::Null: return "unit value";
    case tree::Type::Bool:
      return fmt::format("boolean `{}`", is_true_word(node.text) ? "true" : "false");
    case tree::Type::Integer: return fmt::format("integer `{}`", integer_text(node));
    case tree::Type::Float: {
      auto value = tree::float_value(node);
      return fmt::format("floating point `{}`", value ? float_text(*value) : node.text);
    }
    case tree::Type::String: return "string " + quoted(node.text);
  }
  return "unit value";
}

std::string where(const Node& node) {
  if (node.position.line == 0) return {};
  return fmt::format(" at line {} column {}", node.position.line, node.position.column);
}

Error error_at(std::string_view message, const Node& node) {
  return Error::parse(fmt::format("{}{}", message, where(node)));
}

Error invalid_type(const Node& node, std::string_view expected) {
  return error_at(fmt::format("invalid type: {}, expected {}", found(node), expected), node);
}

Error missing_field(std::string_view name, const Node& mapping) {
  return error_at(fmt::format("missing field `{}`", name), mapping);
}

Error duplicate_field(std::string_view name, const Node& key) {
  return error_at(fmt::format("duplicate field `{}`", name), key);
}

bool is_null(const Node& node) { return plain_typed(node, tree::Type::Null); }

Result<std::string> text(const Node& node) {
  // Neither type nor tag is tested here, so a YAML null comes back as its text. `optional_text`
  // must therefore look for null before it calls this.
  if (node.origin == tree::Origin::Yaml && node.is_scalar()) return node.text;
  return strict_text(node);
}

Result<std::string> strict_text(const Node& node) {
  if (plain_typed(node, tree::Type::String)) return node.text;
  return fail(invalid_type(node, "a string"));
}

Result<bool> boolean(const Node& node) {
  if (plain_typed(node, tree::Type::Bool)) return is_true_word(node.text);
  return fail(invalid_type(node, "a boolean"));
}

Result<std::uint64_t> unsigned_integer(const Node& node, std::uint64_t max,
                                       std::string_view expected) {
  if (!plain_typed(node, tree::Type::Integer)) return fail(invalid_type(node, expected));
  auto value = tree::integer_value(node);
  // With `max` 65535, 70000 passes the type test and fails here as "invalid value: integer
  // `70000`, expected u16".
  if (!value || value->negative || value->magnitude > max) {
    return fail(error_at(
        fmt::format("invalid value: integer `{}`, expected {}", integer_text(node), expected),
        node));
  }
  return value->magnitude;
}

Result<std::uint16_t> u16(const Node& node) {
  auto value = unsigned_integer(node, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!value) return fail(std::move(value).error());
  // The cast loses nothing, since `max` has already bounded the value.
  return static_cast<std::uint16_t>(*value);
}

Result<std::uint32_t> u32(const Node& node) {
  auto value = unsigned_integer(node, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!value) return fail(std::move(value).error());
  return static_cast<std::uint32_t>(*value);
}

Result<std::uint64_t> u64(const Node& node) {
  return unsigned_integer(node, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::int64_t> i64(const Node& node) {
  if (!plain_typed(node, tree::Type::Integer)) return fail(invalid_type(node, "i64"));
  auto value = tree::integer_value(node);
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The largest positive value is 9223372036854775807; one more would turn negative in the cast
  // below.
  if (!value || (!value->negative && value->magnitude > kMax)) {
    return fail(error_at(
        fmt::format("invalid value: integer `{}`, expected i64", integer_text(node)), node));
  }
  // Negating as unsigned avoids signed overflow: magnitude 5 wraps to 2^64 - 5, which converts to
  // -5, and 2^63 gives the lowest i64.
  if (value->negative) return static_cast<std::int64_t>(0 - value->magnitude);
  return static_cast<std::int64_t>(value->magnitude);
}

Result<void> expect_mapping(const Node& node, std::string_view expected) {
  // An empty value passes as a record without entries, so `Fields::read` complains about a missing
  // required field rather than the type.
  if (node.is_mapping() || node.is_empty_value()) return {};
  return fail(invalid_type(node, expected));
}

// Register each key once: `read` stops at the first slot that matches, so a second one with the
// same key would never be filled.
Fields& Fields::field(std::string key, Reader read, bool required) {
  slots_.push_back(Slot{std::move(key), std::move(read), required, false});
  return *this;
}

Fields& Fields::text(std::string key, std::string& out, bool required) {
  // `decode::` is needed because the member functions of the same names hide the free readers
  // inside this class.
  return field(std::move(key), into(out, decode::text), required);
}
Fields& Fields::strict_text(std::string key, std::string& out, bool required) {
  return field(std::move(key), into(out, decode::strict_text), required);
}
Fields& Fields::optional_text(std::string key, std::optional<std::string>& out) {
  // Optional fields are never required. An absent key leaves `out` as it was, while a null clears
  // it.
  return optional(std::move(key), out, decode::text);
}
Fields& Fields::boolean(std::string key, bool& out, bool required) {
  return field(std::move(key), into(out, decode::boolean), required);
}
Fields& Fields::optional_boolean(std::string key, std::optional<bool>& out) {
  return optional(std::move(key), out, decode::boolean);
}
Fields& Fields::u16(std::string key, std::uint16_t& out, bool required) {
  return field(std::move(key), into(out, decode::u16), required);
}
Fields& Fields::u32(std::string key, std::uint32_t& out, bool required) {
  return field(std::move(key), into(out, decode::u32), required);
}
Fields& Fields::u64(std::string key, std::uint64_t& out, bool required) {
  return field(std::move(key), into(out, decode::u64), required);
}
Fields& Fields::optional_u32(std::string key, std::optional<std::uint32_t>& out) {
  return optional(std::move(key), out, decode::u32);
}
Fields& Fields::optional_u64(std::string key, std::optional<std::uint64_t>& out) {
  return optional(std::move(key), out, decode::u64);
}

Result<void> Fields::read(const Node& node) {
  if (auto mapping = expect_mapping(node, expected_); !mapping) return mapping;
  for (const tree::Entry& entry : node.entries) {
    // Keys are compared by text; a key that is no scalar names no field.
    if (!entry.key.is_scalar()) continue;
    Slot* slot = nullptr;
    for (Slot& candidate : slots_) {
      if (candidate.key == entry.key.text) {
        slot = &candidate;
        break;
      }
    }
    if (!slot) continue;
    // Checked before the value is read, so the second value never replaces the first.
    if (slot->seen) return fail(duplicate_field(slot->key, entry.key));
    // Set before reading, so a required field holding a null gets its reader's verdict, not
    // "missing field". Nothing clears the mark, so a second `read` would report known keys as
    // duplicates.
    slot->seen = true;
    // Fields stored before the fault keep their new values, so after an error the caller's record
    // may be half filled.
    if (auto read = slot->read(entry.value); !read) return read;
  }
  for (const Slot& slot : slots_) {
    if (slot.required && !slot.seen) return fail(missing_field(slot.key, node));
  }
  return {};
}

Error invalid_length(const Node& array, std::string_view expected) {
  return error_at(fmt::format("invalid length {}, expected {}", array.items.size(), expected),
                  array);
}

std::string elements(std::size_t count) {
  return fmt::format("{} {}", count, count == 1 ? "element" : "elements");
}

namespace json_only {

std::string found(const Node& node) {
  if (node.is_null()) return "null";
  return decode::found(node);
}

// Needed although it reads like the shared one: the unqualified `found` here picks the `json_only`
// version, and the readers below pick this function in turn.
Error invalid_type(const Node& node, std::string_view expected) {
  return error_at(fmt::format("invalid type: {}, expected {}", found(node), expected), node);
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
    return fail(error_at(fmt::format("invalid value: integer `{}`, expected u64", node.text),
                         node));
  }
  return value->magnitude;
}

Result<bool> boolean(const Node& node) {
  // JSON has a single spelling of true, so the YAML variants are not consulted.
  if (node.is_scalar() && node.type == tree::Type::Bool) return node.text == "true";
  return fail(invalid_type(node, "a boolean"));
}

Result<const Node*> as_object(const Node& node, std::span<const std::string_view> names,
                              std::string_view expected, Node& scratch,
                              std::size_t optional_tail) {
  if (node.is_mapping()) return &node;
  if (!node.is_sequence()) return fail(invalid_type(node, expected));
  const std::size_t given = node.items.size();
  // With four names and an `optional_tail` of 1, three or four elements pass, while two (2 + 1 <
  // 4) and five fail. Adding to `given` avoids an unsigned subtraction that could wrap below zero.
  if (given > names.size() || given + optional_tail < names.size()) {
    return fail(invalid_length(node, fmt::format("{} with {}", expected, elements(names.size()))));
  }
  // `scratch` is overwritten before the items are copied, so `node` must not be `scratch` itself
  // or lie inside it.
  scratch = Node::mapping();
  scratch.origin = tree::Origin::Json;
  // With the array's own position, a missing field is reported where the array stands.
  scratch.position = node.position;
  for (std::size_t i = 0; i < given; ++i) {
    Node key = Node::string(std::string(names[i]));
    key.origin = tree::Origin::Json;
    // An array has no key text to point at, so a fault found at the key points at its element.
    key.position = node.items[i].position;
    // Each element is copied. Names beyond `given` get no entry, so `Fields::read` treats them as
    // absent and fails on a required one.
    scratch.entries.push_back({std::move(key), node.items[i]});
  }
  return &scratch;
}

Result<void> record(const Node& node, std::span<const std::string_view> names,
                    std::string_view expected, std::size_t optional_tail, const Filler& fill) {
  // Declared here so that it outlives the read below: for an array, `object` points to it.
  Node scratch;
  auto object = as_object(node, names, expected, scratch, optional_tail);
  if (!object) return fail(std::move(object).error());
  Fields fields{std::string(expected)};
  fill(fields);
  // The first star unwraps the Result, the second follows the node pointer inside it.
  return fields.read(**object);
}

}  // namespace json_only

}  // namespace kestov::decode
