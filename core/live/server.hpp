#pragma once
// The collaboration server's workspace: its data folder (members.json, index.json, files/,
// history/), the member list the `kestov server` commands change, and the hub that every
// connection of a running server works on under one lock. server_store.cpp holds the data
// folder, server_hub.cpp the hub with its queues and handles; the network side is live/serve.hpp.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
// Brings a data folder back in line with its index after a server was killed at any point of a
// change, and makes it private. A history copy the index does not list is the content of a
// change that never reached the index: when it holds the current revision of its file, it is
// that file's content again (the killed change had already replaced it); otherwise it goes. A
// file below `files` that the index does not list goes (a killed put of a new file), and so do
// temporary files of killed writes. Every folder becomes 0700 and every file 0600. Runs under
// the member lock, so a `kestov server add` at the same moment keeps its temporary file.
[[nodiscard]] Result<void> recover(const std::filesystem::path& folder, const Index& index);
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

// Memory that the texts one thread of a join makes are copied into (server_hub.cpp).
struct TextBlock;

// One frame's text. Its bytes are its own, or lie in a block that many texts made at once
// share, which the frame keeps while it lives.
class Frame {
 public:
  explicit Frame(std::string text) : own_(std::move(text)), bytes_(own_) {}
  Frame(std::shared_ptr<TextBlock> block, std::string_view bytes);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame();

  std::string_view bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  // Whether it lies in a block that mostly holds texts gone since: kept on, it keeps them.
  bool sparse() const;
  // A frame reads as its text.
  operator std::string() const { return std::string(bytes_); }
  friend bool operator==(const Frame& frame, std::string_view text) {
    return frame.bytes_ == text;
  }

 private:
  std::string own_;
  std::shared_ptr<TextBlock> block_;
  std::string_view bytes_;
};

// The outgoing queue of one client: ready-made frame texts, shared between the clients that
// receive the same message. The hub pushes under its lock and never waits; the connection pops.
class Outbox {
 public:
  using Text = std::shared_ptr<const Frame>;
  // Texts that go one after another, made once and queued for many clients (a join burst's
  // files): a queue holds the list, not a copy of it.
  struct Texts {
    std::vector<Text> texts;
    std::size_t bytes = 0;  // of all the texts together
  };
  using List = std::shared_ptr<const Texts>;

  Outbox(std::size_t max_messages, std::size_t max_bytes)
      : max_messages_(max_messages), max_bytes_(max_bytes) {}

  // Texts that state a whole list: a newer one makes an older one still queued useless, so
  // the older is taken out and a queue holds one list of each kind at most, however fast the
  // lists change. The newer goes last, after everything queued before it.
  enum class Whole { No, Comments, Presence };

  // False, and nothing queued, when the queue is closed or this text would pass a limit.
  bool push(Text text, Whole whole = Whole::No);
  // Every text of the list, in order, as if pushed one by one (each counts against the limits).
  bool push(List list);
  // No more pushes. With `discard` (the client was too slow) what is queued is dropped too,
  // and the waker is called even while a text is still being sent.
  void close(bool discard);
  // Closed with `discard`: the connection ends at once, whatever it is sending.
  bool dropped() const;
  // The next text; none when the queue is empty for now (or for good: see `ended`).
  std::optional<Text> pop();
  // Closed and empty: nothing will ever come.
  bool ended() const;
  // Called once, on the pushing thread, when a text or the close arrives after a pop found
  // the queue empty. It must not block: it hands over to the connection's own executor.
  void on_ready(std::function<void()> wake);
  // Waits up to `limit` for a text or the end, for in-process callers without an executor.
  std::optional<Text> wait_pop(std::chrono::milliseconds limit);
  // The texts queued.
  std::size_t size() const;

 private:
  // One text, or the texts of a list from `next` on.
  struct Entry {
    Text text;
    List list;
    std::size_t next = 0;
  };
  bool room(std::size_t messages, std::size_t bytes) const;
  void wake_locked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<Entry> texts_;
  Text whole_[2];  // the list of each kind still queued, if any
  std::size_t count_ = 0;  // texts queued, those of lists included
  std::size_t bytes_ = 0;
  std::size_t max_messages_;
  std::size_t max_bytes_;
  bool closed_ = false;
  bool dropped_ = false;
  bool waiting_ = false;
  std::function<void()> wake_;
};

class Hub;
class Session;

// How fast one connection's comments, comment removals and reports of its open file are
// taken: each costs every member a message and the server a save, so a flood is slowed to
// this pace and costs its sender alone. `burst` of them may come at once, then one per `every`.
struct Pace {
  std::size_t burst = 20;
  std::chrono::milliseconds every{50};
};

using Notices = std::function<void(const std::string&)>;
// The reason a join burst gives for a shared file the server cannot read.
inline constexpr std::string_view kUnreadable =
    "the server cannot read this file, so every member keeps their copy until its host repairs it";

// The handle of one opened data folder; copies share the one hub.
class Workspace {
 public:
  // Creates the folder (owner only) with `files` and, the first time, index.json with a new id;
  // then `recover` mends what a killed server left and makes the folder private.
  [[nodiscard]] static Result<Workspace> open(const std::filesystem::path& folder,
                                              std::uint64_t quota = kNoQuota);
  // Adds a client and queues its burst: welcome, every file in path order, comments, ready,
  // then the presence list to all. A shared file the server cannot read goes as `rejected`
  // with kUnreadable in its place, so no member takes it for deleted; the host is told once
  // through the notices.
  Session join(const std::string& name, Role role);
  // What the host should know of; each text is one line. Standard error unless replaced.
  void notices(Notices notices);
  std::filesystem::path folder() const;
  // A copy of the index as it is now, for tests and tools.
  Index index() const;
  // Queues made by later joins keep this room beyond their burst (kQueueMessages and
  // kQueueBytes unless a test shrinks them).
  void limit_queues(std::size_t messages, std::size_t bytes);
  // The pace of later joins (Pace's defaults unless a test changes them).
  void pace(Pace pace);

 private:
  explicit Workspace(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
  std::shared_ptr<Hub> hub_;
  friend class Session;
};

// One connection's place in the hub; dropping it removes the client and tells the others.
class Session {
 public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  ~Session();

  // Handles one text frame; false when it is no client message (the connection then ends).
  // A change returns once it is on disk and its answers are queued.
  bool receive(std::string_view text);
  // Whether the hub still holds this client (it drops one whose queue overflowed).
  bool alive() const;
  // How long the connection waits before it takes the next frame: zero while the member's
  // comments and open-file reports keep to the pace; past it, until the pace allows the next,
  // the time their handling took added.
  std::chrono::steady_clock::duration pause() const;
  Outbox& queue() { return *queue_; }
  std::uint64_t id() const { return id_; }
  // Whether the join was refused (the queue then holds only the `refused` message).
  bool refused() const { return id_ == 0; }

 private:
  Session(std::shared_ptr<Hub> hub, std::shared_ptr<Outbox> queue, std::uint64_t id, Pace pace)
      : hub_(std::move(hub)), queue_(std::move(queue)), id_(id), pace_(pace) {}
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<Outbox> queue_;
  std::uint64_t id_ = 0;
  Pace pace_;
  std::chrono::steady_clock::time_point due_{};  // when the paced messages so far are paid for
  friend class Hub;
};

}  // namespace kestov::live::server
