#pragma once
// The documentation of a collection folder: a catalog of its requests grouped by top-level
// folder, `API.md` and the one-page site `api-docs.html`. Every request is redacted before
// any of it is shown, and a file in the way that Kestov did not write is never replaced.
// Each text is escaped for the place it lands in: Markdown text and table cells, Markdown
// code spans and fences, HTML text and attributes. The page runs no script and loads nothing.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/request.hpp"
#include "workspace/storage.hpp"

namespace kestov::docs {

// A saved example's body is cut to this many characters on the page.
inline constexpr std::size_t kExampleChars = 20000;

struct Listed {
  std::string path;
  std::string name;
  std::string method;
  std::string url;  // redacted
};

struct Api {
  std::string folder;  // top-level folder, "" for requests in the collection folder itself
  std::string description;
  std::vector<Listed> requests;
};

// A folder's requests as the listing gives them, each file read once and redacted once: the
// pages below take it, so writing both reads and redacts every request file once instead of
// once per page and step. The pages show a listing as it is, so it must come from read.
using Listing = std::vector<std::pair<storage::Entry, model::Request>>;
[[nodiscard]] Result<Listing> read(const std::filesystem::path& folder);

[[nodiscard]] Result<std::vector<Api>> catalog(const std::filesystem::path& folder);
[[nodiscard]] Result<std::vector<Api>> catalog(const std::filesystem::path& folder,
                                               const Listing& listing);

// Markdown text or a table cell: line breaks as spaces, & < | escaped, backticks as apostrophes.
std::string plain(std::string_view text);
// The inside of a code span, where entities would show literally: line breaks as spaces,
// backticks as apostrophes, nothing else changed.
std::string code(std::string_view text);
// A fenced block whose fence is longer than any run of backticks in the text.
std::string fenced(std::string_view text, std::string_view language);
std::string markdown(const Listing& listing, std::string_view title);
[[nodiscard]] Result<std::string> markdown(const std::filesystem::path& folder, std::string_view title);
[[nodiscard]] Result<std::filesystem::path> write(const std::filesystem::path& folder);
[[nodiscard]] Result<std::filesystem::path> write(const std::filesystem::path& folder,
                                                  const Listing& listing);

// HTML text and attribute values: & < > and the double quote escaped.
std::string html(std::string_view text);
std::string block(std::string_view label, const std::vector<model::Header>& entries);
[[nodiscard]] Result<std::string> site(const std::filesystem::path& folder, std::string_view title);
[[nodiscard]] Result<std::string> site(const std::filesystem::path& folder, const Listing& listing,
                                       std::string_view title);
[[nodiscard]] Result<std::filesystem::path> write_site(const std::filesystem::path& folder);
[[nodiscard]] Result<std::filesystem::path> write_site(const std::filesystem::path& folder,
                                                       const Listing& listing);

// Both pages of one listing, as `write` and then `write_site` would write them (the same
// files, the same first failure, `api-docs.html` untouched when `API.md` fails), the two texts
// made side by side.
struct Pages {
  std::filesystem::path markdown;
  std::filesystem::path site;
};
[[nodiscard]] Result<Pages> write_pages(const std::filesystem::path& folder, const Listing& listing);

}  // namespace kestov::docs
