#pragma once
// The outgoing queue of one member's connection: the frames the hub queues for it, under limits
// of count and bytes, taken by the connection as its socket takes them.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "live/server_frame.hpp"

namespace kestov::live::server {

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

}  // namespace kestov::live::server
