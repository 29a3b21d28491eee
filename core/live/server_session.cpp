/*
 * Takes one connection's text frames, slows comments and open-file reports to the member's pace,
 * and passes them to the hub. `receive` handles a message at once or keeps it waiting; the caller
 * then asks `due` for the time and calls `release`, which sends waiting messages through the same
 * `take` and `handle`. The pace accounts are shared by the member's sessions under their own lock,
 * while hub calls run under the hub's lock.
 */
#include "live/server_session.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "base/text.hpp"
#include "live/server.hpp"
#include "live/server_hub.hpp"

namespace kestov::live::server {
namespace {

// A comment's text as it is kept: trimmed, and cut to its first kMaxCommentChars characters.
std::string comment_text(std::string_view text) {
  // Counting code points after the trim means outer blanks use up none of the limit and the cut
  // never splits a UTF-8 sequence.
  std::u32string chars = text::to_code_points(text::trim(text));
  if (chars.size() > kMaxCommentChars) chars.resize(kMaxCommentChars);
  return text::from_code_points(chars);
}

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

// The moved-from session is left with id 0, so its destructor does not remove the client that now
// belongs to the new one.
Session::Session(Session&& other) noexcept
    : hub_(std::move(other.hub_)), queue_(std::move(other.queue_)),
      id_(std::exchange(other.id_, 0)), pace_(other.pace_), accounts_(other.accounts_),
      held_(std::move(other.held_)),
      held_bytes_(std::exchange(other.held_bytes_, 0)), open_(std::move(other.open_)) {}

Session::~Session() {
  if (!hub_ || id_ == 0) return;
  std::lock_guard lock(hub_->lock);
  hub_->leave(id_);
}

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
    if (!open_ && allows(accounts_->opens, now)) {
      take(accounts_->opens, std::move(*message));
    } else {
      // A report already waiting is overwritten even when the pace would allow this one, so an
      // older report can never follow a newer one.
      open_ = std::move(*message);
    }
  } else if (!held_.empty()) {
    // Everything else keeps its order behind the comments that wait.
    hold(held_, held_bytes_, std::move(*message));
  } else if (!paced(*message)) {
    handle(std::move(*message));
  } else if (allows(accounts_->comments, now)) {
    take(accounts_->comments, std::move(*message));
  } else {
    hold(held_, held_bytes_, std::move(*message));
  }
  return true;
}

std::optional<Session::Clock::time_point> Session::due() const {
  std::optional<Clock::time_point> out;
  if (!held_.empty()) out = next(accounts_->comments);
  if (open_ && (!out || next(accounts_->opens) < *out)) out = next(accounts_->opens);
  return out;
}

void Session::release() {
  while (!held_.empty()) {
    const bool counted = paced(held_.front());
    // The clock is read anew each round because handling takes time; stopping here also keeps
    // unpaced messages behind this comment in order.
    if (counted && !allows(accounts_->comments, Clock::now())) break;
    ToServer message = std::move(held_.front());
    held_.pop_front();
    // The size is taken before the message is moved on, so it equals what `hold` added.
    held_bytes_ -= std::min(held_bytes_, held_size(message));
    if (counted) {
      take(accounts_->comments, std::move(message));
    } else {
      handle(std::move(message));
    }
  }
  if (open_ && allows(accounts_->opens, Clock::now())) {
    ToServer message = std::move(*open_);
    // A moved-from optional still holds a value; without the reset `due` would keep reporting it.
    open_.reset();
    take(accounts_->opens, std::move(message));
  }
}

bool Session::allows(const Account& account, Clock::time_point now) const {
  return next(account) <= now;
}

Session::Clock::time_point Session::next(const Account& account) const {
  std::lock_guard lock(accounts_->lock);
  // With 50 ms per message and a burst of 20, an account paid 1200 ms ahead is due in 200 ms.
  return account.paid - pace_.every * std::int64_t(pace_.burst);
}

void Session::take(Account& account, ToServer message) {
  const auto start = Clock::now();
  {
    std::lock_guard lock(accounts_->lock);
    // An idle account restarts from now, so unused time never adds up to more than the burst.
    account.paid = std::max(account.paid, start) + pace_.every;
  }
  handle(std::move(message));
  const auto end = Clock::now();
  // `next` locks the accounts itself, so it must be called before the lock below is taken.
  if (next(account) > end) {
    std::lock_guard lock(accounts_->lock);
    account.paid += end - start;
  }
}

void Session::handle(ToServer message) {
  std::uint64_t before = 0, after = 0;
  {
    std::lock_guard lock(hub_->lock);
    before = hub_->written();
    hub_->handle(id_, std::move(message));
    after = hub_->written();
  }
  // Flushing after the hub's lock is released lets other sessions use the hub meanwhile.
  if (after != before) hub_->flush(after);
}

bool Session::alive() const {
  if (id_ == 0) return false;
  std::lock_guard lock(hub_->lock);
  return hub_->has(id_);
}

}  // namespace kestov::live::server
