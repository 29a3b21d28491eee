#pragma once
// Strict JSON text to the document tree, and the tree or nlohmann values back to JSON text.
//
// The reader is our own small recursive-descent parser: unlike nlohmann's it keeps duplicate
// keys (so record readers can refuse them) and the position of every value. It accepts exactly
// RFC 8259 JSON: one value, white space around it, nothing after it. Messages have the form
// "<what> at line L column C" (1-based, the column counting characters, pointing at the
// offending character), the same form the YAML reader uses, and come back as `Error::parse`.
//
// Writing: free-form values are `nlohmann::json` (object members in ascending byte order),
// records `nlohmann::ordered_json` (field order). `dump` writes compact text and replaces
// invalid UTF-8 with U+FFFD instead of throwing.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/tree.hpp"

namespace kestov::json {

// This many arrays and objects nested inside one another (the outermost counted) are refused
// with "recursion limit exceeded", as other strict JSON readers do: the parser and every reader
// of the tree recurse, so hostile input must not exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

// How a \u escape of a UTF-16 surrogate without its other half reads. No UTF-8 text can hold
// one, so the strict reader refuses it ("lone leading surrogate in hex escape"…); a reader of
// text a browser wrote may take it as U+FFFD instead, as a browser itself turns such a string
// into UTF-8 (JSON.stringify escapes the lone half that a JavaScript string may hold).
enum class LoneSurrogate { Refuse, Replace };

// Nodes have origin Json, style Plain, and type Null/Bool/Integer/Float/String. An integer
// literal that fits neither i64 nor u64 is typed Float (its text kept). Strings are decoded.
[[nodiscard]] Result<tree::Node> parse(std::string_view text,
                                       LoneSurrogate lone = LoneSurrogate::Refuse);

// Free-form conversions of a tree (from either reader). Mappings become objects keyed by each
// key's text; of duplicate keys the last wins. Non-finite floats become null.
nlohmann::json to_value(const tree::Node& node);
// The same, taking the tree's strings instead of copying them: a reply of megabytes is held once.
nlohmann::json to_value(tree::Node&& node);
nlohmann::ordered_json to_ordered(const tree::Node& node);
// A tree of a value (positions are zero, origin Json), e.g. to decode a record from it.
tree::Node from_value(const nlohmann::json& value);
tree::Node from_value(const nlohmann::ordered_json& value);

// nlohmann's reader under the same depth cap as ours, for free-form JSON from outside (bodies,
// saved examples, variables): nlohmann's writer, copies and comparisons recurse, so a value
// nested deeper than kMaxDepth is refused with "recursion limit exceeded at line L column C".
// Other failures are Parse with the reader's own message, without its "[json.exception…] " tag.
[[nodiscard]] Result<nlohmann::json> parse_value(std::string_view text);
[[nodiscard]] Result<nlohmann::ordered_json> parse_ordered(std::string_view text);

// Compact text, never throwing: invalid UTF-8 in strings is replaced.
std::string dump(const nlohmann::json& value);
std::string dump(const nlohmann::ordered_json& value);

}  // namespace kestov::json
