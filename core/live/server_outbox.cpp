// The outgoing queue of one member (live/server_outbox.hpp).
#include "live/server_outbox.hpp"

#include <algorithm>
#include <iterator>

namespace kestov::live::server {

namespace {
using Text = Outbox::Text;
}  // namespace

// Expects `lock_` held. Both limits are inclusive: with 9 texts queued and a maximum of 10, one
// more fits and two do not.
bool Outbox::room(std::size_t messages, std::size_t bytes) const {
  return count_ + messages <= max_messages_ && bytes_ + bytes <= max_bytes_;
}

bool Outbox::push(Text text, Whole whole) {
  std::unique_lock lock(lock_);
  if (closed_) return false;
  if (whole != Whole::No) {
    Text& older = whole_[whole == Whole::Comments ? 0 : 1];
    // Mostly near the end: lists that change fast follow each other.
    if (older) {
      // Compares pointers, not contents, so only the very text queued earlier matches; entries
      // that hold a list have a null `text` and are passed over.
      auto at = std::find_if(texts_.rbegin(), texts_.rend(),
                             [&](const Entry& entry) { return entry.text == older; });
      if (at != texts_.rend()) {
        bytes_ -= older->size();
        --count_;
        // The base of a reverse iterator is one element past the one it names, hence the step
        // before `base()`.
        texts_.erase(std::next(at).base());
      }
    }
    older = text;
  }
  if (!room(1, text->size())) return false;
  bytes_ += text->size();
  ++count_;
  texts_.push_back(Entry{std::move(text), nullptr});
  wake_locked(lock);
  return true;
}

bool Outbox::push(List list) {
  std::unique_lock lock(lock_);
  if (closed_) return false;
  // An entry must hold at least one text, since `pop` indexes the list before it checks for the
  // end.
  if (list->texts.empty()) return true;
  if (!room(list->texts.size(), list->bytes)) return false;
  bytes_ += list->bytes;
  count_ += list->texts.size();
  texts_.push_back(Entry{nullptr, std::move(list)});
  wake_locked(lock);
  return true;
}

void Outbox::close(bool discard) {
  std::unique_lock lock(lock_);
  closed_ = true;
  if (discard) {
    texts_.clear();
    for (Text& older : whole_) older.reset();
    bytes_ = 0;
    count_ = 0;
    dropped_ = true;
    waiting_ = true;  // a connection stuck in a send must hear of it too
  }
  wake_locked(lock);
}

bool Outbox::dropped() const {
  std::lock_guard lock(lock_);
  return dropped_;
}

std::optional<Text> Outbox::pop() {
  std::lock_guard lock(lock_);
  if (texts_.empty()) {
    // Set under the same lock as the emptiness check, so a push right after this pop sees it and
    // wakes.
    waiting_ = true;
    return std::nullopt;
  }
  Entry& front = texts_.front();
  Text text;
  if (front.list) {
    // The shared list stays untouched; only this entry's `next` moves. A list of 3 stays in front
    // for two pops and leaves with the third.
    text = front.list->texts[front.next++];
    if (front.next == front.list->texts.size()) texts_.pop_front();
  } else {
    text = std::move(front.text);
    texts_.pop_front();
    for (Text& older : whole_) {
      if (older == text) older.reset();
    }
  }
  bytes_ -= text->size();
  --count_;
  return text;
}

bool Outbox::ended() const {
  std::lock_guard lock(lock_);
  return closed_ && texts_.empty();
}

void Outbox::on_ready(std::function<void()> wake) {
  std::lock_guard lock(lock_);
  wake_ = std::move(wake);
}

// The lock is released before the call, so a waker that calls `pop` does not deadlock; callers
// must touch no guarded member afterwards.
void Outbox::wake_locked(std::unique_lock<std::mutex>& lock) {
  if (!waiting_ || !wake_) return;
  waiting_ = false;
  std::function<void()> wake = wake_;
  lock.unlock();
  wake();
}

}  // namespace kestov::live::server
