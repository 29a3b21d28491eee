/*
 * Decides which type an unquoted YAML scalar has, builds nodes and reads numbers back out of them.
 * A scalar keeps its value as text with a type beside it: resolve_plain derives the type from the
 * spelling, the factory functions set both, and integer_value and float_value parse the text only
 * when asked. The spellings accepted when typing and when parsing therefore have to stay in step.
 */
#include "base/tree.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kestov::tree {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_of(std::string_view text, bool (*pred)(char)) {
  // No characters means no number, so a bare "0x", "0o" or "+" is not an integer.
  if (text.empty()) return false;
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

std::string_view without_sign(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  return text;
}

bool is_core_int(std::string_view text) {
  // The prefixes are tested on the unstripped text, so they take no sign: "-0x1F" falls to the
  // decimal test, fails at the x and ends up a string.
  if (text.starts_with("0o")) return all_of(text.substr(2), is_octal);
  if (text.starts_with("0x")) return all_of(text.substr(2), is_hex);
  return all_of(without_sign(text), is_digit);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view text) {
  std::string_view rest = without_sign(text);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  // Compared with its sign still on, unlike infinity: "-.inf" is a float, "-.nan" a string.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  std::size_t i = 0;
  std::size_t whole = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i, ++whole;
  std::size_t fraction = 0;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++fraction;
    // Digits are needed on one side of the point: "1." and ".5" pass, "." does not.
    if (whole == 0 && fraction == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) ++i;
    std::size_t exponent = 0;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  // Anything left over makes it a string, as in "1.2.3", where the scan stops at the second point.
  return i == rest.size();
}

}  // namespace

Type resolve_plain(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return Type::Null;
  }
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
      text == "FALSE") {
    return Type::Bool;
  }
  // Integers come first because the float pattern also accepts plain digits: "12" would otherwise
  // be a float.
  if (is_core_int(text)) return Type::Integer;
  if (is_core_float(text)) return Type::Float;
  return Type::String;
}

bool Node::has_local_tag() const {
  // True for "!name"; false for a lone "!" and for "!!str", whose second mark points to the
  // standard tags.
  return tag.size() > 1 && tag[0] == '!' && tag[1] != '!';
}

bool Node::is_empty_value() const {
  // Holds for a value left out in YAML, as after "key:". A quoted "" differs in style, a written ~
  // or null has text, and a tag alone is enough to make it false.
  return kind == Kind::Scalar && origin == Origin::Yaml && style == Style::Plain &&
         text.empty() && tag.empty();
}

Node Node::string(std::string text) {
  Node node;
  node.text = std::move(text);
  // Set outright, not resolved from the text, so the string "true" stays a string.
  node.type = Type::String;
  return node;
}

Node Node::boolean(bool value) {
  Node node;
  node.text = value ? "true" : "false";
  node.type = Type::Bool;
  return node;
}

Node Node::integer(std::uint64_t value) {
  Node node;
  node.text = std::to_string(value);
  node.type = Type::Integer;
  return node;
}

Node Node::integer(std::int64_t value) {
  Node node;
  node.text = std::to_string(value);
  node.type = Type::Integer;
  return node;
}

Node Node::null() {
  Node node;
  node.text = "null";
  return node;
}

Node Node::sequence() {
  Node node;
  node.kind = Kind::Sequence;
  return node;
}

Node Node::mapping() {
  Node node;
  node.kind = Kind::Mapping;
  return node;
}

Node& Node::add(std::string key, Node value) {
  // Existing keys are not looked up: adding one twice makes two entries, and find then returns the
  // first.
  entries.push_back(Entry{Node::string(std::move(key)), std::move(value)});
  return entries.back().value;
}

Node& Node::push(Node value) {
  items.push_back(std::move(value));
  return items.back();
}

const Node* Node::find(std::string_view key) const {
  for (const Entry& entry : entries) {
    // Only the key's text counts, not its type, so "1" finds both a quoted and an unquoted 1. Keys
    // that are not scalars are passed over.
    if (entry.key.is_scalar() && entry.key.text == key) return &entry.value;
  }
  return nullptr;
}

std::optional<Integer> integer_value(const Node& node) {
  if (!node.is_scalar() || node.type != Type::Integer) return std::nullopt;
  std::string_view text = node.text;
  Integer value;
  int base = 10;
  if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    value.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value.magnitude, base);
  // from_chars takes no sign for an unsigned target, so a second one fails here, as do empty text,
  // trailing characters and values past 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // |i64 minimum|
  // Negative values must fit a signed 64-bit integer and positive ones an unsigned one:
  // -9223372036854775808 is accepted, one less is not, while 18446744073709551615 still is.
  if (value.negative && value.magnitude > kMinMagnitude) return std::nullopt;
  if (value.magnitude == 0) value.negative = false;  // "-0" is zero
  return value;
}

std::optional<double> float_value(const Node& node) {
  if (!node.is_scalar()) return std::nullopt;
  if (node.type == Type::Integer) {
    if (auto value = integer_value(node)) {
      double magnitude = static_cast<double>(value->magnitude);
      return value->negative ? -magnitude : magnitude;
    }
  }
  // An integer too large for integer_value gets here as well and is read as a double:
  // 18446744073709551616 gives about 1.8e19.
  if (node.type != Type::Float && node.type != Type::Integer) return std::nullopt;
  std::string_view text = node.text;
  bool negative = text.starts_with('-');
  std::string_view rest = (negative || text.starts_with('+')) ? text.substr(1) : text;
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (rest == ".nan" || rest == ".NaN" || rest == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // strtod, unlike from_chars, gives infinity for too large and zero for too small.
  std::string digits(rest);
  char* end = nullptr;
  double value = std::strtod(digits.c_str(), &end);
  // strtod stops quietly at the first character it cannot use, so only text read to its end
  // counts.
  if (end != digits.c_str() + digits.size()) return std::nullopt;
  // The sign was taken off above to compare the special names, so it is put back here; "-0.0"
  // keeps its negative zero, unlike the integer "-0".
  return negative ? -value : value;
}

}  // namespace kestov::tree
