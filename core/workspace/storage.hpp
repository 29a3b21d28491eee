#pragma once
// Request files of a collection: naming, finding, reading and writing `*.kv.yaml` files.
// Plain synchronous file-system code that keeps no state. Writes go through a temporary file
// and a rename, so a failed write never leaves a half-written request behind, and paths under
// a root never follow a link out of it.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "model/request.hpp"

namespace kestov::model {
struct Collection;
}  // namespace kestov::model

namespace kestov::storage {

// What marks a request file: its name ends with these bytes (case-sensitive).
inline constexpr std::string_view kExtension = ".kv.yaml";

// One listed request.
struct Entry {
  std::string path;    // relative to the listed folder, "/"-separated
  std::string name;    // as stored
  std::string method;  // as stored: not upper-cased, not interpolated
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The file-name form of a request's name: letters, digits (any script) and "_" stay, every
// other character becomes "-"; cut to 60 characters, "-" trimmed from both ends; never empty
// ("request" when nothing is left).
std::string slug(std::string_view name);

// The request's YAML text; a writer failure is a parse error.
[[nodiscard]] Result<std::string> to_yaml(const model::Request& request);

// The request stored in `file`, without folder settings. A read failure is Io; a document that
// is no request is a parse error "<file>: <reader's text>".
[[nodiscard]] Result<model::Request> load_request(const std::filesystem::path& file);

// Whether every name of the collection-relative `relative` is plain: no root, no NUL byte, and
// no name beginning with "." (so neither "..", nor "./a", nor ".git/config", nor "a/.b"). A "."
// between names, a doubled or a trailing "/" are only syntax. Hidden files and folders belong
// to other tools (git, editors), never to the collection: the listing does not enter hidden
// folders, and no command reads or writes anything there. The empty path (the root) is plain.
bool plain(std::string_view relative);
// The refusal of a path that is not plain: the parse error "path escapes the collection: "
// and the path as given.
Error escapes(std::string_view relative);

// `root / relative` when `relative` is plain (see above) and no link on the way leads out of
// the root; otherwise the parse error "path escapes the collection: <relative>".
// Examining a link can also fail with Io (a dangling link: "No such file or directory").
// The empty relative path names the root.
[[nodiscard]] Result<std::filesystem::path> inside(const std::filesystem::path& root,
                                                   std::string_view relative);
// The request at `relative` below `root` (path check, then load_request). Parse errors name
// the joined path, not a resolved one.
[[nodiscard]] Result<model::Request> load_in(const std::filesystem::path& root,
                                             std::string_view relative);
// inside and load_in for the many paths of one pass below the same root.
[[nodiscard]] Result<std::filesystem::path> inside(fs::Under& root, std::string_view relative);
[[nodiscard]] Result<model::Request> load_in(fs::Under& root, std::string_view relative);
// The request in `content`, read from the request file at `relative` below `root`, as `list`
// reads each file: warnings for unknown keys, and none, with a warning naming the file as
// left out, when it is no request.
std::optional<model::Request> listed_request(const std::filesystem::path& root,
                                             std::string_view relative, std::string_view content);

// Writes `request` into a new file in `folder` (created with its parents when missing), named
// by the slug of its name, with "-2", "-3"… when taken. Never replaces a file, and never
// leaves an incomplete one. Returns the full path of the new file.
[[nodiscard]] Result<std::filesystem::path> create_in(const std::filesystem::path& folder,
                                                      const model::Request& request);

// With `relative`: replaces (or creates) that file below `root`, atomically; its folder must
// exist. Without: a new file in `root` as create_in makes it. Returns the normalised
// collection-relative path of the written file ("a//b.kv.yaml" gives "a/b.kv.yaml").
[[nodiscard]] Result<std::string> save_request(const std::filesystem::path& root,
                                               const std::optional<std::string>& relative,
                                               const model::Request& request);

// Gives the request at `relative` below `root` the display name `name` and its file the slug
// of that name, in the same folder: a name whose file name differs only in letter case is
// rewritten in place and renamed; any other gets a new file as create_in names it (numbered
// when taken), and the old file is removed. A rename never replaces another file, and a
// failure to create the new file leaves the old one untouched; when only the removal fails,
// that error comes back and both files remain. Returns the new collection-relative path.
[[nodiscard]] Result<std::string> rename(const std::filesystem::path& root,
                                         std::string_view relative, std::string_view name);

// `path` relative to `root`, "/"-separated, invalid UTF-8 replaced by U+FFFD; "" for the root.
// Callers pass paths at or below the root.
std::string relative(const std::filesystem::path& root, const std::filesystem::path& path);

// The relative paths of all request files below `folder`, in byte order. Folders named
// "target", "node_modules" or starting with "." are not entered; links are neither listed nor
// followed. Any I/O failure fails the whole walk.
[[nodiscard]] Result<std::vector<std::string>> files(const std::filesystem::path& folder);
// A request file as `files_with_status` finds it: its path as `files` gives it, and what the
// lstat of that very file tells its versions apart by, taken relative to the folder the walk
// has open. `mode` is 0 when the path does not name the file exactly (a name that is not
// valid UTF-8 on the way) or the file went away meanwhile: the caller then looks the path up
// itself.
struct Listed {
  std::string path;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::uint32_t mode = 0;
  struct timespec modified {}, changed {};
};
// `files` with each file's lstat. `expected` is about how many files there are, when the
// caller knows (the list is made that large at once); a large folder's lookups are shared out
// among up to `threads` threads.
[[nodiscard]] Result<std::vector<Listed>> files_with_status(const std::filesystem::path& folder,
                                                            std::size_t expected = 0,
                                                            unsigned threads = 1);

// The folder's requests by `seq` (absent sorts last), ties in path order. Files that cannot be
// read or parsed are left out, each with a warning naming it; hidden files (not plain) are left
// out without one.
[[nodiscard]] Result<std::vector<Entry>> list(const std::filesystem::path& folder);

// The same listing with each request as it was read for it, so a caller that needs the
// requests too reads every file once.
[[nodiscard]] Result<std::vector<std::pair<Entry, model::Request>>> load_all(
    const std::filesystem::path& folder);

// Writes every request of an imported collection below `target`, one folder level per slug of
// each folder-path piece, so no piece can lead out; one too large to read back is left out with
// a warning. The first failure ends it (files written before stay). Returns the paths written.
[[nodiscard]] Result<std::vector<std::filesystem::path>> save_collection(
    const model::Collection& collection, const std::filesystem::path& target);

}  // namespace kestov::storage
