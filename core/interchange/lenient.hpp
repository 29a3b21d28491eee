#pragma once
// Lenient reading of foreign documents (other tools' exports): a missing member, or one of the
// wrong type, reads as empty instead of failing. Works on trees from either reader; a "string"
// is only a scalar that resolved to a string (a YAML plain 123 is a number, not a string).

#include <span>
#include <string>
#include <string_view>

#include "base/tree.hpp"

namespace kestov::lenient {

// The member `key` of a mapping (of duplicate keys the last, as generic JSON values keep it);
// nullptr when `node` is null, no mapping, or has no such member.
const tree::Node* member(const tree::Node* node, std::string_view key);

bool is_string(const tree::Node* node);
bool is_array(const tree::Node* node);
bool is_object(const tree::Node* node);
// Only the boolean true (false) passes; "true" as a string does not.
bool is_true(const tree::Node* node);
bool is_false(const tree::Node* node);
// Present and not a null.
bool is_present(const tree::Node* node);

// The string's text, or "" for anything that is not a string.
std::string text(const tree::Node* node);
// The elements of an array, or none.
std::span<const tree::Node> items(const tree::Node* node);

// Compact JSON text of any value (objects with their members in byte order).
std::string compact(const tree::Node& node);

}  // namespace kestov::lenient
