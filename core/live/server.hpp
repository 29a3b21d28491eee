#pragma once
// The collaboration server's data folder (members.json, index.json, files/, history/): its two
// JSON files, the member list the `kestov server` commands change, and the repair of what a
// killed server left. The running hub over it is live/server_hub.hpp; the network side is
// live/serve.hpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "live/messages.hpp"

namespace kestov::live::server {

inline constexpr std::uint64_t kNoQuota = std::numeric_limits<std::uint64_t>::max();
// A workspace holds at most this many files, comments and kept versions: each join sends every
// file, and the index is rewritten whole after every change.
inline constexpr std::size_t kMaxFiles = 5000;
inline constexpr std::size_t kMaxComments = 2000;
inline constexpr std::size_t kMaxVersions = 2000;
inline constexpr std::size_t kMaxCommentChars = 2000;
// A member's name: 1 to this many characters.
inline constexpr std::size_t kMaxNameChars = 40;
// The longest path a member may report as open: each presence list carries every member's,
// to every member.
inline constexpr std::size_t kMaxOpenBytes = 4096;
// A history answer lists at most this many versions, newest first.
inline constexpr std::size_t kHistoryAnswer = 100;
// Room a client's queue keeps beyond its join burst. A member whose queue fills (it reads too
// slowly, or not at all) is dropped instead of slowing the others or growing memory; the
// byte budget matters because one message may carry a 1 MB file.
inline constexpr std::size_t kQueueMessages = 1000;
inline constexpr std::size_t kQueueBytes = 64u << 20;

struct Member {
  std::string name;
  Role role = Role::Viewer;
  std::string token;  // the SHA-256 digest of the token, never the token
  friend bool operator==(const Member&, const Member&) = default;
};

struct Index {
  std::string workspace;  // "" until one is made
  std::uint64_t next = 0;  // the last number handed out to a revision or a comment
  std::map<std::string, std::uint64_t> files;  // path -> revision, in byte order
  std::vector<Comment> comments;  // oldest first
  std::vector<Version> history;   // oldest first
  friend bool operator==(const Index&, const Index&) = default;
};

// The files of a data folder.
std::filesystem::path members_file(const std::filesystem::path& folder);
std::filesystem::path index_file(const std::filesystem::path& folder);

// The members in file order; a missing members.json is an empty list.
[[nodiscard]] Result<std::vector<Member>> members(const std::filesystem::path& folder);
// Adds a member and returns their token, which is never stored and never shown again. The
// list is read, changed and written under a lock on the data folder, so commands run at once
// never lose each other's members.
[[nodiscard]] Result<std::string> add_member(const std::filesystem::path& folder,
                                             std::string_view name, Role role);
[[nodiscard]] Result<void> remove_member(const std::filesystem::path& folder,
                                         std::string_view name);
// The history copy of revision `rev` of `path`: history/{rev}-{last component cut to 60}.
std::filesystem::path kept(const std::filesystem::path& folder, std::uint64_t rev,
                           std::string_view path);
// The pretty JSON of the value, written atomically, flushed, readable by the owner only.
[[nodiscard]] Result<void> write_json(const std::filesystem::path& file, const Index& index);
[[nodiscard]] Result<void> write_json(const std::filesystem::path& file,
                                      const std::vector<Member>& members);
// The SHA-256 (32 bytes) of each current file's content, by path: what the journal vouches
// for, so that a copy of a file is put in its place only when it holds that very content.
using Digests = std::map<std::string, std::string>;

// Brings a data folder back in line with its index after a server was killed at any point of a
// change, and makes it private. A history copy the index does not list is what a killed change
// kept of its file before it replaced it: when it holds the current revision of that file and
// the file itself is not the content `digests` names, the copy is put back in its place if it
// is that content (after a power cut either may be cut short or empty); then the copy goes.
// A copy nothing vouches for never replaces a file. A current file that still is not the
// content `digests` names is set aside beside itself (NAME.unrecorded-REV), never served
// under a revision that names other content. A file below `files` that the index does not
// list is the host's and stays (it is never served); temporary files no writer holds go.
// `digests` gains the digest of every current file it lacks, read from disk. Every folder
// becomes 0700 and every file 0600. Runs under the member lock.
[[nodiscard]] Result<void> recover(const std::filesystem::path& folder, const Index& index,
                                   Digests& digests);
std::string pretty(const Index& index);
std::string pretty(const std::vector<Member>& members);
// index.json's pretty text, made again after every change: the text of each file entry,
// comment and version is kept from one change to the next, so a change costs copying the
// index's text, not writing it. The same text as `pretty`.
class PrettyIndex {
 public:
  // Without `keep`, nothing is kept and every text is written afresh.
  explicit PrettyIndex(bool keep = true) : keep_(keep) {}
  const std::string& text(const Index& index);

 private:
  bool keep_;
  std::unordered_map<std::string, std::pair<std::uint64_t, std::string>> files_;
  std::unordered_map<std::uint64_t, std::string> comments_;
  std::unordered_map<std::uint64_t, std::string> versions_;
  std::string out_;
};
// index.json's text to an Index; errors are the reader's message (no path).
[[nodiscard]] Result<Index> read_index(std::string_view text);
[[nodiscard]] Result<std::vector<Member>> read_members(std::string_view text);

}  // namespace kestov::live::server
