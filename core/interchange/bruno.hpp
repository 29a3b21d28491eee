#pragma once
// Bruno collections: a folder tree of `.bru` files, one request each, in Bruno's block
// language, read by a small reader of our own. Folder and collection settings files,
// environments and dependencies in the tree are not imported.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "model/collection.hpp"

namespace kestov::importers {

// Folders deeper than this below the top are not entered.
inline constexpr std::size_t kMaxBrunoDepth = 20;
// Request files one import reads at most; a folder with more (a home folder named by mistake)
// fails with a clear error instead of walking on.
inline constexpr std::size_t kMaxBrunoFiles = 10'000;

struct Pair {
  std::string key;
  std::string value;
  bool enabled = true;
  friend bool operator==(const Pair&, const Pair&) = default;
};

// A request read from one file, with the ordering number of its `meta` block (UINT32_MAX when
// it has none).
struct BruRequest {
  model::Request request;
  std::uint32_t order = UINT32_MAX;
};

// Walks the tree below `folder` depth first. Fails when a folder or file cannot be read, a
// file is not UTF-8, or nothing in the tree is a request.
[[nodiscard]] Result<model::Collection> bruno(const std::filesystem::path& folder);

// The request of one file's text; nothing when the file has no verb block. Warnings about what
// was left out go to `warnings`.
std::optional<BruRequest> bru_request(std::string_view text, std::vector<std::string>& warnings);

// The "key: value" lines of a block body; a leading "~" marks an entry disabled.
std::vector<Pair> pairs(std::string_view body);

// The blocks of a file in order, as (name, body); of blocks with one name only the first.
std::vector<std::pair<std::string, std::string>> blocks(std::string_view text);

}  // namespace kestov::importers
