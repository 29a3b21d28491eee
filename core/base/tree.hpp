#pragma once
// A document tree shared by the YAML and JSON readers and writers. It keeps what strict record
// readers need and generic trees lose: each scalar's exact text and how it was written, local
// tags, mapping entries in document order with duplicate keys kept, and positions for messages.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestov::tree {

enum class Kind { Scalar, Sequence, Mapping };

// Where a node was read from; it decides how lenient the record readers are.
enum class Origin { Yaml, Json };

// How a YAML scalar was written. JSON scalars and built nodes are `Plain`.
enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// The resolved type of a scalar: JSON's literal types, or the YAML 1.2 core schema applied to
// a plain scalar (every quoted, literal or folded scalar is a String).
enum class Type { Null, Bool, Integer, Float, String };

// 1-based line and column (the column counts characters); 0 when the node was built, not read.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// An integer scalar's value: the magnitude and its sign, so both ends of i64 and u64 fit.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

struct Entry;

struct Node {
  Kind kind = Kind::Scalar;
  Origin origin = Origin::Yaml;
  // Scalars: the text exactly as read ("0x1F" stays "0x1F"; a JSON string its decoded value).
  std::string text;
  Style style = Style::Plain;
  Type type = Type::Null;
  // The YAML tag as libyaml resolved it ("!name", "tag:yaml.org,2002:str"); empty when none.
  std::string tag;
  Position position;
  std::vector<Node> items;     // Sequence
  std::vector<Entry> entries;  // Mapping, in document order, duplicates kept

  bool is_scalar() const { return kind == Kind::Scalar; }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_mapping() const { return kind == Kind::Mapping; }
  bool is_null() const { return kind == Kind::Scalar && type == Type::Null; }
  // A YAML tag of the node's own: "!name" (not the non-specific "!" and not a "!!" core tag).
  bool has_local_tag() const;
  // YAML's empty value: nothing written at all (a plain, untagged, empty scalar).
  bool is_empty_value() const;

  // Builders for writers. Texts are taken as they are; the writers decide quoting.
  static Node string(std::string text);
  static Node boolean(bool value);
  static Node integer(std::uint64_t value);
  static Node integer(std::int64_t value);
  static Node null();
  static Node sequence();
  static Node mapping();
  // Appends to a mapping (`add`) or a sequence (`push`); returns the added value.
  Node& add(std::string key, Node value);
  Node& push(Node value);

  // The first entry whose key is the scalar `key`, or null.
  const Node* find(std::string_view key) const;
};

struct Entry {
  Node key;
  Node value;
};

// The value of an Integer scalar; nullopt when it is no integer or does not fit 64 bits.
std::optional<Integer> integer_value(const Node& node);
// The value of a Float or Integer scalar (".inf", ".nan" and friends included).
std::optional<double> float_value(const Node& node);

// The YAML 1.2 core-schema type of a plain scalar's text ("" and "~" are Null).
Type resolve_plain(std::string_view text);

}  // namespace kestov::tree
