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

// Whether a pass needs no more than the digest of the file at `path` that reads `hash`.
using Settled = std::function<bool(const std::string& path, const std::string& hash)>;

class Scan {
 public:
  // The pass's local view: every file of a kind the team shares, found by the collection's own
  // listings or named in `known` (the paths the sync has heard of, which those listings may
  // not cover: a .proto no request uses, a folder's settings with no request beside them),
  // with what a pass needs of it.
  [[nodiscard]] Result<std::map<std::string, Local>> read(
      const std::filesystem::path& root, const Settled& settled,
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

  Result<const Seen*> look(const std::filesystem::path& root, const std::string& path,
                           const std::filesystem::path& place, const struct ::stat& status,
                           bool request, const Settled& settled,
                           std::map<std::string, Local>& local);
  std::vector<std::string> proto_files(const std::filesystem::path& root,
                                       const std::string& proto);
  static Stamp stamp_of(const struct ::stat& status);
  bool trusted(const Stamp& stamp) const;

  std::map<std::string, Seen> seen_;          // by path
  std::map<std::string, Compiled> compiled_;  // by the .proto file requests name
  std::uint64_t generation_ = 0;              // of the pass now reading
  std::int64_t settled_before_ = 0;           // this pass: files changed before are trusted
  std::chrono::milliseconds recent_ = kRecentChange;
  std::size_t reads_ = 0;
};

}  // namespace kestov::live::client
