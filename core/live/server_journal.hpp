#pragma once
// The hub's write-ahead journal. Every change the hub makes is written to the data folder as
// before (index.json rewritten whole, files/ and history/ replaced through temporary files),
// but none of those writes is flushed; instead the change, with every byte it wrote, is
// appended to a journal file, and one flush of that file makes a whole group of changes
// durable. Opening a data folder replays the journal over the folder, so a power cut loses
// nothing that was acknowledged, then flushes the folder once.
//
// Two journal files take turns (journal-1, journal-2), each holding one generation: a record
// of the whole index as the generation began, then the changes made since. When one grows
// past its room the next generation begins in the other file; the older one is reused only
// once the folder has been flushed, so the two hold consecutive generations and replaying the
// older and then the newer always ends in the newest state. A record carries its generation,
// its number in it and a hash of its bytes: a torn record, or what an older generation left
// behind it, ends the replay of that file. Journal files are written in place over zeros
// written once, so flushing one moves only its data, not its size.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "live/server.hpp"

namespace kestov::live::server {

// Writes a file of the data folder (owner only, missing folders below `folder` made owner
// only), unflushed; its temporary file from `reserve` when one is given.
[[nodiscard]] Result<void> store_private(const std::filesystem::path& folder,
                                         const std::filesystem::path& file,
                                         std::string_view bytes, fs::Reserve* reserve = nullptr);

// One change as the journal keeps it: the steps, in the order the hub made them.
class Change {
 public:
  void next(std::uint64_t next);
  void set_file(std::string_view path, std::uint64_t rev);
  void drop_file(std::string_view path);
  void add_version(const Version& version);
  void drop_versions(std::size_t count);  // the oldest ones
  void add_comment(const Comment& comment);
  void drop_comment(std::uint64_t id);
  void write_current(std::string_view path, std::string_view bytes);  // below files/
  void remove_current(std::string_view path);
  void write_kept(std::uint64_t rev, std::string_view path, std::string_view bytes);
  void remove_kept(std::uint64_t rev, std::string_view path);
  // The SHA-256 of the content a current file holds: what a restart checks the file against.
  // A snapshot records it for every file; a join records it for a file the host rewrote by
  // hand, which the journal then vouches for as it is on disk.
  void file_digest(std::string_view path, std::string_view digest);

  void append(const Change& other) { bytes_ += other.bytes_; }
  bool empty() const { return bytes_.empty(); }
  void clear() { bytes_.clear(); }
  const std::string& bytes() const { return bytes_; }
  // The whole index as one record, with the digest of each current file that `digests` holds:
  // what a generation starts from.
  static Change snapshot(const Index& index, const Digests& digests);

 private:
  void op(std::uint8_t code);
  void number(std::uint64_t n);
  void text(std::string_view text);
  std::string bytes_;
};

class Journal {
 public:
  // For a folder whose index is now `index`; nothing is written until the first change.
  // `generation` is the one the first change opens (one past any already on disk).
  Journal(std::filesystem::path folder, std::uint64_t generation, const Index& index,
          const Digests& digests);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // Adds a change to the journal, unflushed; the caller holds the hub lock. On failure no
  // part of the change's record reads as one.
  [[nodiscard]] Result<void> append(const Change& change);
  // Takes back the change the last `append` added, for a change that is undone: its record's
  // head is overwritten in place (which takes no room on a full disk), so a replay ends before
  // it, and the next change goes where it was. The erasure is flushed with the next `sync`.
  [[nodiscard]] Result<void> retract();
  // Whether the current file is past its room and the older one may take the next generation.
  bool due() const;
  // Begins the next generation with the index as it is now; the caller holds the hub lock.
  [[nodiscard]] Result<void> turn(const Index& index, const Digests& digests);
  // Whether a turn waits for the data folder to be flushed before the older file is free.
  bool turned() const { return turned_; }
  // The folder has been flushed since the last turn: the older file may be written again.
  void settled() { turned_ = false; }
  // What `sync` must flush for the changes appended so far; taken under the hub lock.
  struct Pending {
    int fds[2] = {-1, -1};
  };
  Pending pending();
  // Without the hub lock: flushes what `pending` named.
  [[nodiscard]] static Result<void> sync(const Pending& pending);

  // Applies the journal files of `folder` to `index` (read from index.json, or empty when it
  // could not be read) and to the folder's files, unflushed: every record is read first, then
  // each file the journal wrote or removed is given its last content, and only where the disk
  // holds another. `digests` becomes the journal's word on the current files' contents (from
  // the contents it wrote, or the digests a generation began with). Answers the last
  // generation found, or none when there is no journal to replay.
  [[nodiscard]] static Result<std::optional<std::uint64_t>> replay(
      const std::filesystem::path& folder, Index& index, Digests& digests);

  static std::filesystem::path file(const std::filesystem::path& folder, int which);

 private:
  struct File {
    int fd = -1;
    std::uint64_t used = 0;    // where the next record goes
    std::uint64_t zeroed = 0;  // bytes on disk (records, then zeros)
    bool dirty = false;
  };
  [[nodiscard]] Result<void> open(File& file, int which);
  [[nodiscard]] Result<void> put(File& file, const std::string& payload);
  [[nodiscard]] Result<void> erase(File& file, std::uint64_t at);

  std::filesystem::path folder_;
  File files_[2];
  std::uint64_t generation_;
  std::uint64_t seq_ = 0;
  std::string start_;  // the first record of the generation, until it is written
  std::uint64_t begun_ = 0;  // the bytes of that record, once written
  bool turned_ = false;
  // Where the last appended change's record begins, until another record follows it.
  struct Last {
    File* file = nullptr;
    std::uint64_t at = 0;
  };
  Last last_;
};

}  // namespace kestov::live::server
