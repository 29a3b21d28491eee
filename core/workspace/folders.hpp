#pragma once
// Folder settings: the `_folder.yaml` a folder may hold (description, auth, headers, scripts),
// and their application to a request from the root down to the request's own folder.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/tree.hpp"
#include "model/request.hpp"

namespace kestov::folders {

inline constexpr std::string_view kFileName = "_folder.yaml";

// The content of one `_folder.yaml`. Written in field order; empty description and headers
// and absent auth and scripts are left out (a present but empty script is written).
struct Folder {
  std::string description;
  std::optional<model::Auth> auth;
  std::vector<model::Header> headers;
  std::optional<std::string> pre_request;
  std::optional<std::string> tests;

  // All five values empty or absent: such settings are kept as no file at all.
  bool empty() const;
  friend bool operator==(const Folder&, const Folder&) = default;
};

// The record forms. Readers skip unknown keys, refuse duplicates, and name the record
// "struct Folder" when the document is no mapping.
[[nodiscard]] Result<Folder> from_tree(const tree::Node& node);
tree::Node to_tree(const Folder& folder);
[[nodiscard]] Result<Folder> from_yaml(std::string_view text);
[[nodiscard]] Result<std::string> to_yaml(const Folder& folder);
[[nodiscard]] Result<Folder> from_json(std::string_view text);
// Compact JSON with the same keys, order and omissions as the YAML form.
std::string to_json(const Folder& folder);

// `root/<folder>/_folder.yaml` after the collection path check ("" names the root).
[[nodiscard]] Result<std::filesystem::path> file(const std::filesystem::path& root,
                                                 std::string_view folder);

// The folder's settings; a missing file gives empty settings. A link that leads out of the
// collection is refused like a path that does.
[[nodiscard]] Result<Folder> load(const std::filesystem::path& root, std::string_view folder);

// A copy of `request` with the settings of the root and of every folder on `request_path`
// (its "/"-separated collection-relative path) applied: the nearest auth when the request has
// none, missing headers appended deepest folder first, scripts joined root first. Any broken
// settings file on the way fails the whole call.
[[nodiscard]] Result<model::Request> apply(const std::filesystem::path& root,
                                           std::string_view request_path,
                                           const model::Request& request);

// apply for the many requests of one pass over a collection (a run's plan): each folder's
// settings are read once, and every path is checked below one fs::Under.
class Applier {
 public:
  explicit Applier(std::filesystem::path root) : root_(std::move(root)) {}
  [[nodiscard]] Result<model::Request> apply(std::string_view request_path,
                                             const model::Request& request);
  fs::Under& under() { return root_; }

 private:
  fs::Under root_;
  std::map<std::string, Result<Folder>, std::less<>> loaded_;
};

// The `_folder.yaml` files that matter: the root's and those of folders that hold a request
// file somewhere below them, in byte order of the folder path, root first.
[[nodiscard]] Result<std::vector<std::string>> files(const std::filesystem::path& root);
// The same from the collection's request files as `storage::files` lists them.
std::vector<std::string> files(const std::filesystem::path& root,
                               const std::vector<std::string>& requests);

// Writes the folder's settings atomically, or removes its `_folder.yaml` when they are empty
// (a file already missing is fine). The folder must exist.
[[nodiscard]] Result<void> save(const std::filesystem::path& root, std::string_view folder,
                                const Folder& settings);
// Like save, but a script that is present counts even when empty: only settings with no
// description, auth, headers or scripts at all remove the file. The desktop's settings editor
// saves this way, so a script box the user emptied stays in the file as an empty script.
[[nodiscard]] Result<void> save_present(const std::filesystem::path& root,
                                        std::string_view folder, const Folder& settings);

}  // namespace kestov::folders
