#pragma once
// What the sync passes learn from the folder's files, kept between passes, so a file that has
// not changed since a pass read it is neither read nor parsed again. Runs on the sync's task.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kestov::live::client {

// File times are coarse: a file rewritten within the same tick as the pass that read it keeps
// its size and times. A file changed this recently before a pass is read again by the next.
inline constexpr std::chrono::milliseconds kRecentChange{2000};

// The local content of a path: none when the file does not exist.
[[nodiscard]] Result<std::optional<std::string>> read_local(const std::filesystem::path& file);

// A local file as a pass sees it; valid until the next `Scan::read`.
struct Local {
  const std::string* hash = nullptr;  // digest of the content, as the scan remembers it
  std::optional<std::string> bytes;   // only when the pass may use more than the digest
};

// The local files a pass sees, in byte order of their paths; valid until the next `Scan::read`.
class Locals {
 public:
  using Entry = std::pair<const std::string*, Local>;  // the path, and what the pass sees of it
  const Local* find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != nullptr; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }

 private:
  friend class Scan;
  std::vector<Entry> entries_;
};

// Whether a pass needs no more than the digest of the file at `path` that reads `hash`.
using Settled = std::function<bool(const std::string& path, const std::string& hash)>;

class Scan {
 public:
  // The pass's local view: every file of a kind the team shares, found by the collection's own
  // listings or named in `known` (the paths the sync has heard of, which those listings may
  // not cover: a .proto no request uses, a folder's settings with no request beside them),
  // with what a pass needs of it. `known` is in byte order.
  [[nodiscard]] Result<Locals> read(const std::filesystem::path& root, const Settled& settled,
                                    const std::vector<std::string_view>& known = {});
  // Tests shorten it, so a file they just wrote is remembered.
  void recent_change(std::chrono::milliseconds window) { recent_ = window; }
  // Files read by the passes so far.
  std::size_t reads() const { return reads_; }

 private:
  // What tells a file's versions apart without reading it.
  struct Stamp {
    std::uint64_t device = 0, inode = 0, size = 0, mode = 0;
    std::int64_t modified = 0, changed = 0;  // nanoseconds since the epoch
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  struct Seen {
    Stamp stamp;
    bool trusted = false;  // older than the recent-change window when read
    std::uint64_t generation = 0;
    std::string hash;
    std::optional<std::string> proto;  // the .proto file a request names
  };
  struct Compiled {
    std::vector<std::pair<std::string, Stamp>> inputs;
    std::vector<std::string> names;
    bool trusted = false;
    std::uint64_t generation = 0;
  };

  // What a pass sees of the file at `path`, whose lstat is `status`, added to `local`; none
  // when there is no file.
  Result<const Seen*> look(const std::filesystem::path& root, const std::string& path,
                           const struct ::stat& status, bool request, const Settled& settled,
                           std::vector<Locals::Entry>& local);
  std::vector<std::string> proto_files(const std::filesystem::path& root,
                                       const std::string& proto);
  static Stamp stamp_of(const struct ::stat& status);
  bool trusted(const Stamp& stamp) const;

  // By path. Its keys are the paths a pass's Locals point to, so an entry stays where it is
  // while the pass that saw it is current.
  std::unordered_map<std::string, Seen> seen_;
  std::map<std::string, Compiled> compiled_;  // by the .proto file requests name
  std::uint64_t generation_ = 0;              // of the pass now reading
  std::int64_t settled_before_ = 0;           // this pass: files changed before are trusted
  std::chrono::milliseconds recent_ = kRecentChange;
  std::size_t reads_ = 0;
};

}  // namespace kestov::live::client
