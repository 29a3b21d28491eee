// The hub and the Workspace and Session handles over it (live/server_hub.hpp).
//
// The live state of one workspace: the index, the connected clients and their queues, and the
// rules every message of a logged-in member goes through. Everything here runs under the hub's
// one lock, file writes included, so every client sees the changes in one order. The writes are
// not flushed under the lock: each change is also appended to the journal
// (live/server_journal.hpp), and the messages that tell of a change wait until one flush of the
// journal, made outside the lock, covers it and every change made meanwhile.
#include "live/server_hub.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "live/files.hpp"
#include "live/server_journal.hpp"

namespace kestov::live::server {
namespace {

namespace stdfs = std::filesystem;
using Text = Outbox::Text;

Text share(std::string text) { return std::make_shared<const Frame>(std::move(text)); }

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The size of a file on disk; 0 when it cannot be read, as the quota counts it.
std::uint64_t size_of(const stdfs::path& file) {
  std::error_code error;
  const auto size = stdfs::file_size(file, error);
  return error ? 0 : size;
}

// A comment's text as it is kept: trimmed, and cut to its first kMaxCommentChars characters.
std::string comment_text(std::string_view text) {
  std::u32string chars = text::to_code_points(text::trim(text));
  if (chars.size() > kMaxCommentChars) chars.resize(kMaxCommentChars);
  return text::from_code_points(chars);
}

// The clock the kernel stamps file times with, in nanoseconds since 1970.
std::int64_t coarse_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool exists_here(const stdfs::path& file) {
  struct stat status {};
  return ::lstat(file.c_str(), &status) == 0;
}

}  // namespace

struct Client {
  std::string name;
  Role role = Role::Viewer;
  std::optional<std::string> open;
  std::shared_ptr<Outbox> queue;
};

class Hub {
 public:
  Hub(stdfs::path folder, Index index, Digests digests, std::uint64_t quota,
      std::uint64_t generation)
      : folder_(std::move(folder)), files_(folder_ / "files"), index_(std::move(index)),
        digests_(std::move(digests)), quota_(quota),
        journal_(folder_, generation, index_, digests_) {}

  std::mutex lock;
  // How many joins have begun to look at every file (Workspace::looks).
  std::atomic<std::uint64_t> looks{0};

  const stdfs::path& folder() const { return folder_; }
  const Index& index() const { return index_; }
  void limit_queues(std::size_t messages, std::size_t bytes) {
    queue_messages_ = messages;
    queue_bytes_ = bytes;
  }
  void notices(Notices notices) { notice_ = std::move(notices); }
  void pace(Pace pace) { pace_ = pace; }

  // `asked`: `looks` when the member connected.
  Session join(std::shared_ptr<Hub> self, const std::string& name, Role role,
               std::uint64_t asked);
  void leave(std::uint64_t id);
  // Counts the changes written so far; a message that wrote calls `flush` with the count after.
  std::uint64_t written() const { return written_; }
  // Without the hub lock: returns once change number `change` is on disk and the messages
  // waiting for it are queued. One caller flushes; those who come meanwhile find theirs done.
  void flush(std::uint64_t change);
  bool has(std::uint64_t id) const { return clients_.contains(id); }
  void handle(std::uint64_t id, ToServer message);

 private:
  [[nodiscard]] Result<std::optional<std::uint64_t>> put(std::uint64_t id, const std::string& by,
                                                         const std::string& path,
                                                         std::optional<std::uint64_t> base,
                                                         std::string content);
  void remove(std::uint64_t id, const Client& client, const ToServer::Delete& message);
  void restore(std::uint64_t id, const Client& client, std::uint64_t rev);
  void comment(const Client& client, ToServer::Comment message);
  void uncomment(const Client& client, std::uint64_t comment);
  void history(std::uint64_t id, const std::optional<std::string>& path);

  [[nodiscard]] Result<std::string> read(const std::string& path) const;
  // Every change ends here: index.json is replaced, unflushed, the change (every step it
  // made, `change`) goes to the journal and is counted. When the save fails, a change that
  // stays in memory (`kept`) goes to the journal with the next save that works.
  [[nodiscard]] Result<void> save(const Change& change, bool kept = false);
  // Writes a file of the data folder (owner only, missing folders made owner only), unflushed.
  [[nodiscard]] Result<void> store(const stdfs::path& file, std::string_view bytes);
  // The content a change replaces, copied to its history file; none when the file is
  // missing on disk (nothing to keep).
  [[nodiscard]] Result<std::optional<stdfs::path>> copy_to_history(const stdfs::path& place,
                                                                   std::uint64_t rev,
                                                                   const std::string& path,
                                                                   std::string* content);
  // Drops the oldest versions past the count or the quota; returns them so their copies go
  // only once the index that forgets them is saved. The change records both.
  std::vector<Version> trim(Change& change);
  void forget(const std::vector<Version>& versions) const;
  void restore_trimmed(std::vector<Version> trimmed);
  [[nodiscard]] Result<void> fits(const std::string& path, std::size_t bytes) const;

  // Queues the text now, or after the flush of the changes written so far when there are some
  // (or texts already wait), so no member hears of a change before it is on disk.
  void send(std::uint64_t id, const Text& text, Outbox::Whole whole = Outbox::Whole::No);
  void send(std::uint64_t id, const Outbox::List& list);
  // `list` when there is one, else `text`.
  void deliver(std::uint64_t id, const Text& text, Outbox::Whole whole,
               const Outbox::List& list = nullptr);
  void send(std::uint64_t id, const ToClient& message) { send(id, share(write(message))); }
  void broadcast(std::optional<std::uint64_t> except, const ToClient& message,
                 Outbox::Whole whole = Outbox::Whole::No);
  void presence();
  ToClient stale(const std::string& path) const;
  // One file of a join's burst (below).
  struct Wanted;
  // What one thread of a join uses for each of its files: the folders of `files/`, each
  // opened once, the buffer a file is read into and the one its text is made in, and the block
  // texts are copied into.
  struct BurstRead {
    explicit BurstRead(const stdfs::path& files) : targets(files) {}
    // The file system's clock (which stamps file times) just before the join looked at any
    // file: a file changed at or after it may change again within the same tick of that clock
    // without its stamp showing it.
    std::int64_t looked = 0;
    Targets targets;
    std::string buffer;
    std::string text;
    std::shared_ptr<TextBlock> block;  // none until the thread makes many texts
    // `text` as the frame it stays: copied into the block, or into a new one while `coming`
    // (the bytes of the thread's files still to read, this one's among them) is many texts'
    // worth, sized to them when they fill less than a full one, since a block stays whole while
    // any text in it lives; a frame of its own when it is large or few texts follow.
    Text keep(std::string& text, std::size_t coming);
  };
  // Whether the text `burst_` holds for `file` is current, the file unchanged since; it is then
  // `file`'s. A join looks at every file, whoever holds the text, since the host may change
  // `files/` by hand at any time; unless another join began such a look after this member
  // connected (`seen`): what that look found (or made, or the hub wrote since) is then as
  // current as a look of its own. Neither this nor `make` touches anything of the hub but the
  // file's entry of `burst_`, so a join's threads may handle several files at once.
  bool current(Wanted& file, BurstRead& reading, bool seen) const;
  // Reads `file` and makes its text; `coming` as for BurstRead::keep.
  void make(Wanted& file, BurstRead& reading, std::size_t coming) const;

  stdfs::path folder_;
  stdfs::path files_;
  Index index_;
  Digests digests_;  // of the current files, for the journal's generations to begin with
  std::map<std::uint64_t, Client> clients_;
  std::uint64_t last_id_ = 0;
  std::uint64_t quota_;
  std::size_t queue_messages_ = kQueueMessages;
  std::size_t queue_bytes_ = kQueueBytes;
  Pace pace_;
  // The join burst's `file` texts, kept while their revision is current and members are
  // connected (or were a moment ago): every join meanwhile shares them, so a hundred joins
  // hold the workspace once and read and encode it once, however fast each drains its queue.
  struct Stamp {
    std::uint64_t inode = 0, size = 0;
    std::int64_t modified = 0, changed = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  struct Burst {
    std::uint64_t rev = 0;
    Text text;
    Stamp stamp;  // of the file when it was read
    // The file was changed within the tick of the clock it was read in: an equal stamp does
    // not vouch for it, so the next join reads it again (and keeps this text if it is the same).
    bool racy = false;
  };
  std::map<std::string, Burst> burst_;
  struct Wanted {
    const std::string* path;
    std::uint64_t rev;
    Burst* cached;  // the path's entry of `burst_`
    Text text = nullptr;
    // The file as `current` found it (no stamp: it is not there to read), and why it could
    // not be read when it could not: the text is then the refusal sent instead. A join holds
    // one of these for every file at once, so it keeps no more.
    std::optional<Stamp> stamp = std::nullopt;
    std::uint64_t size = 0;
    bool read = false;  // for this join
    bool verify = false;  // the cached text is racy: kept only if the file still makes it
    std::string unreadable;
  };
  // The burst's file texts in path order, as the queues of the latest joins hold them.
  std::weak_ptr<const Outbox::Texts> shared_files_;
  static constexpr std::chrono::seconds kBurstKept{30};
  std::chrono::steady_clock::time_point last_join_{};
  std::set<std::string> unreadable_;  // shared files the host has been told the server cannot read
  Notices notice_ = [](const std::string& text) { fmt::print(stderr, "{}\n", text); };

  struct Held {
    std::uint64_t id;
    Text text;
    Outbox::Whole whole;
    std::uint64_t after;  // the changes that must be on disk before it goes
    Outbox::List list = nullptr;  // instead of `text`
  };
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;
  std::deque<Held> held_;
  std::mutex flushing_;  // taken before the hub lock, never while holding it
  Journal journal_;
  // Every change makes new files (the new content, index.json's temporary file): made ahead
  // in batches, they cost little each (see fs::Reserve).
  fs::Reserve reserve_{folder_};
  PrettyIndex pretty_;
  Change carried_;  // steps of changes whose save failed, for the next save's record
};

Result<void> Hub::save(const Change& change, bool kept) {
  auto written = fs::write_private_unflushed(index_file(folder_), pretty_.text(index_), reserve_);
  if (written) {
    if (carried_.empty()) {
      written = journal_.append(change);
    } else {
      carried_.append(change);
      written = journal_.append(carried_);
      if (written) carried_.clear();
    }
  }
  if (!written) {
    if (kept) carried_.append(change);
    return written;
  }
  ++written_;
  return {};
}

Result<void> Hub::store(const stdfs::path& file, std::string_view bytes) {
  return store_private(folder_, file, bytes, &reserve_);
}

void Hub::flush(std::uint64_t change) {
  std::lock_guard one(flushing_);
  std::unique_lock guard(lock);
  if (flushed_ >= change) return;
  const std::uint64_t upto = written_;
  // Past its room the journal goes on in its other file, which starts with the whole index.
  if (journal_.due()) {
    if (auto turned = journal_.turn(index_, digests_); !turned) {
      fmt::print(stderr, "cannot write the journal of {} ({})\n", folder_.string(),
                 to_string(turned.error()));
    }
  }
  const Journal::Pending pending = journal_.pending();
  guard.unlock();
  // Nothing is told before its change is on disk; a failing disk stops the telling and is
  // tried again, the host told once.
  for (bool told = false;;) {
    auto flushed = Journal::sync(pending);
    if (flushed) break;
    if (!told) {
      fmt::print(stderr, "cannot flush {} to disk ({}); trying again\n", folder_.string(),
                 to_string(flushed.error()));
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  guard.lock();
  flushed_ = upto;
  while (!held_.empty() && held_.front().after <= flushed_) {
    deliver(held_.front().id, held_.front().text, held_.front().whole, held_.front().list);
    held_.pop_front();
  }
  // The older journal file may take a generation again once every write that its changes
  // made is on disk: one flush of the file system, after the members were told, and rare.
  if (journal_.turned()) {
    guard.unlock();
    const bool flushed = bool(fs::flush_file_system(folder_));
    guard.lock();
    if (flushed) journal_.settled();
  }
}

Result<std::string> Hub::read(const std::string& path) const {
  auto place = target(files_, path);
  if (!place) return fail(std::move(place).error());
  return fs::read_text(*place, kMaxContentBytes);
}

bool Hub::current(Wanted& file, BurstRead& reading, bool seen) const {
  Burst& cached = *file.cached;
  // A text in a block that mostly holds texts gone since is made again, so that the block
  // can go.
  const bool usable = cached.rev == file.rev && cached.text && !cached.text->sparse();
  if (seen && usable) {
    file.text = cached.text;
    return true;
  }
  // The text is checked against the file first, which the host may have changed or removed
  // since. The folders of the workspace are opened once for each thread of the join, and each
  // file looked at from its folder.
  struct stat status {};
  if (auto looked = reading.targets.stat(*file.path, status); !looked) {
    file.unreadable = to_string(looked.error());
  } else if (status.st_mode != 0) {
    constexpr std::int64_t kBillion = 1'000'000'000;
    file.stamp = Stamp{std::uint64_t(status.st_ino), std::uint64_t(status.st_size),
                       std::int64_t(status.st_mtim.tv_sec) * kBillion + status.st_mtim.tv_nsec,
                       std::int64_t(status.st_ctim.tv_sec) * kBillion + status.st_ctim.tv_nsec};
    file.size = std::uint64_t(status.st_size);
  }
  if (usable && file.stamp && *file.stamp == cached.stamp) {
    if (!cached.racy) {
      file.text = cached.text;
      return true;
    }
    file.verify = true;
    return false;
  }
  cached.text.reset();
  return false;
}

void Hub::make(Wanted& file, BurstRead& reading, std::size_t coming) const {
  // Read into the thread's one buffer and made in another, then kept at its size. The file
  // is where `current` found it to be no link.
  file.read = true;
  if (file.unreadable.empty()) {
    Result<void> read = fs::read_bytes_into(files_ / *file.path, kMaxContentBytes, reading.buffer);
    if (read && !text::is_valid_utf8(reading.buffer)) {
      read = fail(Error::io("stream did not contain valid UTF-8"));
    }
    if (!read) file.unreadable = to_string(read.error());
  }
  if (!file.unreadable.empty()) {
    // Left out of the join, a file would look deleted to every member who holds it. It goes
    // as a refusal instead, which keeps each member's copy out of its sync until the server
    // says more about the path.
    file.text = share(write(ToClient{ToClient::Rejected{*file.path, std::string(kUnreadable)}}));
    return;
  }
  reading.text =
      write_file(*file.path, file.rev, reading.buffer, std::nullopt, std::move(reading.text));
  Burst& cached = *file.cached;
  const bool racy = file.stamp && file.stamp->changed >= reading.looked;
  if (file.verify && cached.text->bytes() == reading.text) {
    // The same text as the members before were given: theirs is shared.
    file.text = cached.text;
    cached.racy = racy;
    return;
  }
  file.text = reading.keep(reading.text, coming);
  if (file.stamp) {
    cached = Burst{file.rev, file.text, *file.stamp, racy};
  } else {
    cached.text.reset();
  }
}

Text Hub::BurstRead::keep(std::string& text, std::size_t coming) {
  constexpr std::size_t kFew = TextBlock::kBytes / 8;
  if (text.size() <= kFew) {
    if ((!block || block->used + text.size() > block->capacity) && coming >= kFew) {
      // The texts are a little larger than their files, for the escapes and the message
      // around each; a block's pages it does not use are never taken.
      block = TextBlock::make(coming >= TextBlock::kBytes ? TextBlock::kBytes
                                                           : coming + coming / 4 + 4096);
    }
    if (block && block->used + text.size() <= block->capacity) {
      char* at = block->base + block->used;
      std::memcpy(at, text.data(), text.size());
      block->used += text.size();
      return std::make_shared<const Frame>(block, std::string_view(at, text.size()));
    }
  }
  return share(std::move(text));
}

Session Hub::join(std::shared_ptr<Hub> self, const std::string& name, Role role,
                  std::uint64_t asked) {
  last_join_ = std::chrono::steady_clock::now();
  const Text welcome = share(write(ToClient{ToClient::Welcome{index_.workspace, name, role}}));
  // Each file's text, in path order: every file is checked against its stamp and read again
  // where it changed, a large workspace's by a few threads at once: a first join reads and
  // makes all of it. Members who connect together (a hundred starting their day) share the
  // look of the first of them to join.
  std::vector<Wanted> wanted;
  wanted.reserve(index_.files.size());
  // Both in path order: the cache is walked beside the index, not searched for every path.
  auto cached = burst_.begin();
  for (const auto& [path, rev] : index_.files) {
    while (cached != burst_.end() && cached->first < path) ++cached;
    if (cached == burst_.end() || cached->first != path) {
      cached = burst_.emplace_hint(cached, path, Burst{});
    }
    wanted.emplace_back(&path, rev, &cached->second);
  }
  const bool seen = looks.load() > asked;
  if (!seen) ++looks;
  const std::int64_t looked = coarse_now();
  share_out(wanted.size(), std::min(Runtime::hardware_threads(), 4u), 256,
            [&](std::size_t from, std::size_t to) {
              BurstRead reading(files_);
              reading.looked = looked;
              // Every file checked first, so the texts to make are known before any is made.
              std::vector<Wanted*> changed;
              std::size_t coming = 0;
              for (std::size_t i = from; i < to; ++i) {
                Wanted& file = wanted[i];
                if (current(file, reading, seen)) continue;
                changed.push_back(&file);
                coming += file.size;
              }
              for (Wanted* file : changed) {
                make(*file, reading, coming);
                coming -= std::min<std::size_t>(coming, file->size);
              }
            });
  // The list of the files' texts that the queues of earlier joins still hold serves this join
  // too while every text in it is current; otherwise a new list is made, from the first text
  // that differs.
  Outbox::List files = shared_files_.lock();
  const bool kept = files && files->texts.size() == wanted.size();
  std::shared_ptr<Outbox::Texts> fresh;
  std::size_t i = 0;
  for (Wanted& file : wanted) {
    if (file.read && !file.unreadable.empty()) {
      // The host hears of it once.
      if (unreadable_.insert(*file.path).second) {
        notice_(fmt::format("warning: the server cannot read {} ({}); members keep their "
                            "copies until it is repaired",
                            *file.path, file.unreadable));
      }
    } else if (file.read) {
      unreadable_.erase(*file.path);
    }
    Text& text = file.text;
    if (!fresh && kept && files->texts[i] == text) {
      ++i;
      continue;
    }
    if (!fresh) {
      fresh = std::make_shared<Outbox::Texts>();
      fresh->texts.reserve(wanted.size());
      if (kept) fresh->texts.assign(files->texts.begin(), files->texts.begin() + std::ptrdiff_t(i));
    }
    fresh->texts.push_back(std::move(text));
    ++i;
  }
  if (fresh || !files) {
    if (!fresh) fresh = std::make_shared<Outbox::Texts>();
    for (const Text& text : fresh->texts) fresh->bytes += text->size();
    files = fresh;
    shared_files_ = files;
  }
  const Text comments = share(write(ToClient{ToClient::Comments{index_.comments}}));
  const Text ready = share(write(ToClient{ToClient::Ready{}}));
  auto queue = std::make_shared<Outbox>(files->texts.size() + 3 + queue_messages_,
                                        welcome->size() + files->bytes + comments->size() +
                                            ready->size() + queue_bytes_);
  const std::uint64_t id = ++last_id_;
  clients_[id] = Client{name, role, std::nullopt, queue};
  send(id, welcome);
  send(id, files);
  send(id, comments);
  send(id, ready);
  presence();
  return Session(std::move(self), std::move(queue), id, pace_);
}

// Also after the client was dropped for a full queue: the others learn of it only now.
void Hub::leave(std::uint64_t id) {
  if (auto found = clients_.find(id); found != clients_.end()) {
    found->second.queue->close(false);
    clients_.erase(found);
  }
  // With nobody left the texts go, unless someone joined a moment ago: a team reconnecting
  // at once, or a member back after a dropped line, is sent what is already encoded.
  if (clients_.empty() && std::chrono::steady_clock::now() - last_join_ > kBurstKept) {
    burst_.clear();
  }
  presence();
}

void Hub::send(std::uint64_t id, const Text& text, Outbox::Whole whole) {
  if (written_ > flushed_ || !held_.empty()) {
    held_.push_back(Held{id, text, whole, written_});
    return;
  }
  deliver(id, text, whole);
}

void Hub::send(std::uint64_t id, const Outbox::List& list) {
  if (written_ > flushed_ || !held_.empty()) {
    held_.push_back(Held{id, nullptr, Outbox::Whole::No, written_, list});
    return;
  }
  deliver(id, nullptr, Outbox::Whole::No, list);
}

void Hub::deliver(std::uint64_t id, const Text& text, Outbox::Whole whole,
                  const Outbox::List& list) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  if (list ? found->second.queue->push(list) : found->second.queue->push(text, whole)) return;
  // Too slow to keep its room: what it has not read yet is dropped with it, so a member that
  // stops reading never holds memory; its connection ends at once.
  found->second.queue->close(true);
  clients_.erase(found);
}

void Hub::broadcast(std::optional<std::uint64_t> except, const ToClient& message,
                    Outbox::Whole whole) {
  const Text text = share(write(message));
  std::vector<std::uint64_t> ids;
  ids.reserve(clients_.size());
  for (const auto& [id, client] : clients_) {
    if (id != except) ids.push_back(id);
  }
  for (std::uint64_t id : ids) send(id, text, whole);
}

void Hub::presence() {
  std::vector<Person> people;
  people.reserve(clients_.size());
  for (const auto& [id, client] : clients_) people.push_back({client.name, client.role, client.open});
  std::stable_sort(people.begin(), people.end(),
                   [](const Person& a, const Person& b) { return a.name < b.name; });
  broadcast(std::nullopt, ToClient{ToClient::Presence{std::move(people)}}, Outbox::Whole::Presence);
}

ToClient Hub::stale(const std::string& path) const {
  ToClient::Stale message{path, std::nullopt};
  auto found = index_.files.find(path);
  if (found != index_.files.end()) {
    if (auto content = read(path)) message.current = std::pair{found->second, std::move(*content)};
  }
  return ToClient{std::move(message)};
}

Result<void> Hub::fits(const std::string& path, std::size_t bytes) const {
  if (quota_ == kNoQuota) return {};
  std::uint64_t total = 0;
  for (const auto& [other, rev] : index_.files) {
    if (other == path) continue;
    if (auto place = target(files_, other)) total += size_of(*place);
  }
  if (total + bytes > quota_) return fail(Error::message("the workspace is out of space"));
  return {};
}

Result<std::optional<stdfs::path>> Hub::copy_to_history(const stdfs::path& place,
                                                        std::uint64_t rev,
                                                        const std::string& path,
                                                        std::string* content) {
  if (!exists_here(place)) return std::optional<stdfs::path>{};
  auto old = fs::read_bytes(place, kMaxContentBytes + 1);
  if (!old) return fail(std::move(old).error());
  const stdfs::path copy = kept(folder_, rev, path);
  // The replaced file itself becomes the copy, under a second name (the new content goes in
  // as a new file), so nothing is written; where links are refused the bytes are copied.
  std::error_code error;
  if (stdfs::create_directories(copy.parent_path(), error)) {
    stdfs::permissions(copy.parent_path(), stdfs::perms::owner_all, error);
  }
  if (error || ::link(place.c_str(), copy.c_str()) != 0) {
    if (auto written = store(copy, *old); !written) return fail(std::move(written).error());
  }
  *content = std::move(*old);
  return std::optional<stdfs::path>{copy};
}

std::vector<Version> Hub::trim(Change& change) {
  std::uint64_t total = 0;
  if (quota_ != kNoQuota) {
    for (const Version& v : index_.history) total += size_of(kept(folder_, v.rev, v.path));
  }
  std::size_t drop = 0;
  const std::size_t count = index_.history.size();
  while (drop < count &&
         (count - drop > kMaxVersions || (quota_ != kNoQuota && total > quota_))) {
    const Version& oldest = index_.history[drop];
    total -= std::min(total, size_of(kept(folder_, oldest.rev, oldest.path)));
    ++drop;
  }
  std::vector<Version> dropped(index_.history.begin(), index_.history.begin() + drop);
  index_.history.erase(index_.history.begin(), index_.history.begin() + drop);
  change.drop_versions(drop);
  for (const Version& v : dropped) change.remove_kept(v.rev, v.path);
  return dropped;
}

void Hub::forget(const std::vector<Version>& versions) const {
  for (const Version& v : versions) (void)fs::remove_file(kept(folder_, v.rev, v.path));
}

void Hub::restore_trimmed(std::vector<Version> trimmed) {
  index_.history.insert(index_.history.begin(), std::make_move_iterator(trimmed.begin()),
                        std::make_move_iterator(trimmed.end()));
}

Result<std::optional<std::uint64_t>> Hub::put(std::uint64_t id, const std::string& by,
                                              const std::string& path,
                                              std::optional<std::uint64_t> base,
                                              std::string content) {
  auto found = index_.files.find(path);
  const bool exists = found != index_.files.end();
  if (exists ? (!base || *base != found->second) : base.has_value()) {
    return std::optional<std::uint64_t>{};
  }
  if (auto checked = check(path, content); !checked) return fail(std::move(checked).error());
  if (!exists) {
    if (index_.files.size() >= kMaxFiles) return fail(Error::message("the workspace is full"));
    const std::string lower = text::lower(path);
    for (const auto& [other, rev] : index_.files) {
      if (text::lower(other) == lower) {
        return fail(
            Error::message(fmt::format("{}: differs only in capitals from another file", path)));
      }
    }
  }
  if (auto room = fits(path, content.size()); !room) return fail(std::move(room).error());
  auto place = target(files_, path);
  if (!place) return fail(std::move(place).error());
  const std::uint64_t previous = exists ? found->second : 0;

  // The replaced content goes to the history first, but is listed there only once the new
  // content is current: a refused or failed write never leaves a version of nothing.
  std::string old;
  std::optional<stdfs::path> copy;
  Change change;
  if (exists) {
    auto copied = copy_to_history(*place, previous, path, &old);
    if (!copied) return fail(std::move(copied).error());
    copy = std::move(*copied);
    if (copy) change.write_kept(previous, path, old);
  }
  if (auto written = store(*place, content); !written) {
    if (copy) (void)fs::remove_file(*copy);
    return fail(std::move(written).error());
  }
  change.write_current(path, content);
  const std::uint64_t rev = ++index_.next;
  index_.files[path] = rev;
  change.next(rev);
  change.set_file(path, rev);
  std::vector<Version> trimmed;
  if (copy) {
    index_.history.push_back(Version{previous, path, by, now_seconds(), false});
    change.add_version(index_.history.back());
    trimmed = trim(change);
  }
  if (auto saved = save(change); !saved) {
    // Undo everything but the number taken, so the server, its index.json and the sender
    // (who is told) agree on the old content; numbers are never handed out twice.
    if (copy) {
      restore_trimmed(std::move(trimmed));
      std::erase_if(index_.history, [&](const Version& v) { return v.rev == previous; });
      (void)store(*place, old);
      (void)fs::remove_file(*copy);
      index_.files[path] = previous;
    } else if (exists) {
      index_.files[path] = previous;
    } else {
      index_.files.erase(path);
      (void)fs::remove_file(*place);
    }
    return fail(std::move(saved).error());
  }
  forget(trimmed);
  burst_.erase(path);
  digests_[path] = crypto::sha256(content);
  broadcast(id, ToClient{ToClient::File{path, rev, std::move(content), by}});
  return std::optional<std::uint64_t>{rev};
}

void Hub::remove(std::uint64_t id, const Client& client, const ToServer::Delete& message) {
  const std::string& path = message.path;
  auto found = index_.files.find(path);
  if (found == index_.files.end() || found->second != message.base) {
    send(id, stale(path));
    return;
  }
  auto rejected = [&](const Error& error) {
    send(id, ToClient{ToClient::Rejected{path, to_string(error)}});
  };
  auto place = target(files_, path);
  if (!place) return rejected(place.error());
  const std::uint64_t rev = found->second;
  std::string old;
  auto copy = copy_to_history(*place, rev, path, &old);
  if (!copy) return rejected(copy.error());
  Change change;
  if (*copy) change.write_kept(rev, path, old);
  index_.files.erase(found);
  change.drop_file(path);
  std::vector<Version> trimmed;
  if (*copy) {
    index_.history.push_back(Version{rev, path, client.name, now_seconds(), true});
    change.add_version(index_.history.back());
    trimmed = trim(change);
  }
  change.remove_current(path);
  // The file goes from disk only once the index that forgets it is saved, so a failed save
  // leaves the file current everywhere and the sender is told.
  if (auto saved = save(change); !saved) {
    index_.files[path] = rev;
    if (*copy) {
      restore_trimmed(std::move(trimmed));
      std::erase_if(index_.history, [&](const Version& v) { return v.rev == rev; });
      (void)fs::remove_file(**copy);
    }
    return rejected(saved.error());
  }
  (void)fs::remove_file(*place);
  forget(trimmed);
  burst_.erase(path);
  digests_.erase(path);
  broadcast(id, ToClient{ToClient::Deleted{path, client.name}});
  send(id, ToClient{ToClient::Stored{path, std::nullopt}});
}

void Hub::restore(std::uint64_t id, const Client& client, std::uint64_t rev) {
  auto version = std::find_if(index_.history.begin(), index_.history.end(),
                              [&](const Version& v) { return v.rev == rev; });
  if (version == index_.history.end()) {
    send(id, ToClient{ToClient::Rejected{"", "that version is no longer kept"}});
    return;
  }
  const std::string path = version->path;
  std::optional<std::uint64_t> base;
  if (auto current = index_.files.find(path); current != index_.files.end()) {
    base = current->second;
  }
  auto content = fs::read_text(kept(folder_, rev, path), kMaxContentBytes + 1);
  if (!content) {
    send(id, ToClient{ToClient::Rejected{path, to_string(content.error())}});
    return;
  }
  // Client 0 is nobody, so the new `file` reaches every client, the restoring one included.
  auto stored = put(0, client.name, path, base, std::move(*content));
  if (!stored) send(id, ToClient{ToClient::Rejected{path, to_string(stored.error())}});
}

void Hub::comment(const Client& client, ToServer::Comment message) {
  // Session::receive already made the text as it is kept.
  if (message.text.empty() || !index_.files.contains(message.path)) return;
  Change change;
  if (index_.comments.size() >= kMaxComments) {
    change.drop_comment(index_.comments.front().id);
    index_.comments.erase(index_.comments.begin());
  }
  const std::uint64_t comment = ++index_.next;
  index_.comments.push_back(
      Comment{comment, message.path, client.name, std::move(message.text), now_seconds()});
  change.next(comment);
  change.add_comment(index_.comments.back());
  (void)save(change, true);  // a failed save reaches index.json with the next one that works
  broadcast(std::nullopt, ToClient{ToClient::Comments{index_.comments}}, Outbox::Whole::Comments);
}

void Hub::uncomment(const Client& client, std::uint64_t comment) {
  const std::size_t removed = std::erase_if(index_.comments, [&](const Comment& c) {
    return c.id == comment && (client.role == Role::Owner || c.author == client.name);
  });
  if (removed == 0) return;
  Change change;
  change.drop_comment(comment);
  (void)save(change, true);
  broadcast(std::nullopt, ToClient{ToClient::Comments{index_.comments}}, Outbox::Whole::Comments);
}

void Hub::history(std::uint64_t id, const std::optional<std::string>& path) {
  std::vector<Version> versions;
  for (auto v = index_.history.rbegin(); v != index_.history.rend(); ++v) {
    if (versions.size() >= kHistoryAnswer) break;
    if (!path || v->path == *path) versions.push_back(*v);
  }
  send(id, ToClient{ToClient::History{std::move(versions)}});
}

void Hub::handle(std::uint64_t id, ToServer message) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  // A copy: a send below may drop this very client from the table.
  const Client client = found->second;
  const bool viewer = client.role == Role::Viewer;
  constexpr std::string_view kViewers = "viewers cannot change files";
  if (auto* put_message = std::get_if<ToServer::Put>(&message.value)) {
    if (viewer) return send(id, ToClient{ToClient::Rejected{put_message->path, std::string(kViewers)}});
    auto stored = put(id, client.name, put_message->path, put_message->base,
                      std::move(put_message->content));
    if (!stored) {
      send(id, ToClient{ToClient::Rejected{put_message->path, to_string(stored.error())}});
    } else if (*stored) {
      send(id, ToClient{ToClient::Stored{put_message->path, **stored}});
    } else {
      send(id, stale(put_message->path));
    }
  } else if (auto* del = std::get_if<ToServer::Delete>(&message.value)) {
    if (viewer) return send(id, ToClient{ToClient::Rejected{del->path, std::string(kViewers)}});
    remove(id, client, *del);
  } else if (auto* note = std::get_if<ToServer::Comment>(&message.value)) {
    comment(client, std::move(*note));
  } else if (auto* drop = std::get_if<ToServer::Uncomment>(&message.value)) {
    uncomment(client, drop->id);
  } else if (auto* asked = std::get_if<ToServer::History>(&message.value)) {
    history(id, asked->path);
  } else if (auto* back = std::get_if<ToServer::Restore>(&message.value)) {
    if (viewer) return send(id, ToClient{ToClient::Rejected{"", std::string(kViewers)}});
    restore(id, client, back->rev);
  } else if (auto* open = std::get_if<ToServer::Open>(&message.value)) {
    // Every member sees the path in presence: only a path that could be shared is shown.
    if (open->path && !shareable(*open->path)) return;
    found->second.open = open->path;
    presence();
  }
  // hello: the login has already happened
}

// ---- the handles ----

Result<Workspace> Workspace::open(const stdfs::path& folder, std::uint64_t quota) {
  std::error_code error;
  if (stdfs::create_directories(folder, error)) {
    stdfs::permissions(folder, stdfs::perms::owner_all, error);
  }
  if (!error && stdfs::create_directories(folder / "files", error)) {
    stdfs::permissions(folder / "files", stdfs::perms::owner_all, error);
  }
  if (error) return fail(Error::io(error));
  Index index;
  const stdfs::path file = index_file(folder);
  std::optional<Error> broken;
  if (auto text = fs::read_text(file, 64u << 20)) {
    auto read = read_index(*text);
    if (read) {
      index = std::move(*read);
    } else {
      broken = Error::parse(fmt::format("{}: {}", file.string(), read.error().payload()));
    }
  } else if (text.error().code() != std::errc::no_such_file_or_directory) {
    return fail(std::move(text).error());
  }
  // What the journal holds is newer than index.json or as new; after a power cut index.json
  // may even be half written. The replayed index is written back at once, and `recover`
  // below flushes it with the files the replay wrote.
  Digests digests;
  auto replayed = Journal::replay(folder, index, digests);
  if (!replayed) return fail(std::move(replayed).error());
  if (*replayed) {
    if (auto written = fs::write_private_unflushed(file, pretty(index)); !written) {
      return fail(std::move(written).error());
    }
  } else if (broken) {
    return fail(std::move(*broken));
  }
  if (index.workspace.empty()) {
    auto id = random_hex();
    if (!id) return fail(std::move(id).error());
    index.workspace = std::move(*id);
    if (auto written = write_json(file, index); !written) return fail(std::move(written).error());
  }
  if (auto mended = recover(folder, index, digests); !mended) {
    return fail(std::move(mended).error());
  }
  const std::uint64_t generation = *replayed ? **replayed + 1 : 1;
  return Workspace(
      std::make_shared<Hub>(folder, std::move(index), std::move(digests), quota, generation));
}

Session Workspace::join(const std::string& name, Role role) { return join(name, role, looks()); }

std::uint64_t Workspace::looks() const { return hub_->looks.load(); }

Session Workspace::join(const std::string& name, Role role, std::uint64_t looks_at_connect) {
  std::lock_guard lock(hub_->lock);
  return hub_->join(hub_, name, role, looks_at_connect);
}

stdfs::path Workspace::folder() const { return hub_->folder(); }

void Workspace::notices(Notices notices) {
  std::lock_guard lock(hub_->lock);
  hub_->notices(std::move(notices));
}

Index Workspace::index() const {
  std::lock_guard lock(hub_->lock);
  return hub_->index();
}

void Workspace::limit_queues(std::size_t messages, std::size_t bytes) {
  std::lock_guard lock(hub_->lock);
  hub_->limit_queues(messages, bytes);
}

void Workspace::pace(Pace pace) {
  std::lock_guard lock(hub_->lock);
  hub_->pace(pace);
}

Session::Session(Session&& other) noexcept
    : hub_(std::move(other.hub_)), queue_(std::move(other.queue_)),
      id_(std::exchange(other.id_, 0)), pace_(other.pace_), comments_(other.comments_),
      opens_(other.opens_), held_(std::move(other.held_)),
      held_bytes_(std::exchange(other.held_bytes_, 0)), open_(std::move(other.open_)) {}

Session::~Session() {
  if (!hub_ || id_ == 0) return;
  std::lock_guard lock(hub_->lock);
  hub_->leave(id_);
}

namespace {

// What a held message costs the session's room: its texts and a little for the rest.
std::size_t held_size(const ToServer& message) {
  constexpr std::size_t kOverhead = 64;
  if (auto* note = std::get_if<ToServer::Comment>(&message.value)) {
    return kOverhead + note->path.size() + note->text.size();
  }
  if (auto* put = std::get_if<ToServer::Put>(&message.value)) {
    return kOverhead + put->path.size() + put->content.size();
  }
  return kOverhead;
}

bool paced(const ToServer& message) {
  return std::holds_alternative<ToServer::Comment>(message.value) ||
         std::holds_alternative<ToServer::Uncomment>(message.value);
}

void hold(std::deque<ToServer>& held, std::size_t& bytes, ToServer message) {
  bytes += held_size(message);
  held.push_back(std::move(message));
}

}  // namespace

bool Session::receive(std::string_view text) {
  auto message = read_to_server(text);
  if (!message) return false;
  const auto now = Clock::now();
  if (auto* note = std::get_if<ToServer::Comment>(&message->value)) {
    // Made here, once, as the hub keeps it: a long text waits no longer than its kept part.
    note->text = comment_text(note->text);
  }
  if (std::holds_alternative<ToServer::Open>(message->value)) {
    // Only the latest report of the open file matters to the others; it never waits for the
    // comments before it.
    if (!open_ && allows(opens_, now)) {
      take(opens_, std::move(*message));
    } else {
      open_ = std::move(*message);
    }
  } else if (!held_.empty()) {
    // Everything else keeps its order behind the comments that wait.
    hold(held_, held_bytes_, std::move(*message));
  } else if (!paced(*message)) {
    handle(std::move(*message));
  } else if (allows(comments_, now)) {
    take(comments_, std::move(*message));
  } else {
    hold(held_, held_bytes_, std::move(*message));
  }
  return true;
}

std::optional<Session::Clock::time_point> Session::due() const {
  std::optional<Clock::time_point> out;
  if (!held_.empty()) out = next(comments_);
  if (open_ && (!out || next(opens_) < *out)) out = next(opens_);
  return out;
}

void Session::release() {
  while (!held_.empty()) {
    const bool counted = paced(held_.front());
    if (counted && !allows(comments_, Clock::now())) break;
    ToServer message = std::move(held_.front());
    held_.pop_front();
    held_bytes_ -= std::min(held_bytes_, held_size(message));
    if (counted) {
      take(comments_, std::move(message));
    } else {
      handle(std::move(message));
    }
  }
  if (open_ && allows(opens_, Clock::now())) {
    ToServer message = std::move(*open_);
    open_.reset();
    take(opens_, std::move(message));
  }
}

bool Session::allows(const Account& account, Clock::time_point now) const {
  return next(account) <= now;
}

Session::Clock::time_point Session::next(const Account& account) const {
  return account.paid - pace_.every * std::int64_t(pace_.burst);
}

void Session::take(Account& account, ToServer message) {
  const auto start = Clock::now();
  account.paid = std::max(account.paid, start) + pace_.every;
  handle(std::move(message));
  const auto end = Clock::now();
  if (next(account) > end) account.paid += end - start;
}

void Session::handle(ToServer message) {
  std::uint64_t before = 0, after = 0;
  {
    std::lock_guard lock(hub_->lock);
    before = hub_->written();
    hub_->handle(id_, std::move(message));
    after = hub_->written();
  }
  if (after != before) hub_->flush(after);
}

bool Session::alive() const {
  if (id_ == 0) return false;
  std::lock_guard lock(hub_->lock);
  return hub_->has(id_);
}

}  // namespace kestov::live::server
