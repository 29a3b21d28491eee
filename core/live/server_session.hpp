#pragma once
// One connection's place in the hub of a running collaboration server: the `Session` a join
// hands out, which takes the member's messages to the hub's rules (live/server_hub.hpp) at the
// pace a connection is allowed, and the queue the connection sends from.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "live/messages.hpp"
#include "live/server_outbox.hpp"

namespace kestov::live::server {

class Hub;

// How fast one member's comments and comment removals are taken, and, counted apart, its
// reports of the file it has open: each costs every member a message (and a comment the
// server a record), so a flood is slowed to this pace and costs its sender alone. The pace is
// the member's, over all its connections at once, so more connections flood no faster. `burst`
// of each may come at once, then one per `every`.
struct Pace {
  std::size_t burst = 20;
  std::chrono::milliseconds every{50};
};
// The messages a session keeps waiting behind comments beyond the pace, counted by their
// bytes: beyond them its connection reads no more frames until some were taken.
inline constexpr std::size_t kHeldBytes = 256u << 10;

// One connection's place in the hub; dropping it removes the client and tells the others.
class Session {
 public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  ~Session();

  using Clock = std::chrono::steady_clock;

  // Handles one text frame; false when it is no client message (the connection then ends).
  // A change returns once it is on disk and its answers are queued. A comment or comment
  // removal beyond the pace waits in the session for `release`, and every later message but
  // an open-file report waits behind it, in order; an open-file report beyond its own pace
  // waits too, the latest one only, and never behind comments.
  bool receive(std::string_view text);
  // When the next message waiting is due; none when none waits.
  std::optional<Clock::time_point> due() const;
  // Handles the waiting messages that the pace allows now.
  void release();
  // Whether the waiting messages fill the session's room (kHeldBytes): the connection takes
  // its next frame only once `release` made room, so a flood backs up in its sender's socket.
  bool full() const { return held_bytes_ >= kHeldBytes; }
  // Whether the hub still holds this client (it drops one whose queue overflowed).
  bool alive() const;
  Outbox& queue() { return *queue_; }
  std::uint64_t id() const { return id_; }
  // Whether the join was refused (the queue then holds only the `refused` message).
  bool refused() const { return id_ == 0; }

 private:
  // One pace's account: when the messages it let through so far are paid for.
  struct Account {
    Clock::time_point paid{};
  };
 public:
  // A member's accounts, which all its sessions share; the hub hands them out at each join.
  struct Accounts {
    std::mutex lock;  // the member's sessions may run on several threads
    Account comments;
    Account opens;
  };

 private:
  Session(std::shared_ptr<Hub> hub, std::shared_ptr<Outbox> queue, std::uint64_t id, Pace pace,
          std::shared_ptr<Accounts> accounts)
      : hub_(std::move(hub)), queue_(std::move(queue)), id_(id), pace_(pace),
        accounts_(std::move(accounts)) {}
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<Outbox> queue_;
  std::uint64_t id_ = 0;
  bool allows(const Account& account, Clock::time_point now) const;
  Clock::time_point next(const Account& account) const;
  // Handles a message the pace let through now; past the burst, the time its handling took is
  // the sender's to wait out too, so a flood costs its sender that as well, however fast the
  // server is.
  void take(Account& account, ToServer message);
  void handle(ToServer message);

  Pace pace_;
  std::shared_ptr<Accounts> accounts_;
  std::deque<ToServer> held_;  // from the first comment beyond the pace on, in order
  std::size_t held_bytes_ = 0;
  std::optional<ToServer> open_;  // the latest open-file report beyond its pace
  friend class Hub;
};

}  // namespace kestov::live::server
