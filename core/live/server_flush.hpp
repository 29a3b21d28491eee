#pragma once
// The messages of a running collaboration server that tell of changes not yet on disk. The hub
// (live/server_hub.hpp) writes every change under its lock without flushing it, and queues the
// messages that tell of it here; one flush of the journal, made outside the lock, covers every
// change written meanwhile, and only then do those messages go to the members' queues.

#include <cstdint>
#include <deque>
#include <filesystem>

#include "live/server_journal.hpp"
#include "live/server_outbox.hpp"

namespace kestov::live::server {

// Used under the hub lock.
class FlushQueue {
 public:
  // Counts the changes written so far; a message that wrote flushes up to the count after.
  std::uint64_t written() const { return written_; }
  void wrote() { ++written_; }
  // Whether change number `change` is on disk and the messages waiting for it were given out.
  bool covers(std::uint64_t change) const { return flushed_ >= change; }
  // Whether a message queued now must wait here: changes written so far are not on disk yet,
  // or messages already wait, which it must not pass.
  bool waits() const { return written_ > flushed_ || !held_.empty(); }
  // Keeps a message (`list` instead of `text` when there is one) for client `id` until the
  // changes written so far are on disk.
  void hold(std::uint64_t id, Outbox::Text text, Outbox::Whole whole, Outbox::List list = nullptr) {
    held_.push_back(Held{id, std::move(text), whole, written_, std::move(list)});
  }
  // The changes up to `upto` are on disk: every message that waited for them alone goes to
  // `deliver(id, text, whole, list)`, in the order they came.
  template <class Deliver>
  void flushed(std::uint64_t upto, Deliver&& deliver) {
    flushed_ = upto;
    while (!held_.empty() && held_.front().after <= flushed_) {
      deliver(held_.front().id, held_.front().text, held_.front().whole, held_.front().list);
      held_.pop_front();
    }
  }

 private:
  struct Held {
    std::uint64_t id;
    Outbox::Text text;
    Outbox::Whole whole;
    std::uint64_t after;  // the changes that must be on disk before it goes
    Outbox::List list = nullptr;  // instead of `text`
  };
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;
  std::deque<Held> held_;
};

// Without the hub lock: returns once what `pending` names is on disk. Nothing is told before
// its change is on disk, so a failing disk stops the telling and is tried again, the host told
// once (on standard error, naming `folder`).
void sync_until_done(const Journal::Pending& pending, const std::filesystem::path& folder);

}  // namespace kestov::live::server
