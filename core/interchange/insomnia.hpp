#pragma once
// Insomnia exports: version 4 (JSON or YAML, every resource in one flat list linked by parent
// ids) and version 5 (YAML, a tree of folders). Nothing here fails: unusable members read as
// empty, unsupported auth and request kinds become warnings.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/collection.hpp"

namespace kestov::tree { struct Node; }

namespace kestov::importers {

// Folders nest at most this deep in an import; deeper contents are left out (version 5) or
// keep their innermost folders (version 4), so a hostile tree cannot make paths without end.
inline constexpr std::size_t kMaxFolderDepth = 20;

// A version 4 export: the workspace's name, requests under their request groups, and the
// string members of every environment as collection variables.
model::Collection insomnia4(const tree::Node& document);

// One request item of either version.
model::Request insomnia_request(const tree::Node& item, std::vector<std::string>& warnings);

// "{{ _.name }}" and "{{ name }}" become "{{name}}"; other template syntax passes unchanged.
std::string plain_variables(std::string_view text);

}  // namespace kestov::importers

namespace kestov::insomnia5 {

// Appends the requests of `items` (a version 5 `collection` list) below `folder`.
void walk(std::span<const tree::Node> items, const std::string& folder, std::size_t depth,
          model::Collection& collection);

}  // namespace kestov::insomnia5
