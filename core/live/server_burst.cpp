#include "live/server_burst.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "live/messages.hpp"
#include "live/server.hpp"

namespace kestov::live::server {
namespace {

namespace stdfs = std::filesystem;
using Text = Outbox::Text;

// The clock the kernel stamps file times with, in nanoseconds since 1970.
std::int64_t coarse_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

BurstCache::BurstCache(stdfs::path files)
    : files_(std::move(files)), notify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

BurstCache::~BurstCache() {
  if (notify_ >= 0) ::close(notify_);
}

bool BurstCache::quiet() {
  if (notify_ < 0) return false;
  // Any report at all is a change: the folders watched hold nothing but shared files.
  alignas(struct inotify_event) char buffer[64 * 1024];
  while (::read(notify_, buffer, sizeof buffer) > 0) watched_ = false;
  return watched_;
}

// Each file is watched itself, not only through its folder: a write through a hard link
// elsewhere reaches the file's own watchers alone.
constexpr std::uint32_t kFileChanges =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
constexpr std::uint32_t kFolderChanges =
    kFileChanges | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ONLYDIR;

bool BurstCache::watch(const std::map<std::string, std::uint64_t>& files) {
  watched_ = false;
  unwatched_ = false;
  if (notify_ < 0) return false;
  // What was reported before is older than the look that follows.
  alignas(struct inotify_event) char buffer[64 * 1024];
  while (::read(notify_, buffer, sizeof buffer) > 0) {
  }
  // Every folder of the workspace again (one made since was not watched, and a watch on one
  // removed and made again is gone; adding a watch one has keeps it); the files as the look
  // reaches them.
  if (::inotify_add_watch(notify_, files_.c_str(), kFolderChanges) < 0) return false;
  std::set<std::string_view> folders;
  for (const auto& [path, rev] : files) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      folders.insert(std::string_view(path).substr(0, slash));
    }
  }
  for (std::string_view folder : folders) {
    // Past the kernel's count of watches every join looks for itself, as without any.
    if (::inotify_add_watch(notify_, (files_ / folder).c_str(), kFolderChanges) < 0) return false;
  }
  return true;
}

bool BurstCache::current(Wanted& file, BurstRead& reading, bool quiet, bool watching) const {
  Burst& cached = *file.cached;
  // A text in a block that mostly holds texts gone since is made again, so that the block
  // can go.
  const bool usable = cached.rev == file.rev && cached.text && !cached.text->sparse();
  if (quiet && usable) {
    file.text = cached.text;
    return true;
  }
  // The text is checked against the file first, which the host may have changed or removed
  // since. The folders of the workspace are opened once for each thread of the join, and each
  // file looked at from its folder.
  // Watched before it is looked at: a change after the look is reported.
  if (watching && ::inotify_add_watch(notify_, (files_ / *file.path).c_str(), kFileChanges) < 0 &&
      errno != ENOENT) {
    unwatched_ = true;
  }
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

void BurstCache::make(Wanted& file, BurstRead& reading, std::size_t coming) const {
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
  if (file.unreadable.empty()) file.digest = crypto::sha256(reading.buffer);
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

Text BurstCache::BurstRead::keep(std::string& text, std::size_t coming) {
  // Counted while it lives, so the joins know what the bursts of the members hold.
  const auto counted = [this](const Frame* frame) {
    const std::size_t size = frame->size();
    held->fetch_add(size);
    return Text(frame, [held = held, size](const Frame* gone) {
      held->fetch_sub(size);
      delete gone;
    });
  };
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
      return counted(new Frame(block, std::string_view(at, text.size())));
    }
  }
  return counted(new Frame(std::move(text)));
}

std::size_t BurstCache::superseded() const {
  std::size_t cached = 0;
  for (const auto& [path, burst] : burst_) {
    if (burst.text) cached += burst.text->size();
  }
  const std::size_t held = held_->load();
  return held > cached ? held - cached : 0;
}

Outbox::List BurstCache::texts(const std::map<std::string, std::uint64_t>& files,
                               const Notices& notice, Digests& read) {
  last_join_ = std::chrono::steady_clock::now();
  std::vector<Wanted> wanted;
  wanted.reserve(files.size());
  // Both in path order: the cache is walked beside the index, not searched for every path.
  auto cached = burst_.begin();
  for (const auto& [path, rev] : files) {
    while (cached != burst_.end() && cached->first < path) ++cached;
    if (cached == burst_.end() || cached->first != path) {
      cached = burst_.emplace_hint(cached, path, Burst{});
    }
    wanted.emplace_back(&path, rev, &cached->second);
  }
  // Quiet means unchanged since the watch was set up before the last look: that look's texts
  // are the files as they are now. Otherwise this join looks, the watch set up first.
  const bool still = quiet();
  const bool watching = !still && watch(files);
  const std::int64_t looked = coarse_now();
  share_out(wanted.size(), std::min(Runtime::hardware_threads(), 4u), 256,
            [&](std::size_t from, std::size_t to) {
              BurstRead reading(files_, held_);
              reading.looked = looked;
              // Every file checked first, so the texts to make are known before any is made.
              std::vector<Wanted*> changed;
              std::size_t coming = 0;
              for (std::size_t i = from; i < to; ++i) {
                Wanted& file = wanted[i];
                if (current(file, reading, still, watching)) continue;
                changed.push_back(&file);
                coming += file.size;
              }
              for (Wanted* file : changed) {
                make(*file, reading, coming);
                coming -= std::min<std::size_t>(coming, file->size);
              }
            });
  // After a quiet join the watches stand as they were; after a look, as it set them.
  if (!still) watched_ = watching && !unwatched_;
  // The list of the files' texts that the queues of earlier joins still hold serves this join
  // too while every text in it is current; otherwise a new list is made, from the first text
  // that differs.
  Outbox::List list = shared_files_.lock();
  const bool kept = list && list->texts.size() == wanted.size();
  std::shared_ptr<Outbox::Texts> fresh;
  std::size_t i = 0;
  for (Wanted& file : wanted) {
    if (file.read && !file.unreadable.empty()) {
      // The host hears of it once.
      if (unreadable_.insert(*file.path).second) {
        notice(fmt::format("warning: the server cannot read {} ({}); members keep their "
                           "copies until it is repaired",
                           *file.path, file.unreadable));
      }
    } else if (file.read) {
      unreadable_.erase(*file.path);
      read.emplace(*file.path, std::move(file.digest));
    }
    Text& text = file.text;
    if (!fresh && kept && list->texts[i] == text) {
      ++i;
      continue;
    }
    if (!fresh) {
      fresh = std::make_shared<Outbox::Texts>();
      fresh->texts.reserve(wanted.size());
      if (kept) fresh->texts.assign(list->texts.begin(), list->texts.begin() + std::ptrdiff_t(i));
    }
    fresh->texts.push_back(std::move(text));
    ++i;
  }
  if (fresh || !list) {
    if (!fresh) fresh = std::make_shared<Outbox::Texts>();
    for (const Text& text : fresh->texts) fresh->bytes += text->size();
    list = fresh;
    shared_files_ = list;
  }
  return list;
}

void BurstCache::idle() {
  if (std::chrono::steady_clock::now() - last_join_ > kBurstKept) burst_.clear();
}

}  // namespace kestov::live::server
