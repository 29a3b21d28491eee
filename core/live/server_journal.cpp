// The hub's write-ahead journal (live/server_journal.hpp).
#include "live/server_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "live/files.hpp"

namespace kestov::live::server {
namespace {

namespace stdfs = std::filesystem;

// A record: magic, payload length, generation, number in the generation, hash of all of it
// (this field as zero), then the payload: one step after another, each a code and its fields.
constexpr std::uint32_t kMagic = 0x314a4b4b;  // "KKJ1"
constexpr std::size_t kHead = 4 + 4 + 8 + 8 + 8;
// A record is at most a whole index or one change, and a change carries two contents at most
// (the new one and the version it replaced): far below this.
constexpr std::uint32_t kMaxRecord = 256u << 20;
// A generation takes this many bytes of changes before the next one begins; the file grows
// in steps of zeros, doubling from the first up to the last.
constexpr std::uint64_t kRoom = 8u << 20;
constexpr std::uint64_t kFirstGrowth = 256u << 10;
constexpr std::uint64_t kMaxGrowth = 8u << 20;

enum Code : std::uint8_t {
  kReset = 1,
  kNext,
  kSetFile,
  kDropFile,
  kAddVersion,
  kDropVersions,
  kAddComment,
  kDropComment,
  kWriteCurrent,
  kRemoveCurrent,
  kWriteKept,
  kRemoveKept,
  kFileDigest,
};

// Generation 1 goes to journal-1, 2 to journal-2, 3 to journal-1 again.
int slot(std::uint64_t generation) { return int((generation + 1) % 2); }

std::uint64_t fnv(std::string_view bytes, std::uint64_t hash = 0xcbf29ce484222325ull) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

void put_le(std::string& out, std::uint64_t n, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t n = 0;
  for (int i = 0; i < bytes; ++i) {
    n |= std::uint64_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
  }
  return n;
}

std::uint64_t record_hash(std::string_view head, std::string_view payload) {
  std::string zeroed(head.substr(0, kHead - 8));
  return fnv(payload, fnv(zeroed));
}

std::string record(std::uint64_t generation, std::uint64_t seq, std::string_view payload) {
  std::string out;
  out.reserve(kHead + payload.size());
  put_le(out, kMagic, 4);
  put_le(out, payload.size(), 4);
  put_le(out, generation, 8);
  put_le(out, seq, 8);
  put_le(out, record_hash(out, payload), 8);
  out.append(payload);
  return out;
}

Result<void> write_at(int fd, std::string_view bytes, std::uint64_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), off_t(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os_error());
    }
    bytes.remove_prefix(std::size_t(n));
    at += std::uint64_t(n);
  }
  return {};
}

// Reads the steps of one payload.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return at_ >= bytes_.size(); }
  bool ok() const { return ok_; }
  std::uint8_t code() { return static_cast<std::uint8_t>(take(1)); }
  std::uint64_t number() { return take(8); }
  std::string_view text() {
    const std::uint64_t size = take(4);
    if (!ok_ || size > bytes_.size() - at_) {
      ok_ = false;
      return {};
    }
    std::string_view out = bytes_.substr(at_, size);
    at_ += size;
    return out;
  }

 private:
  std::uint64_t take(int bytes) {
    if (!ok_ || bytes_.size() - at_ < std::size_t(bytes)) {
      ok_ = false;
      return 0;
    }
    const std::uint64_t n = get_le(bytes_, at_, bytes);
    at_ += std::size_t(bytes);
    return n;
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The valid records of one journal file: its generation and their payloads, in order.
struct Generation {
  std::uint64_t number = 0;
  std::vector<std::string_view> payloads;
};

std::optional<Generation> records(std::string_view bytes) {
  Generation found;
  std::size_t at = 0;
  for (std::uint64_t seq = 0; bytes.size() - at >= kHead; ++seq) {
    const std::string_view head = bytes.substr(at, kHead);
    if (get_le(head, 0, 4) != kMagic) break;
    const std::uint64_t size = get_le(head, 4, 4);
    const std::uint64_t generation = get_le(head, 8, 8);
    if (size > bytes.size() - at - kHead || get_le(head, 16, 8) != seq) break;
    if (seq > 0 && generation != found.number) break;
    const std::string_view payload = bytes.substr(at + kHead, size);
    if (record_hash(head, payload) != get_le(head, 24, 8)) break;
    found.number = generation;
    found.payloads.push_back(payload);
    at += kHead + size;
  }
  if (found.payloads.empty()) return std::nullopt;
  return found;
}

// What the journal says the data folder holds, gathered from every record before anything is
// written: the folder then goes from what a killed server left straight to the end state, so
// a kill during the replay never leaves an older content in place than the index names.
struct Outcome {
  Index index;
  Digests digests;
  // Files whose digest is that of their last content in `current`: taken once the replay is
  // over, so a write a later record replaces is never hashed.
  std::set<std::string> unhashed;
  // The last content each file below files/ and each history copy was given, or none where it
  // was removed last.
  std::map<std::string, std::optional<std::string_view>> current;
  std::map<stdfs::path, std::optional<std::string_view>> kept;
};

// Applies one payload to the outcome. False when it does not read whole; what it did until then
// stays done (a later record would have done it too).
bool apply(std::string_view payload, const stdfs::path& folder, Outcome& out) {
  Reader in(payload);
  Index& index = out.index;
  while (in.ok() && !in.done()) {
    const std::uint8_t code = in.code();
    switch (code) {
      case kReset: {
        const std::string_view workspace = in.text();
        index = Index{};
        index.workspace = std::string(workspace);
        out.digests.clear();
        out.unhashed.clear();
        break;
      }
      case kNext:
        index.next = in.number();
        break;
      case kSetFile: {
        const std::string path(in.text());
        const std::uint64_t rev = in.number();
        if (in.ok()) index.files[path] = rev;
        break;
      }
      case kDropFile:
        index.files.erase(std::string(in.text()));
        break;
      case kAddVersion: {
        Version v;
        v.rev = in.number();
        v.path = in.text();
        v.by = in.text();
        v.time = in.number();
        v.deleted = in.number() != 0;
        if (in.ok()) index.history.push_back(std::move(v));
        break;
      }
      case kDropVersions: {
        const std::uint64_t count = std::min<std::uint64_t>(in.number(), index.history.size());
        index.history.erase(index.history.begin(), index.history.begin() + std::ptrdiff_t(count));
        break;
      }
      case kAddComment: {
        Comment c;
        c.id = in.number();
        c.path = in.text();
        c.author = in.text();
        c.text = in.text();
        c.time = in.number();
        if (in.ok()) index.comments.push_back(std::move(c));
        break;
      }
      case kDropComment: {
        const std::uint64_t id = in.number();
        std::erase_if(index.comments, [&](const Comment& c) { return c.id == id; });
        break;
      }
      case kWriteCurrent: {
        const std::string path(in.text());
        const std::string_view bytes = in.text();
        if (!in.ok()) break;
        out.current[path] = bytes;
        out.unhashed.insert(path);
        break;
      }
      case kWriteKept: {
        const std::uint64_t rev = in.number();
        const std::string_view path = in.text();
        const std::string_view bytes = in.text();
        if (in.ok()) out.kept[kept(folder, rev, path)] = bytes;
        break;
      }
      case kRemoveCurrent: {
        const std::string path(in.text());
        if (!in.ok()) break;
        out.current[path] = std::nullopt;
        out.digests.erase(path);
        out.unhashed.erase(path);
        break;
      }
      case kRemoveKept: {
        const std::uint64_t rev = in.number();
        const std::string_view path = in.text();
        if (in.ok()) out.kept[kept(folder, rev, path)] = std::nullopt;
        break;
      }
      case kFileDigest: {
        const std::string path(in.text());
        const std::string_view digest = in.text();
        if (!in.ok()) break;
        // A digest that is not that of the content the journal last wrote there is of what
        // the host wrote by hand since: the disk holds it, and the older content is not put
        // back over it.
        if (auto written = out.current.find(path);
            written != out.current.end() && written->second &&
            crypto::sha256(*written->second) != digest) {
          out.current.erase(written);
        }
        out.digests[path] = std::string(digest);
        out.unhashed.erase(path);
        break;
      }
      default:
        return false;
    }
  }
  return in.ok();
}

// Gives one file of the data folder its last content: written (unflushed) only where the disk
// holds something else, so a folder a kill left whole is not written at all.
Result<void> settle(const stdfs::path& folder, const stdfs::path& place,
                    const std::optional<std::string_view>& bytes) {
  if (!bytes) return fs::remove_file(place);
  auto now = fs::read_bytes(place, std::uint64_t(bytes->size()) + 1);
  if (now && *now == *bytes) return {};
  return store_private(folder, place, *bytes);
}

}  // namespace

// ---- the change ----

void Change::op(std::uint8_t code) { bytes_.push_back(static_cast<char>(code)); }
void Change::number(std::uint64_t n) { put_le(bytes_, n, 8); }
void Change::text(std::string_view text) {
  put_le(bytes_, text.size(), 4);
  bytes_.append(text);
}

void Change::next(std::uint64_t next) {
  op(kNext);
  number(next);
}

void Change::set_file(std::string_view path, std::uint64_t rev) {
  op(kSetFile);
  text(path);
  number(rev);
}

void Change::drop_file(std::string_view path) {
  op(kDropFile);
  text(path);
}

void Change::add_version(const Version& v) {
  op(kAddVersion);
  number(v.rev);
  text(v.path);
  text(v.by);
  number(v.time);
  number(v.deleted ? 1 : 0);
}

void Change::drop_versions(std::size_t count) {
  if (count == 0) return;
  op(kDropVersions);
  number(count);
}

void Change::add_comment(const Comment& c) {
  op(kAddComment);
  number(c.id);
  text(c.path);
  text(c.author);
  text(c.text);
  number(c.time);
}

void Change::drop_comment(std::uint64_t id) {
  op(kDropComment);
  number(id);
}

void Change::write_current(std::string_view path, std::string_view bytes) {
  op(kWriteCurrent);
  text(path);
  text(bytes);
}

void Change::remove_current(std::string_view path) {
  op(kRemoveCurrent);
  text(path);
}

void Change::write_kept(std::uint64_t rev, std::string_view path, std::string_view bytes) {
  op(kWriteKept);
  number(rev);
  text(path);
  text(bytes);
}

void Change::remove_kept(std::uint64_t rev, std::string_view path) {
  op(kRemoveKept);
  number(rev);
  text(path);
}

void Change::file_digest(std::string_view path, std::string_view digest) {
  op(kFileDigest);
  text(path);
  text(digest);
}

Change Change::snapshot(const Index& index, const Digests& digests) {
  Change out;
  out.op(kReset);
  out.text(index.workspace);
  out.next(index.next);
  for (const auto& [path, rev] : index.files) {
    out.set_file(path, rev);
    if (auto digest = digests.find(path); digest != digests.end()) {
      out.file_digest(path, digest->second);
    }
  }
  for (const Comment& c : index.comments) out.add_comment(c);
  for (const Version& v : index.history) out.add_version(v);
  return out;
}

// ---- the journal ----

Result<void> store_private(const stdfs::path& folder, const stdfs::path& file,
                           std::string_view bytes, fs::Reserve* reserve) {
  std::error_code error;
  if (stdfs::create_directories(file.parent_path(), error)) {
    for (stdfs::path up = file.parent_path(); up != folder && up.has_relative_path();
         up = up.parent_path()) {
      stdfs::permissions(up, stdfs::perms::owner_all, error);
    }
  }
  if (error) return fail(Error::io(error));
  if (reserve) return fs::write_private_unflushed(file, bytes, *reserve);
  return fs::write_private_unflushed(file, bytes);
}

stdfs::path Journal::file(const stdfs::path& folder, int which) {
  return folder / fmt::format("journal-{}", which + 1);
}

Journal::Journal(stdfs::path folder, std::uint64_t generation, const Index& index,
                 const Digests& digests)
    : folder_(std::move(folder)), generation_(generation),
      start_(Change::snapshot(index, digests).bytes()) {}

Journal::~Journal() {
  for (File& file : files_) {
    if (file.fd >= 0) ::close(file.fd);
  }
}

Result<void> Journal::open(File& file, int which) {
  if (file.fd >= 0) return {};
  const stdfs::path path = Journal::file(folder_, which);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::last_os_error());
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const Error error = Error::last_os_error();
    ::close(fd);
    return fail(error);
  }
  file.fd = fd;
  // What an older generation left is overwritten in place; it never reads as ours.
  file.zeroed = std::uint64_t(status.st_size);
  file.used = 0;
  return {};
}

Result<void> Journal::put(File& file, const std::string& payload) {
  if (payload.size() > kMaxRecord) return fail(Error::message("a change too large to record"));
  const std::string bytes = record(generation_, seq_, payload);
  const std::uint64_t end = file.used + bytes.size();
  if (end > file.zeroed) {
    // Zeros ahead first, so the record and later ones land on blocks the file already has; a
    // disk too full for them fails here, before any byte of the record is written.
    const std::uint64_t step = std::clamp<std::uint64_t>(file.zeroed, kFirstGrowth, kMaxGrowth);
    const std::uint64_t until = end + step;
    static const std::string zeros(64u << 10, '\0');
    for (std::uint64_t at = file.zeroed; at < until;) {
      const std::uint64_t size = std::min<std::uint64_t>(zeros.size(), until - at);
      if (auto written = write_at(file.fd, std::string_view(zeros).substr(0, size), at);
          !written) {
        return written;
      }
      at += size;
      file.zeroed = at;
    }
  }
  if (auto written = write_at(file.fd, bytes, file.used); !written) {
    // Whatever part of it reached the file must not read as a record.
    (void)erase(file, file.used);
    return written;
  }
  last_ = Last{&file, file.used};
  file.used = end;
  file.dirty = true;
  ++seq_;
  return {};
}

Result<void> Journal::erase(File& file, std::uint64_t at) {
  static const std::string zeros(kHead, '\0');
  file.dirty = true;
  return write_at(file.fd, zeros, at);
}

Result<void> Journal::retract() {
  if (!last_.file) return fail(Error::message("no change to take back"));
  File& file = *last_.file;
  // Over blocks the record already has: the head overwritten in place takes no room.
  if (auto erased = erase(file, last_.at); !erased) return erased;
  file.used = last_.at;
  --seq_;
  last_ = Last{};
  return {};
}

Result<void> Journal::append(const Change& change) {
  File& file = files_[slot(generation_)];
  last_ = Last{};
  if (!start_.empty()) {
    if (auto opened = open(file, slot(generation_)); !opened) return opened;
    if (auto written = put(file, start_); !written) return written;
    begun_ = file.used;
    start_.clear();
    start_.shrink_to_fit();
  }
  last_ = Last{};
  return put(file, change.bytes());
}

bool Journal::due() const {
  // The changes since the index's record, not that record: a large index (many long comments)
  // would otherwise fill the room alone and make every flush write it again.
  const std::uint64_t changes = files_[slot(generation_)].used - begun_;
  return !turned_ && start_.empty() && changes > std::max(kRoom, begun_);
}

Result<void> Journal::turn(const Index& index, const Digests& digests) {
  ++generation_;
  seq_ = 0;
  start_ = Change::snapshot(index, digests).bytes();
  File& file = files_[slot(generation_)];
  if (auto opened = open(file, slot(generation_)); !opened) return opened;
  file.used = 0;
  if (auto written = put(file, start_); !written) return written;
  last_ = Last{};  // a generation's start is never taken back
  begun_ = file.used;
  start_.clear();
  start_.shrink_to_fit();
  turned_ = true;
  return {};
}

Journal::Pending Journal::pending() {
  last_ = Last{};  // what is flushed is told: never taken back
  Pending out;
  for (int i = 0; i < 2; ++i) {
    if (files_[i].dirty) out.fds[i] = files_[i].fd;
    files_[i].dirty = false;
  }
  return out;
}

Result<void> Journal::sync(const Pending& pending) {
  for (int fd : pending.fds) {
    if (fd >= 0 && ::fdatasync(fd) != 0) return fail(Error::last_os_error());
  }
  return {};
}

Result<std::optional<std::uint64_t>> Journal::replay(const stdfs::path& folder, Index& index,
                                                     Digests& digests) {
  std::string bytes[2];  // the records below point into these
  std::map<std::uint64_t, Generation> found;  // by generation, oldest first
  for (int which = 0; which < 2; ++which) {
    auto read = fs::read_bytes(file(folder, which), std::uint64_t(1) << 40);
    if (!read) {
      if (read.error().code() == std::errc::no_such_file_or_directory) continue;
      return fail(std::move(read).error());
    }
    bytes[which] = std::move(*read);
    if (auto generation = records(bytes[which])) {
      found.emplace(generation->number, std::move(*generation));
    }
  }
  if (found.empty()) return std::optional<std::uint64_t>{};
  const std::uint64_t on_disk = index.next;
  Outcome outcome;
  std::uint64_t last = 0;
  for (const auto& [number, generation] : found) {
    last = number;
    for (std::string_view payload : generation.payloads) {
      if (!apply(payload, folder, outcome)) break;
    }
  }
  const stdfs::path files = folder / "files";
  for (const auto& [path, content] : outcome.current) {
    // Never a path of ours when it is refused: nothing was written there.
    auto place = target(files, path);
    if (!place) continue;
    if (auto settled = settle(folder, *place, content); !settled) return fail(settled.error());
  }
  for (const auto& [place, content] : outcome.kept) {
    if (auto settled = settle(folder, place, content); !settled) return fail(settled.error());
  }
  // Numbers are never handed out twice, even those of a change cut off before its record.
  outcome.index.next = std::max(outcome.index.next, on_disk);
  index = std::move(outcome.index);
  for (const std::string& path : outcome.unhashed) {
    outcome.digests[path] = crypto::sha256(*outcome.current.at(path));
  }
  digests = std::move(outcome.digests);
  return std::optional<std::uint64_t>{last};
}

}  // namespace kestov::live::server
