#pragma once
// Which files of a collection take part in live collaboration, whether a content may be shared,
// and the small file operations the server and the sync client share. Synchronous; only a
// `Targets` keeps state, the folders it has opened.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestov::live {

// A shared path is at most this long and has at most this many components: deep enough for
// real collections, short enough that every file system takes it below a data folder.
inline constexpr std::size_t kMaxPathBytes = 300;
inline constexpr std::size_t kMaxPathComponents = 10;
// Larger contents are refused: every member holds each shared file in memory and on disk.
inline constexpr std::size_t kMaxContentBytes = 1'000'000;

// Whether the collection-relative path names a request, proto file, folder settings, flow or
// environment that members share.
bool shareable(std::string_view path);

// Whether `content` may be stored as `path`: shareable, not too large, reads as its kind, and
// for an environment no secret with a value. Refusals are messages "{path}: {reason}".
[[nodiscard]] Result<void> check(std::string_view path, std::string_view content);

// `root` joined with the components of the shareable `path`; no component may be a symbolic
// link ("{path}: is a link, left alone"); components that do not exist yet pass.
[[nodiscard]] Result<std::filesystem::path> target(const std::filesystem::path& root,
                                                   std::string_view path);
// The same rules for many paths below one root, each folder on their way opened once: the
// file's own lstat, with every component looked at from its folder's descriptor rather than
// from the root again. Not for more than one thread at a time.
class Targets {
 public:
  explicit Targets(const std::filesystem::path& root);
  ~Targets();
  Targets(const Targets&) = delete;
  Targets& operator=(const Targets&) = delete;

  // `status` receives the lstat of `root` joined with `path`, its `st_mode` 0 when the file
  // (or a folder on the way) does not exist; the refusals are those of `target`.
  [[nodiscard]] Result<void> stat(std::string_view path, struct ::stat& status);

 private:
  struct Folder {
    int fd = -1;  // none when the folder does not exist (or is no folder)
    bool link = false;  // it, or a folder above it, is a symbolic link
  };
  const Folder& folder(std::string_view name);

  std::filesystem::path root_path_;
  bool root_opened_ = false;
  int root_ = -1;
  std::map<std::string, Folder, std::less<>> folders_;
};

// Replaces `path` whole: missing folders are made, then a temporary file with a random name is
// created beside it (never following a link, never reusing a name), written, flushed and moved
// into place. A reader sees the old or the new content, never a part; nothing is left behind.
[[nodiscard]] Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files that writes killed halfway left in `root` and the folders below
// it where shared files live (not in folders whose names begin with ".", nor in "target" or
// "node_modules"; links are never followed). Only names of our own temporary files go, and
// only those no writer holds (fs::remove_abandoned_temp): a write under way, in this process or
// any other, keeps its file however long it takes. Returns how many were removed; a folder that
// cannot be read is skipped.
std::size_t remove_leftover_temps(const std::filesystem::path& root);

// 64 lower-case hex characters from 32 random bytes ("no randomness: ..." on failure).
[[nodiscard]] Result<std::string> random_hex();

// Lower-case hex SHA-256.
std::string digest(std::string_view bytes);

}  // namespace kestov::live
