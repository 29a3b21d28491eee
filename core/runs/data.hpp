#pragma once
// Data files that drive a collection run: one iteration per row, from a CSV file with a
// header row or a JSON array of objects.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kestov::data {

// Column name to value, in byte order of the names. A CSV row holds only strings; a JSON row
// holds its members' values as written.
using Row = std::map<std::string, nlohmann::json>;

// A run over more rows than this is almost surely the wrong file, and every row's results stay
// in the report, so the cap keeps a mistaken run from growing without bound.
inline constexpr std::size_t kMaxRows = 10000;

// A data file above this size is refused before it is read: 10000 rows of a few kilobytes each
// stay well below it.
inline constexpr std::uint64_t kMaxFileBytes = 64 * 1024 * 1024;

// The rows of the file at `path` (relative to the working directory when relative). A name
// ending in ".json" (ASCII case ignored) is JSON, every other name CSV.
[[nodiscard]] Result<std::vector<Row>> load(const std::filesystem::path& path);

// The rows of a data file's text; every failure is of the parse kind and starts "data file: ".
// Reading stops at the first row past kMaxRows, so a huge file costs no more than the cap.
[[nodiscard]] Result<std::vector<Row>> parse(std::string_view text, bool json);

}  // namespace kestov::data
