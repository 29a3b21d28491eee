#pragma once
// Postman collections (format 2.0 and 2.1, JSON): requests with their folders, headers,
// bodies, auth, inherited scripts, first saved response and the collection variables. What the
// request model cannot hold is left out with a warning.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "model/collection.hpp"

namespace kestov::tree { struct Node; }

namespace kestov::postman {

// Parses `text` as JSON first; its fault is the parse error.
[[nodiscard]] Result<model::Collection> import(std::string_view text);
// A document already parsed. Fails only without an `item` array:
// "not a Postman v2.x collection (no `item`)". Folders nest as deep as the parsed tree does
// (the readers cap that depth).
[[nodiscard]] Result<model::Collection> import(const tree::Node& document);

// `url` with each path segment ":key" (before the first "?") replaced by `value`.
std::string fill_path(std::string_view url, std::string_view key, std::string_view value);

// Form-urlencoded bytes: letters, digits and "*-._{}" stay, a space is "+", the rest %XX.
std::string encode(std::string_view text);

}  // namespace kestov::postman
