#pragma once
// Whole-file writes that never leave a half-written file, reading whole files, and resolving a
// path under a root without letting a link lead out of it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/error.hpp"

namespace kestov::fs {

// Replaces (or creates) `path` with exactly `bytes`: a temporary file in the same folder is
// written and flushed to disk, then renamed over `path`. On any failure the temporary file is
// removed and `path` keeps its old content. A new file gets 0666 under the umask; a replaced
// regular file keeps its permission bits. A link at `path` is replaced, never followed (resolve
// first when the target is meant). The folder must exist.
[[nodiscard]] Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Like write_atomic, but the file is readable and writable by its owner only (0600) from the
// moment its temporary file exists, whatever the umask or the replaced file's bits: for files
// that hold what a session collected, such as cookies.
[[nodiscard]] Result<void> write_private(const std::filesystem::path& path,
                                         std::string_view bytes);

// Like write_private, but without flushing the file and its folder: for a writer that flushes
// the whole file system once for a batch of writes (flush_file_system) before it tells anyone.
// A process killed after it returned still leaves the new content in place.
[[nodiscard]] Result<void> write_private_unflushed(const std::filesystem::path& path,
                                                   std::string_view bytes);

// New files made ahead of need, a batch at a time, unnamed (O_TMPFILE) until a write names
// one: for a writer that replaces files of one file system again and again. On ext4 without a
// journal, the first file made after a pause searches the free inodes past every one deleted
// in the last minutes, which took a millisecond and more on a busy folder, while files made
// right after it cost microseconds; a batch pays that search once. Unnamed files leave
// nothing behind when the process ends. Not thread-safe: one writer at a time.
class Reserve {
 public:
  // Files in the file system of `folder`, `batch` at a time.
  explicit Reserve(std::filesystem::path folder, std::size_t batch = 64);
  Reserve(const Reserve&) = delete;
  Reserve& operator=(const Reserve&) = delete;
  ~Reserve();
  // An empty file open for writing, owner only, or -1 when none can be made (a file system
  // without unnamed files): the caller makes its own. The caller closes it.
  int take();

 private:
  std::filesystem::path folder_;
  std::size_t batch_;
  std::vector<int> files_;
  bool unsupported_ = false;
};

// write_private_unflushed with its temporary file from `reserve`, whose file system must be
// that of `path` (otherwise, or when the reserve has none, the file is made as usual).
[[nodiscard]] Result<void> write_private_unflushed(const std::filesystem::path& path,
                                                   std::string_view bytes, Reserve& reserve);

// Whether `name` is the name of a temporary file the writes above make (".kestov-", the
// writer's process id in decimal and "-", 16 lower-case hex digits, ".tmp"; names made before
// they carried the process id have the hex digits alone). A process killed between creating
// and moving one leaves it.
bool is_temp_name(std::string_view name);

// Removes the temporary file `path` when its writer has surely ended. Every write above holds a
// lock (flock) on its temporary file from the moment the file has its name until it is moved
// into place or removed, and the lock ends with the writer's process however it ends; so a
// file nobody holds is a killed write's leftover, and one held stays, whichever process holds
// it (another PID namespace's, whose process id means nothing here, included). True when it
// was removed.
bool remove_abandoned_temp(const std::filesystem::path& path);

// An exclusive lock (flock) on a file or folder, held until the Lock is destroyed; it ends with
// its process however that ends, so a killed holder never leaves it behind. For a folder that one
// process at a time may write (a data folder, a synced folder).
class Lock {
 public:
  enum class Wait { No, Yes };
  // With Wait::No a lock someone else holds (another process, or another Lock of this one) is
  // the Io error EWOULDBLOCK at once, which `busy` tells apart.
  [[nodiscard]] static Result<Lock> take(const std::filesystem::path& path, Wait wait);
  static bool busy(const Error& error);
  Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

 private:
  explicit Lock(int fd) : fd_(fd) {}
  int fd_;
};

// Renames `from` to `to` (both in one file system), never replacing: when `to` exists the
// result is the Io error "File exists" (EEXIST) and both stay as they were.
[[nodiscard]] Result<void> rename_new(const std::filesystem::path& from,
                                      const std::filesystem::path& to);

// Like write_atomic, but never replaces anything: when `path` exists (as anything, a dangling
// link included) the result is the Io error "File exists" (EEXIST) and nothing is written.
// Safe against concurrent creators: exactly one of them gets the name.
[[nodiscard]] Result<void> create_new(const std::filesystem::path& path, std::string_view bytes);

// Like create_new (whole or not at all, never replacing), but without flushing the file and its
// folder to disk: a batch of many new files then ends with one flush_file_system instead of
// two flushes per file. Until that flush, a power cut may lose or empty the new files.
[[nodiscard]] Result<void> create_new_unflushed(const std::filesystem::path& path,
                                                std::string_view bytes);
// Flushes everything written to the file system that holds the folder `folder`: one flush for
// a whole batch (fsync costs a device flush per file even when batched), at the price of
// also waiting for other writers' data on that file system.
[[nodiscard]] Result<void> flush_file_system(const std::filesystem::path& folder);

// Whether an error from create_new means the name was taken.
bool already_exists(const Error& error);

// A file a collection brings (a request, folder settings, an environment) is refused above this
// size: the largest real ones hold a few saved examples and stay far below it, and a link to
// something endless such as /dev/zero must not be read until memory runs out.
inline constexpr std::uint64_t kMaxFileBytes = 32 * 1024 * 1024;

// The whole content of a file. It is opened without blocking (a FIFO or a device never stalls
// the caller) and must then be a regular file of at most `max_bytes` bytes, links followed.
// Failures are Io: the OS error, or "{path}: not a regular file" and
// "{path}: larger than 32 MB" (the cap, in bytes when it is no whole number of MiB).
[[nodiscard]] Result<std::string> read_bytes(const std::filesystem::path& path,
                                             std::uint64_t max_bytes = kMaxFileBytes);
// How read_bytes words its own two refusals, for a caller whose users know other words.
struct Refusals {
  std::string (*not_regular)(const std::filesystem::path& path);
  std::string (*too_large)(const std::filesystem::path& path, std::uint64_t max_bytes);
};
[[nodiscard]] Result<std::string> read_bytes(const std::filesystem::path& path,
                                             std::uint64_t max_bytes, const Refusals& refusals);
// read_bytes into `out`, whose room is used again: a caller reading many files one after
// another allocates once. On failure `out` holds nothing meaningful.
[[nodiscard]] Result<void> read_bytes_into(const std::filesystem::path& path,
                                           std::uint64_t max_bytes, std::string& out);
[[nodiscard]] Result<void> read_bytes_into(const std::filesystem::path& path,
                                           std::uint64_t max_bytes, const Refusals& refusals,
                                           std::string& out);
// The whole content, which must be UTF-8; otherwise the Io error
// "stream did not contain valid UTF-8".
[[nodiscard]] Result<std::string> read_text(const std::filesystem::path& path,
                                            std::uint64_t max_bytes = kMaxFileBytes);

// Removes a file; a file that is already missing is fine.
[[nodiscard]] Result<void> remove_file(const std::filesystem::path& path);

// The refusal of a collection-relative path that would lead out of the collection: the parse
// error "path escapes the collection: " and `relative` as given.
Error escapes(std::string_view relative);

// `relative` resolved below `root`: each existing component is examined without following it;
// a link is followed only when its target (fully resolved) stays at or below the canonical
// root. Components that do not exist yet are appended as they are, so the result can name a
// file about to be created. A "..", a leading "." or an absolute `relative`, and a link that
// leads out, give the parse error "path escapes the collection: " and `relative` as given;
// so does a NUL byte anywhere in `relative`.
// A root that does not exist holds no links: the plain join comes back.
[[nodiscard]] Result<std::filesystem::path> resolve_under(const std::filesystem::path& root,
                                                          std::string_view relative);

// A root that many paths are resolved under, as resolve_under resolves them, with its canonical
// form taken once (resolving it again for every file of a walk read each of its components'
// links again) and the leading folders of the last path kept: a path in the same folders
// examines only what follows them. A root that does not exist yet is looked at again by the
// next resolve. For one pass over paths: a folder swapped for a link during the pass is not
// seen.
class Under {
 public:
  explicit Under(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }
  // The root's canonical form, which every resolved path begins with; none before the first
  // resolve, or while the root does not exist (a resolved path is then the plain join).
  const std::optional<std::filesystem::path>& canonical() const { return canonical_; }
  [[nodiscard]] Result<std::filesystem::path> resolve(std::string_view relative);

 private:
  std::filesystem::path root_;
  std::optional<std::filesystem::path> canonical_;
  // The names of the leading components of the last path that were folders and no links.
  std::vector<std::string> checked_;
};

// Whether `path` is `root` or below it, comparing whole components of the two paths as given.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether a name of `path` below `root` begins with "." (".git", "a/.env"). Both are paths as
// canonical or resolve_under gives them: `path` starts with `root`, and neither holds a "." or
// ".." name or a doubled "/".
bool hidden_below(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace kestov::fs
