#include "base/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <ranges>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/text.hpp"

namespace kestov::fs {
namespace {
namespace stdfs = std::filesystem;

// Random names collide only by bad luck; a few retries cover that without looping forever
// on a folder that refuses every name.
constexpr int kTempAttempts = 8;
constexpr std::string_view kTempPrefix = ".kestov-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempDigits = 16;  // the hex of 8 random bytes
constexpr std::size_t kPidDigits = 10;   // enough for any process id in decimal

Error os_error(int code) { return Error::io(std::error_code(code, std::system_category())); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  int get() const { return fd_; }
  // Closes now so a failing close (a delayed write error on some file systems) is seen.
  Result<void> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(Error::last_os_error());
    return {};
  }

 private:
  int fd_;
};

// The temporary file, removed unless it was moved into place. From the moment it has its name
// until then, its writer holds a lock on it (`lock`, a second descriptor of the file, so the
// file itself can be closed and its errors seen first): a cleaner takes the files nobody holds
// for leftovers of a killed write, whichever process, PID namespace or machine wrote them.
struct Temp {
  stdfs::path path;
  bool placed = false;
  int lock = -1;
  ~Temp() {
    if (!placed && !path.empty()) ::unlink(path.c_str());
    if (lock >= 0) ::close(lock);
  }
};

// The writer's own descriptor of its temporary file, which holds the lock.
bool keep_lock(Temp& temp, int fd) {
  if (temp.lock >= 0) ::close(temp.lock);
  temp.lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return temp.lock >= 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Holds `fd`, just created under `temp.path`, for the writer. False when a cleaner holds it
// (it found the name before the lock was taken) or has removed it since: the writer then
// takes another name.
bool hold(Temp& temp, int fd) {
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  // A file system without locks holds nothing, and no cleaner can take the file either.
  if (!locked && errno == EWOULDBLOCK) return false;
  struct stat mine {}, named {};
  if (::fstat(fd, &mine) != 0 || ::lstat(temp.path.c_str(), &named) != 0 ||
      !same_file(mine, named)) {
    return false;
  }
  return !locked || keep_lock(temp, fd);
}

stdfs::path folder_of(const stdfs::path& path) {
  stdfs::path folder = path.parent_path();
  return folder.empty() ? stdfs::path(".") : folder;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os_error());
    }
    bytes.remove_prefix(std::size_t(n));
  }
  return {};
}

// Eight random bytes for a temporary file's name, from the kernel: the name needs to be hard to
// guess, not a key, and asking OpenSSL would start its whole random generator (its
// configuration read, its tables built) in a program that may need nothing else of it.
Result<std::string> name_bytes() {
  std::string out(8, '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return crypto::random_bytes(8);  // a kernel without getrandom
    }
    done += std::size_t(n);
  }
  return out;
}

// A fresh temporary name in `folder`: the writer's process id, so that a later start can tell
// a file whose writer is gone, and random digits, so that writes of one process never meet.
Result<stdfs::path> temp_name(const stdfs::path& folder) {
  auto random = name_bytes();
  if (!random) return fail(std::move(random).error());
  return folder / fmt::format("{}{}-{}{}", kTempPrefix, ::getpid(), crypto::hex(*random),
                              kTempSuffix);
}

bool lower_hex(std::string_view digits) {
  return std::all_of(digits.begin(), digits.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// What a temporary name says of its writer: nothing when `name` is not a temporary name, an
// empty writer in a name of the older form.
std::optional<std::optional<pid_t>> parse_temp_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return std::nullopt;
  std::string_view middle = name.substr(kTempPrefix.size());
  middle.remove_suffix(kTempSuffix.size());
  if (middle.size() < kTempDigits || !lower_hex(middle.substr(middle.size() - kTempDigits))) {
    return std::nullopt;
  }
  if (middle.size() == kTempDigits) return std::optional<pid_t>();  // the older form
  const std::string_view pid = middle.substr(0, middle.size() - kTempDigits);
  if (!pid.ends_with('-')) return std::nullopt;
  const std::string_view digits = pid.substr(0, pid.size() - 1);
  if (digits.empty() || digits.size() > kPidDigits || digits.front() == '0') return std::nullopt;
  long long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return std::optional<pid_t>(pid_t(value));
}

// Writes `bytes` to a fresh temporary file beside `path`, flushed to disk and closed.
// `mode` (when not negative) replaces the permission bits the umask would give.
Result<void> write_temp(Temp& temp, const stdfs::path& path, std::string_view bytes, int mode,
                        bool flush = true) {
  const stdfs::path folder = folder_of(path);
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < kTempAttempts; ++attempt) {
    auto name = temp_name(folder);
    if (!name) return fail(std::move(name).error());
    temp.path = std::move(*name);
    // Created with the final bits already, so a private file is never readable by others.
    const mode_t create = mode >= 0 ? mode_t(mode) : 0666;
    fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create);
    if (fd < 0 && errno != EEXIST) {
      const int code = errno;
      temp.path.clear();
      return fail(os_error(code));
    }
    if (fd >= 0 && !hold(temp, fd)) {
      // A cleaner found the name first; it removes what it holds, never a file we hold.
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    temp.path.clear();
    return fail(os_error(EEXIST));
  }
  Fd file(fd);
  if (mode >= 0 && ::fchmod(fd, mode_t(mode)) != 0) return fail(Error::last_os_error());
  if (auto written = write_all(fd, bytes); !written) return written;
  if (flush && ::fsync(fd) != 0) return fail(Error::last_os_error());
  return file.close();
}

// Makes the rename itself durable; a folder that cannot be flushed loses nothing already
// written, so a failure here is not reported.
void sync_folder(const stdfs::path& path) {
  const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Every component a plain name. Empty pieces collapse and a "." inside the path vanishes,
// but a leading "." stays a component, so it is refused.
// A NUL byte is refused too: the system would end the path there, so "..\0x" would be "..".
bool plain_relative(std::string_view relative) {
  if (relative.starts_with('/') || relative.find('\0') != std::string_view::npos) return false;
  bool first = true;
  for (auto piece : relative | std::views::split('/')) {
    const std::string_view name(piece.begin(), piece.end());
    if (name.empty()) continue;
    if (name == ".." || (name == "." && first)) return false;
    first = false;
  }
  return true;
}

std::vector<std::string_view> pieces(std::string_view relative) {
  std::vector<std::string_view> out;
  for (auto piece : relative | std::views::split('/')) {
    const std::string_view name(piece.begin(), piece.end());
    if (!name.empty() && name != ".") out.push_back(name);
  }
  return out;
}

}  // namespace

Result<void> write_atomic(const stdfs::path& path, std::string_view bytes) {
  int mode = -1;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = int(st.st_mode & 07777);
  Temp temp;
  if (auto written = write_temp(temp, path, bytes, mode); !written) return written;
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return fail(Error::last_os_error());
  temp.placed = true;
  sync_folder(path);
  return {};
}

namespace {

// Puts the unflushed temporary file in the place of `path` by exchanging the two names, then
// removes the old file under the temporary name. A rename over an existing file would make
// ext4 start writing the new file's blocks at once (its guard for programs that replace a
// file without flushing it); those blocks, once allocated, make the next replacement free
// them, and with online discard freeing blocks waits for the device. The exchange starts no
// write, so a file replaced again within the kernel's writeback delay never gets blocks at
// all. Readers see the old or the new file, never neither, as with a rename.
Result<void> exchange_into_place(Temp& temp, const stdfs::path& path) {
  if (::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    // Nothing there to exchange with, or a file system without exchanges: a rename does.
    if (errno != ENOENT && errno != EINVAL && errno != ENOSYS) return fail(Error::last_os_error());
    if (::rename(temp.path.c_str(), path.c_str()) != 0) return fail(Error::last_os_error());
    temp.placed = true;
    return {};
  }
  if (::unlink(temp.path.c_str()) == 0 || errno == ENOENT) {
    temp.placed = true;
    return {};
  }
  // A folder was in the way, which a rename would have refused: it goes back to its name.
  const int code = errno;
  if (::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    temp.placed = true;  // the temporary name holds what was at `path`: it must not go
  }
  return fail(os_error(code));
}

// Writes `bytes` into a file of the reserve and names it as a temporary file beside `path`;
// false when the reserve has none or the name cannot be given, for the usual way.
Result<bool> write_reserved(Temp& temp, const stdfs::path& path, std::string_view bytes,
                            Reserve& reserve) {
  const int fd = reserve.take();
  if (fd < 0) return false;
  Fd file(fd);
  if (auto written = write_all(fd, bytes); !written) return fail(std::move(written).error());
  // An unnamed file is named through its /proc link (linkat with AT_EMPTY_PATH would need a
  // privilege).
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  const stdfs::path folder = folder_of(path);
  // Held before it has a name, so no cleaner ever finds it unheld (on a file system with
  // locks; without them no cleaner can take it either).
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && !keep_lock(temp, fd)) return false;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    auto name = temp_name(folder);
    if (!name) return fail(std::move(name).error());
    temp.path = std::move(*name);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      if (auto closed = file.close(); !closed) return fail(std::move(closed).error());
      return true;
    }
    if (errno != EEXIST) break;
  }
  temp.path.clear();
  return false;
}

Result<void> place_private(const stdfs::path& path, std::string_view bytes, bool flush,
                           Reserve* reserve = nullptr) {
  Temp temp;
  if (reserve) {
    auto reserved = write_reserved(temp, path, bytes, *reserve);
    if (!reserved) return fail(std::move(reserved).error());
    if (*reserved) return exchange_into_place(temp, path);
  }
  if (auto written = write_temp(temp, path, bytes, 0600, flush); !written) return written;
  if (!flush) return exchange_into_place(temp, path);
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return fail(Error::last_os_error());
  temp.placed = true;
  sync_folder(path);
  return {};
}

}  // namespace

Result<void> write_private(const stdfs::path& path, std::string_view bytes) {
  return place_private(path, bytes, true);
}

Result<void> write_private_unflushed(const stdfs::path& path, std::string_view bytes) {
  return place_private(path, bytes, false);
}

Result<void> write_private_unflushed(const stdfs::path& path, std::string_view bytes,
                                     Reserve& reserve) {
  return place_private(path, bytes, false, &reserve);
}

Reserve::Reserve(stdfs::path folder, std::size_t batch)
    : folder_(std::move(folder)), batch_(std::max<std::size_t>(batch, 1)) {}

Reserve::~Reserve() {
  for (int fd : files_) ::close(fd);
}

int Reserve::take() {
  if (files_.empty() && !unsupported_) {
    files_.reserve(batch_);
    for (std::size_t i = 0; i < batch_; ++i) {
      const int fd = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) {
        // A kernel or file system without unnamed files says so at once; other failures (a
        // folder not there yet, no room) may pass.
        if (i == 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
          unsupported_ = true;
        }
        break;
      }
      // The umask may have narrowed the bits, never widened them; the owner must write.
      if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        break;
      }
      files_.push_back(fd);
    }
  }
  if (files_.empty()) return -1;
  const int fd = files_.back();
  files_.pop_back();
  return fd;
}

bool is_temp_name(std::string_view name) { return parse_temp_name(name).has_value(); }

bool remove_abandoned_temp(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  Fd file(fd);
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) return false;
  // Its writer holds it until it is placed or removed; a killed writer's lock went with it.
  // Where the lock cannot be taken at all (a file system without locks), nothing tells, and
  // the file stays.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  // The name may have been placed since and given to nothing else (names are never reused),
  // but the check costs little: only the file this lock is on goes.
  if (::lstat(path.c_str(), &named) != 0 || !same_file(held, named)) return false;
  return ::unlink(path.c_str()) == 0;
}

Result<Lock> Lock::take(const stdfs::path& path, Wait wait) {
  // A folder named through a link is that folder: the lock is on what the name leads to.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_os_error());
  Lock lock(fd);
  const int how = wait == Wait::Yes ? LOCK_EX : LOCK_EX | LOCK_NB;
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return fail(Error::last_os_error());
  }
  return lock;
}

bool Lock::busy(const Error& error) {
  return error.kind() == Error::Kind::Io && error.code() == std::errc::operation_would_block;
}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
}

Result<void> rename_new(const stdfs::path& from, const stdfs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    sync_folder(to);
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return fail(Error::last_os_error());
  // Without RENAME_NOREPLACE: a hard link refuses an existing name, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(Error::last_os_error());
  if (::unlink(from.c_str()) != 0) return fail(Error::last_os_error());
  sync_folder(to);
  return {};
}

namespace {

Result<void> place_new(const stdfs::path& path, std::string_view bytes, bool flush) {
  // Checked first so a taken name costs no temporary file; the move below still decides.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return fail(os_error(EEXIST));
  Temp temp;
  if (auto written = write_temp(temp, path, bytes, -1, flush); !written) return written;
  if (::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    temp.placed = true;
    if (flush) sync_folder(path);
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return fail(Error::last_os_error());
  // File systems without RENAME_NOREPLACE: a hard link also refuses an existing name, and the
  // temporary name is then removed by Temp.
  if (::link(temp.path.c_str(), path.c_str()) != 0) return fail(Error::last_os_error());
  if (flush) sync_folder(path);
  return {};
}

}  // namespace

Result<void> create_new(const stdfs::path& path, std::string_view bytes) {
  return place_new(path, bytes, true);
}

Result<void> create_new_unflushed(const stdfs::path& path, std::string_view bytes) {
  return place_new(path, bytes, false);
}

Result<void> flush_file_system(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_os_error());
  Fd folder(fd);
  if (::syncfs(fd) != 0) return fail(Error::last_os_error());
  return folder.close();
}

bool already_exists(const Error& error) {
  return error.kind() == Error::Kind::Io && error.code() == std::errc::file_exists;
}

namespace {

std::string not_regular(const stdfs::path& path) {
  return fmt::format("{}: not a regular file", path.string());
}

std::string too_large(const stdfs::path& path, std::uint64_t max_bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::string cap = max_bytes % kMiB == 0 ? fmt::format("{} MB", max_bytes / kMiB)
                                                : fmt::format("{} bytes", max_bytes);
  return fmt::format("{}: larger than {}", path.string(), cap);
}

}  // namespace

Result<std::string> read_bytes(const stdfs::path& path, std::uint64_t max_bytes) {
  return read_bytes(path, max_bytes, Refusals{&not_regular, &too_large});
}

Result<std::string> read_bytes(const stdfs::path& path, std::uint64_t max_bytes,
                               const Refusals& refusals) {
  std::string out;
  if (auto read = read_bytes_into(path, max_bytes, refusals, out); !read) {
    return fail(std::move(read).error());
  }
  return out;
}

Result<void> read_bytes_into(const stdfs::path& path, std::uint64_t max_bytes, std::string& out) {
  return read_bytes_into(path, max_bytes, Refusals{&not_regular, &too_large}, out);
}

Result<void> read_bytes_into(const stdfs::path& path, std::uint64_t max_bytes,
                             const Refusals& refusals, std::string& out) {
  out.clear();
  // Non-blocking, so opening a FIFO returns at once instead of waiting for a writer; a regular
  // file reads the same either way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(Error::last_os_error());
  Fd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::last_os_error());
  // A folder keeps the system's own error, as reading one always gave.
  if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error::io(refusals.not_regular(path)));
  const auto refused = [&] { return fail(Error::io(refusals.too_large(path, max_bytes))); };
  if (std::uint64_t(st.st_size) > max_bytes) return refused();
  // Read straight into the text, sized as the file was seen, with a byte more to see the end;
  // the bytes are the read's alone, never cleared first.
  std::size_t room = std::size_t(st.st_size) + 1;
  for (;;) {
    if (out.size() == room) room = std::max<std::size_t>(room * 2, 65536);
    ssize_t n = 0;
    out.resize_and_overwrite(room, [&](char* bytes, std::size_t size) {
      const std::size_t filled = out.size();
      n = ::read(fd, bytes + filled, size - filled);
      return filled + std::size_t(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os_error());
    }
    if (n == 0) break;
    // The file may grow while it is read; the cap holds for what is read, not for the size
    // seen at the start.
    if (out.size() > max_bytes) return refused();
  }
  return {};
}

Result<std::string> read_text(const stdfs::path& path, std::uint64_t max_bytes) {
  auto bytes = read_bytes(path, max_bytes);
  if (!bytes) return bytes;
  if (!text::is_valid_utf8(*bytes)) return fail(Error::io("stream did not contain valid UTF-8"));
  return bytes;
}

Result<void> remove_file(const stdfs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::last_os_error());
  return {};
}

Error escapes(std::string_view relative) {
  return Error::parse(fmt::format("path escapes the collection: {}", relative));
}

bool is_within(const stdfs::path& root, const stdfs::path& path) {
  auto it = path.begin();
  for (const stdfs::path& part : root) {
    if (part.empty()) continue;  // the trailing separator of "a/b/"
    while (it != path.end() && it->empty()) ++it;
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return true;
}

bool hidden_below(const stdfs::path& root, const stdfs::path& path) {
  // A plain search of the text: a walk of the path's components cost more than the rest of a
  // check that runs for every file of a listing.
  const std::string& base = root.native();
  std::size_t from = std::min(base.size(), path.native().size());
  if (from > 0 && base[from - 1] == '/') --from;  // the root "/" ends in the separator
  return path.native().find("/.", from) != std::string::npos;
}

Result<stdfs::path> resolve_under(const stdfs::path& root, std::string_view relative) {
  return Under(root).resolve(relative);
}

Result<stdfs::path> Under::resolve(std::string_view relative) {
  if (!plain_relative(relative)) return fail(escapes(relative));
  if (!canonical_) {
    std::error_code ec;
    stdfs::path found = stdfs::canonical(root_, ec);
    if (ec == std::errc::no_such_file_or_directory) return root_ / relative;
    if (ec) return fail(Error::io(ec));
    canonical_ = std::move(found);
  }
  const stdfs::path& base = *canonical_;
  std::error_code ec;
  stdfs::path current = base;
  const auto names = pieces(relative);
  // The leading folders this path shares with the last one were examined then: a walk resolves
  // a whole folder's files one after another, and each one's folders need looking at only once.
  std::size_t shared = 0;
  while (shared < checked_.size() && shared + 1 < names.size() &&
         checked_[shared] == names[shared]) {
    current /= names[shared];
    ++shared;
  }
  checked_.resize(shared);
  for (std::size_t i = shared; i < names.size(); ++i) {
    stdfs::path next = current / names[i];
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(Error::last_os_error());
      // Nothing below a missing component can be a link yet.
      for (std::size_t k = i + 1; k < names.size(); ++k) next /= names[k];
      return next;
    }
    if (S_ISLNK(st.st_mode)) {
      // Resolved completely; a dangling link is refused, since writing through it would
      // create its target wherever it points.
      next = stdfs::canonical(next, ec);
      if (ec) return fail(Error::io(ec));
      if (!is_within(base, next)) return fail(escapes(relative));
    } else if (S_ISDIR(st.st_mode) && checked_.size() == i && i + 1 < names.size()) {
      checked_.emplace_back(names[i]);
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace kestov::fs
