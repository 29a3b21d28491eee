#pragma once
// The hub of a running collaboration server: the live state of one opened data folder (its
// index, the connected members and their outgoing queues) behind one lock, and the rules every
// message of a logged-in member goes through. Its handles are `Workspace`
// (live/server_workspace.hpp), which the accept loop and every connection share, and one
// `Session` per connection (live/server_session.hpp). The data folder's files are
// live/server.hpp.
//
// Everything here runs under the hub's one lock, file writes included, so every client sees the
// changes in one order. The writes are not flushed under the lock: each change is also appended
// to the journal (live/server_journal.hpp), and the messages that tell of a change wait (in
// live/server_flush.hpp) until one flush of the journal, made outside the lock, covers it and
// every change made meanwhile.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "live/messages.hpp"
#include "live/server.hpp"
#include "live/server_burst.hpp"
#include "live/server_flush.hpp"
#include "live/server_journal.hpp"
#include "live/server_outbox.hpp"
#include "live/server_session.hpp"

namespace kestov::live::server {

struct Client {
  std::string name;
  Role role = Role::Viewer;
  std::optional<std::string> open;
  std::shared_ptr<Outbox> queue;
};

class Hub {
 public:
  Hub(std::filesystem::path folder, Index index, Digests digests, std::uint64_t quota,
      std::uint64_t generation);

  std::mutex lock;

  const std::filesystem::path& folder() const { return folder_; }
  const Index& index() const { return index_; }
  void limit_queues(std::size_t messages, std::size_t bytes) {
    queue_messages_ = messages;
    queue_bytes_ = bytes;
  }
  void notices(Notices notices) { notice_ = std::move(notices); }
  void pace(Pace pace) { pace_ = pace; }
  // Whether a join waits under a cap of `bursts` bytes: while members hold burst texts the
  // cache no longer holds and all the burst texts together take the cap. So they take the cap
  // and one join's texts at most, and a workspace larger than the cap still joins once no
  // member holds an older copy of it.
  bool bursts_full(std::size_t bursts) const {
    return burst_.held() >= bursts && burst_.superseded() > 0;
  }

  Session join(std::shared_ptr<Hub> self, const std::string& name, Role role);
  void leave(std::uint64_t id);
  // Counts the changes written so far; a message that wrote calls `flush` with the count after.
  std::uint64_t written() const { return waiting_.written(); }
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
  // Every change ends here: the change (every step it made, `change`) goes to the journal,
  // index.json is replaced, both unflushed, and the change is counted. A change that fails is
  // undone whole by its caller, and nothing of it stays in the journal, so a restart never
  // brings back what its sender was told was refused. A change that stays in memory when the
  // save fails (`kept`) goes to the journal with the next save that works.
  [[nodiscard]] Result<void> save(const Change& change, bool kept = false);
  // The first half of `save`: the change (after any carried ones) to the journal. A put writes
  // its content between the two halves, so that a kill at any point leaves either the state
  // before the change or one its record brings back.
  [[nodiscard]] Result<void> record_change(const Change& change, bool kept);
  // The second half: index.json replaced and the change counted. When that fails the record
  // is taken back and the failure returned, unless the change is `kept`; a record that cannot
  // be taken back stays in the journal, and the change is done after all (success).
  [[nodiscard]] Result<void> finish(bool kept);
  // Takes the last record back and counts that, so what the sender is told next waits for the
  // flush that makes the erasure durable. False when it could not be erased.
  bool take_back();
  // Puts the content a failed put replaced back in its place from its history copy (a rename,
  // which takes no room on a full disk).
  void put_back(const std::filesystem::path& place, const std::filesystem::path& copy,
                const std::string& old);
  // A change of the comments alone goes to the journal only, counted as a save: rewriting
  // index.json would cost every comment the whole list's text. index.json takes the comments
  // with the next save, and a restart replays the journal, which holds them meanwhile. A
  // change the journal cannot take goes with the next record or save that works.
  void record(const Change& change);
  // The host may rewrite a shared file by hand while the server runs, and a join then serves
  // it as it is: the digests of what the join read (`read`) go to the journal where they
  // differ from what it vouches for, so a restart keeps serving such a file, while one that
  // holds neither (a change of the server's own that a power cut tore) still goes aside.
  void vouch(const Digests& read);
  // Writes a file of the data folder (owner only, missing folders made owner only), unflushed.
  [[nodiscard]] Result<void> store(const std::filesystem::path& file, std::string_view bytes);
  // The content a change replaces, copied to its history file; none when the file is
  // missing on disk (nothing to keep).
  [[nodiscard]] Result<std::optional<std::filesystem::path>> copy_to_history(
      const std::filesystem::path& place, std::uint64_t rev, const std::string& path,
      std::string* content);
  // Drops the oldest versions past the count or the quota; returns them so their copies go
  // only once the index that forgets them is saved. The change records both.
  std::vector<Version> trim(Change& change);
  void forget(const std::vector<Version>& versions) const;
  void restore_trimmed(std::vector<Version> trimmed);
  [[nodiscard]] Result<void> fits(const std::string& path, std::size_t bytes) const;

  // Queues the text now, or after the flush of the changes written so far when there are some
  // (or texts already wait), so no member hears of a change before it is on disk.
  void send(std::uint64_t id, const Outbox::Text& text, Outbox::Whole whole = Outbox::Whole::No);
  void send(std::uint64_t id, const Outbox::List& list);
  // `list` when there is one, else `text`.
  void deliver(std::uint64_t id, const Outbox::Text& text, Outbox::Whole whole,
               const Outbox::List& list = nullptr);
  void send(std::uint64_t id, const ToClient& message);
  void broadcast(std::optional<std::uint64_t> except, const ToClient& message,
                 Outbox::Whole whole = Outbox::Whole::No);
  void broadcast(std::optional<std::uint64_t> except, const Outbox::Text& text,
                 Outbox::Whole whole);
  // The `comments` message of the list as it is now: made from each comment's text, kept from
  // its first message on, so a comment costs copying the list's text rather than writing it,
  // and made once for every member and join until the list changes.
  Outbox::Text comments_message();
  void presence();
  ToClient stale(const std::string& path) const;

  std::filesystem::path folder_;
  std::filesystem::path files_;
  Index index_;
  Digests digests_;  // of the current files, for the journal's generations to begin with
  std::map<std::uint64_t, Client> clients_;
  std::uint64_t last_id_ = 0;
  std::uint64_t quota_;
  std::size_t queue_messages_ = kQueueMessages;
  std::size_t queue_bytes_ = kQueueBytes;
  Pace pace_;
  // The pace accounts of each member with a session, which its sessions share.
  std::map<std::string, std::weak_ptr<Session::Accounts>, std::less<>> accounts_;
  BurstCache burst_;
  Notices notice_;  // standard error unless replaced

  FlushQueue waiting_;
  std::mutex flushing_;  // taken before the hub lock, never while holding it
  Journal journal_;
  // Every change makes new files (the new content, index.json's temporary file): made ahead
  // in batches, they cost little each (see fs::Reserve).
  fs::Reserve reserve_{folder_};
  PrettyIndex pretty_;
  Change carried_;  // steps of changes whose save failed, for the next save's record
  Change recorded_carried_;  // what the last record carried, back in `carried_` if taken back
  // One server at a time on the data folder: a lock held as long as the hub lives.
  std::optional<fs::Lock> serving_;

 public:
  void hold(fs::Lock lock) { serving_ = std::move(lock); }
  std::unordered_map<std::uint64_t, std::string> comment_texts_;  // by comment id
  Outbox::Text comments_;  // none once the list changed
};

}  // namespace kestov::live::server
