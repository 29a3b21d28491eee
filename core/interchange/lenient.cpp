/*
 * Null-tolerant readers over a parsed tree. The readers that take a pointer accept the nullptr
 * `member` gives for a missing key, so lookups nest without checks and a break in the chain ends
 * as an empty result.
 */
#include "interchange/lenient.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace kestov::lenient {

const tree::Node* member(const tree::Node* node, std::string_view key) {
  if (node == nullptr || !node->is_mapping()) return nullptr;
  const tree::Node* found = nullptr;
  for (const tree::Entry& entry : node->entries) {
    // No early exit: the scan goes on so that a later duplicate overwrites `found`.
    if (entry.key.is_scalar() && entry.key.text == key) found = &entry.value;
  }
  return found;
}

bool is_string(const tree::Node* node) {
  return node != nullptr && node->is_scalar() && node->type == tree::Type::String;
}

bool is_array(const tree::Node* node) { return node != nullptr && node->is_sequence(); }

bool is_object(const tree::Node* node) { return node != nullptr && node->is_mapping(); }

bool is_true(const tree::Node* node) {
  return node != nullptr && node->is_scalar() && node->type == tree::Type::Bool &&
         (node->text == "true" || node->text == "True" || node->text == "TRUE");
}

bool is_false(const tree::Node* node) {
  // Any other Bool text counts as false, so the two tests split the booleans.
  return node != nullptr && node->is_scalar() && node->type == tree::Type::Bool && !is_true(node);
}

bool is_present(const tree::Node* node) { return node != nullptr && !node->is_null(); }

std::string text(const tree::Node* node) { return is_string(node) ? node->text : std::string(); }

std::span<const tree::Node> items(const tree::Node* node) {
  if (!is_array(node)) return {};
  // A view into the node: the tree must outlive it.
  return node->items;
}

std::string compact(const tree::Node& node) { return json::dump(json::to_value(node)); }

}  // namespace kestov::lenient
