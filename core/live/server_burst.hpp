#pragma once
// The join burst's `file` texts of a running collaboration server, kept while their revision
// is current and members are connected (or were a moment ago): every join meanwhile shares
// them, so a hundred joins hold the workspace once and read and encode it once, however fast
// each drains its queue. The hub (live/server_hub.hpp) asks for them under its lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "live/files.hpp"
#include "live/server.hpp"
#include "live/server_outbox.hpp"

namespace kestov::live::server {

using Notices = std::function<void(const std::string&)>;
// The reason a join burst gives for a shared file the server cannot read.
inline constexpr std::string_view kUnreadable =
    "the server cannot read this file, so every member keeps their copy until its host repairs it";

class BurstCache {
 public:
  explicit BurstCache(std::filesystem::path files);
  ~BurstCache();
  BurstCache(const BurstCache&) = delete;
  BurstCache& operator=(const BurstCache&) = delete;

  // Each file's text of a join, in path order (`files`: path to revision), as the files are at
  // the join itself: every file is checked against its stamp and read again where it changed,
  // a large workspace's by a few threads at once (a first join reads and makes all of it),
  // unless the kernel reported no change below `files/` since the last such look, which then
  // stands for one of this join's own. A file the server cannot read goes as a refusal with
  // kUnreadable; the host hears of it once, by `notice`. `read` gains the digest of every file
  // this join read, as it read it.
  Outbox::List texts(const std::map<std::string, std::uint64_t>& files, const Notices& notice,
                     Digests& read);
  // A change made the path's text old.
  void forget(const std::string& path) { burst_.erase(path); }
  // The bytes of the file texts that joins made and that live on though the cache holds newer
  // ones: those of members whose queues still hold a burst of files changed since. Under the
  // hub lock.
  std::size_t superseded() const;
  // The bytes of every file text made for a join that is still alive, the cache's included.
  std::size_t held() const { return held_->load(); }
  // The last member left: with nobody left the texts go, unless someone joined a moment ago:
  // a team reconnecting at once, or a member back after a dropped line, is sent what is
  // already encoded.
  void idle();

 private:
  using Text = Outbox::Text;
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
  // One file of a join's burst.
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
    std::string digest;  // of the content read, when it was
  };
  // What one thread of a join uses for each of its files: the folders of `files/`, each
  // opened once, the buffer a file is read into and the one its text is made in, and the block
  // texts are copied into.
  struct BurstRead {
    BurstRead(const std::filesystem::path& files,
              std::shared_ptr<std::atomic<std::size_t>> held)
        : targets(files), held(std::move(held)) {}
    // The file system's clock (which stamps file times) just before the join looked at any
    // file: a file changed at or after it may change again within the same tick of that clock
    // without its stamp showing it.
    std::int64_t looked = 0;
    Targets targets;
    std::string buffer;
    std::string text;
    std::shared_ptr<TextBlock> block;  // none until the thread makes many texts
    std::shared_ptr<std::atomic<std::size_t>> held;  // see `held_`
    // `text` as the frame it stays: copied into the block, or into a new one while `coming`
    // (the bytes of the thread's files still to read, this one's among them) is many texts'
    // worth, sized to them when they fill less than a full one, since a block stays whole while
    // any text in it lives; a frame of its own when it is large or few texts follow.
    Text keep(std::string& text, std::size_t coming);
  };
  // Whether the text `burst_` holds for `file` is current, the file unchanged since; it is then
  // `file`'s. A join looks at every file, whoever holds the text, since the host may change
  // `files/` by hand at any time, even between two joins a moment apart; unless nothing there
  // changed since the last look (`quiet`); `watching`: the file is watched before it is looked
  // at. Neither this nor `make` touches anything of the cache but the file's entry of `burst_`
  // (and `unwatched_`), so a join's threads may handle several files at once.
  bool current(Wanted& file, BurstRead& reading, bool quiet, bool watching) const;
  // Whether the kernel reported no change below `files/` since the last look, every file
  // watched before it was looked at; false when it cannot tell. Takes the reports.
  bool quiet();
  // Watches `files/` and the folders of `files` (again) just before a look at every file, which
  // watches each file as it reaches it; false when the kernel watches none.
  bool watch(const std::map<std::string, std::uint64_t>& files);
  // Reads `file` and makes its text; `coming` as for BurstRead::keep.
  void make(Wanted& file, BurstRead& reading, std::size_t coming) const;

  std::filesystem::path files_;
  // The bytes of every file text made for a join that is still alive, wherever it is held.
  std::shared_ptr<std::atomic<std::size_t>> held_ = std::make_shared<std::atomic<std::size_t>>(0);
  int notify_ = -1;  // the inotify descriptor; none when the kernel gives none
  bool watched_ = false;  // everything was watched at the last look
  mutable std::atomic<bool> unwatched_{false};  // a file of the look could not be watched
  std::map<std::string, Burst> burst_;
  // The burst's file texts in path order, as the queues of the latest joins hold them.
  std::weak_ptr<const Outbox::Texts> shared_files_;
  static constexpr std::chrono::seconds kBurstKept{30};
  std::chrono::steady_clock::time_point last_join_{};
  std::set<std::string> unreadable_;  // shared files the host has been told the server cannot read
};

}  // namespace kestov::live::server
