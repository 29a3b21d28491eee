// The hub's rules (live/server_hub.hpp): what every message of a logged-in member does to the
// workspace, under the hub's one lock.
#include "live/server_hub.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "live/files.hpp"
#include "live/server_journal.hpp"

namespace kestov::live::server {
namespace {

namespace stdfs = std::filesystem;
using Text = Outbox::Text;


std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The size of a file on disk; 0 when it cannot be read, as the quota counts it.
std::uint64_t size_of(const stdfs::path& file) {
  std::error_code error;
  const auto size = stdfs::file_size(file, error);
  return error ? 0 : size;
}

bool exists_here(const stdfs::path& file) {
  struct stat status {};
  return ::lstat(file.c_str(), &status) == 0;
}

}  // namespace

Hub::Hub(stdfs::path folder, Index index, Digests digests, std::uint64_t quota,
         std::uint64_t generation)
    : folder_(std::move(folder)), files_(folder_ / "files"), index_(std::move(index)),
      digests_(std::move(digests)), quota_(quota), burst_(files_),
      notice_([](const std::string& text) { fmt::print(stderr, "{}\n", text); }),
      journal_(folder_, generation, index_, digests_) {}

Result<void> Hub::save(const Change& change, bool kept) {
  if (auto recorded = record_change(change, kept); !recorded) return recorded;
  return finish(kept);
}

Result<void> Hub::record_change(const Change& change, bool kept) {
  Result<void> written;
  recorded_carried_.clear();
  if (carried_.empty()) {
    written = journal_.append(change);
  } else {
    Change all = carried_;
    all.append(change);
    written = journal_.append(all);
    if (written) recorded_carried_ = std::move(carried_);
    if (written) carried_.clear();
  }
  if (!written && kept) carried_.append(change);
  return written;
}

Result<void> Hub::finish(bool kept) {
  auto written = fs::write_private_unflushed(index_file(folder_), pretty_.text(index_), reserve_);
  if (!written && !kept && take_back()) return written;
  // Recorded for good: a kept change whose index.json failed reaches it with the next save, and
  // so does one whose record could not be taken back (the change is then done after all).
  waiting_.wrote();
  return kept ? written : Result<void>{};
}

bool Hub::take_back() {
  if (!journal_.retract()) return false;
  if (!recorded_carried_.empty()) {
    recorded_carried_.append(carried_);
    carried_ = std::move(recorded_carried_);
    recorded_carried_.clear();
  }
  waiting_.wrote();
  return true;
}

void Hub::put_back(const stdfs::path& place, const stdfs::path& copy, const std::string& old) {
  if (::rename(copy.c_str(), place.c_str()) == 0) return;
  if (store(place, old)) {
    (void)fs::remove_file(copy);
    return;
  }
  // Neither: the refused content must not be served under the old revision. The file goes
  // (a join sends members a refusal of it, and they keep their copies); the copy stays for
  // the next start, which puts it back, the journal vouching for it.
  (void)fs::remove_file(place);
}

void Hub::vouch(const Digests& read) {
  Change change;
  for (const auto& [path, digest] : read) {
    auto [known, added] = digests_.try_emplace(path, digest);
    if (!added && known->second == digest) continue;
    known->second = digest;
    change.file_digest(path, digest);
  }
  if (!change.empty()) record(change);
}

void Hub::record(const Change& change) {
  carried_.append(change);
  if (journal_.append(carried_)) carried_.clear();
  waiting_.wrote();
}

Result<void> Hub::store(const stdfs::path& file, std::string_view bytes) {
  return store_private(folder_, file, bytes, &reserve_);
}

void Hub::flush(std::uint64_t change) {
  std::lock_guard one(flushing_);
  std::unique_lock guard(lock);
  if (waiting_.covers(change)) return;
  const std::uint64_t upto = waiting_.written();
  // Past its room the journal goes on in its other file, which starts with the whole index.
  if (journal_.due()) {
    if (auto turned = journal_.turn(index_, digests_); !turned) {
      fmt::print(stderr, "cannot write the journal of {} ({})\n", folder_.string(),
                 to_string(turned.error()));
    }
  }
  const Journal::Pending pending = journal_.pending();
  guard.unlock();
  sync_until_done(pending, folder_);
  guard.lock();
  waiting_.flushed(upto, [this](std::uint64_t id, const Text& text, Outbox::Whole whole,
                                 const Outbox::List& list) { deliver(id, text, whole, list); });
  // The older journal file may take a generation again once every write that its changes
  // made is on disk: one flush of the file system, after the members were told, and rare.
  if (journal_.turned()) {
    guard.unlock();
    const bool flushed = bool(fs::flush_file_system(folder_));
    guard.lock();
    if (flushed) journal_.settled();
  }
}

Result<std::string> Hub::read(const std::string& path) const {
  auto place = target(files_, path);
  if (!place) return fail(std::move(place).error());
  return fs::read_text(*place, kMaxContentBytes);
}

Session Hub::join(std::shared_ptr<Hub> self, const std::string& name, Role role) {
  const Text welcome = share(write(ToClient{ToClient::Welcome{index_.workspace, name, role}}));
  Digests read;
  const Outbox::List files = burst_.texts(index_.files, notice_, read);
  vouch(read);
  const Text comments = comments_message();
  const Text ready = share(write(ToClient{ToClient::Ready{}}));
  auto queue = std::make_shared<Outbox>(files->texts.size() + 3 + queue_messages_,
                                        welcome->size() + files->bytes + comments->size() +
                                            ready->size() + queue_bytes_);
  const std::uint64_t id = ++last_id_;
  clients_[id] = Client{name, role, std::nullopt, queue};
  send(id, welcome);
  send(id, files);
  send(id, comments);
  send(id, ready);
  presence();
  std::erase_if(accounts_, [](const auto& entry) { return entry.second.expired(); });
  std::shared_ptr<Session::Accounts> accounts = accounts_[name].lock();
  if (!accounts) {
    accounts = std::make_shared<Session::Accounts>();
    accounts_[name] = accounts;
  }
  return Session(std::move(self), std::move(queue), id, pace_, std::move(accounts));
}

// Also after the client was dropped for a full queue: the others learn of it only now.
void Hub::leave(std::uint64_t id) {
  if (auto found = clients_.find(id); found != clients_.end()) {
    found->second.queue->close(false);
    clients_.erase(found);
  }
  if (clients_.empty()) burst_.idle();
  presence();
}

void Hub::send(std::uint64_t id, const Text& text, Outbox::Whole whole) {
  if (waiting_.waits()) return waiting_.hold(id, text, whole);
  deliver(id, text, whole);
}

void Hub::send(std::uint64_t id, const Outbox::List& list) {
  if (waiting_.waits()) return waiting_.hold(id, nullptr, Outbox::Whole::No, list);
  deliver(id, nullptr, Outbox::Whole::No, list);
}

void Hub::deliver(std::uint64_t id, const Text& text, Outbox::Whole whole,
                  const Outbox::List& list) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  if (list ? found->second.queue->push(list) : found->second.queue->push(text, whole)) return;
  // Too slow to keep its room: what it has not read yet is dropped with it, so a member that
  // stops reading never holds memory; its connection ends at once.
  found->second.queue->close(true);
  clients_.erase(found);
}

void Hub::send(std::uint64_t id, const ToClient& message) { send(id, share(write(message))); }

void Hub::broadcast(std::optional<std::uint64_t> except, const ToClient& message,
                    Outbox::Whole whole) {
  broadcast(except, share(write(message)), whole);
}

void Hub::broadcast(std::optional<std::uint64_t> except, const Text& text, Outbox::Whole whole) {
  std::vector<std::uint64_t> ids;
  ids.reserve(clients_.size());
  for (const auto& [id, client] : clients_) {
    if (id != except) ids.push_back(id);
  }
  for (std::uint64_t id : ids) send(id, text, whole);
}

Text Hub::comments_message() {
  if (comments_) return comments_;
  std::vector<std::string_view> items;
  items.reserve(index_.comments.size());
  for (const Comment& comment : index_.comments) {
    auto [text, made] = comment_texts_.try_emplace(comment.id);
    if (made) text->second = write_comment(comment);
    items.push_back(text->second);
  }
  comments_ = share(write_comments(items));
  return comments_;
}

void Hub::presence() {
  std::vector<Person> people;
  people.reserve(clients_.size());
  for (const auto& [id, client] : clients_) people.push_back({client.name, client.role, client.open});
  std::stable_sort(people.begin(), people.end(),
                   [](const Person& a, const Person& b) { return a.name < b.name; });
  broadcast(std::nullopt, ToClient{ToClient::Presence{std::move(people)}}, Outbox::Whole::Presence);
}

ToClient Hub::stale(const std::string& path) const {
  ToClient::Stale message{path, std::nullopt};
  auto found = index_.files.find(path);
  if (found != index_.files.end()) {
    if (auto content = read(path)) message.current = std::pair{found->second, std::move(*content)};
  }
  return ToClient{std::move(message)};
}

Result<void> Hub::fits(const std::string& path, std::size_t bytes) const {
  if (quota_ == kNoQuota) return {};
  std::uint64_t total = 0;
  for (const auto& [other, rev] : index_.files) {
    if (other == path) continue;
    if (auto place = target(files_, other)) total += size_of(*place);
  }
  if (total + bytes > quota_) return fail(Error::message("the workspace is out of space"));
  return {};
}

Result<std::optional<stdfs::path>> Hub::copy_to_history(const stdfs::path& place,
                                                        std::uint64_t rev,
                                                        const std::string& path,
                                                        std::string* content) {
  if (!exists_here(place)) return std::optional<stdfs::path>{};
  auto old = fs::read_bytes(place, kMaxContentBytes + 1);
  if (!old) return fail(std::move(old).error());
  const stdfs::path copy = kept(folder_, rev, path);
  // The replaced file itself becomes the copy, under a second name (the new content goes in
  // as a new file), so nothing is written; where links are refused the bytes are copied.
  std::error_code error;
  if (stdfs::create_directories(copy.parent_path(), error)) {
    stdfs::permissions(copy.parent_path(), stdfs::perms::owner_all, error);
  }
  if (error || ::link(place.c_str(), copy.c_str()) != 0) {
    if (auto written = store(copy, *old); !written) return fail(std::move(written).error());
  }
  *content = std::move(*old);
  return std::optional<stdfs::path>{copy};
}

std::vector<Version> Hub::trim(Change& change) {
  std::uint64_t total = 0;
  if (quota_ != kNoQuota) {
    for (const Version& v : index_.history) total += size_of(kept(folder_, v.rev, v.path));
  }
  std::size_t drop = 0;
  const std::size_t count = index_.history.size();
  while (drop < count &&
         (count - drop > kMaxVersions || (quota_ != kNoQuota && total > quota_))) {
    const Version& oldest = index_.history[drop];
    total -= std::min(total, size_of(kept(folder_, oldest.rev, oldest.path)));
    ++drop;
  }
  std::vector<Version> dropped(index_.history.begin(), index_.history.begin() + drop);
  index_.history.erase(index_.history.begin(), index_.history.begin() + drop);
  change.drop_versions(drop);
  for (const Version& v : dropped) change.remove_kept(v.rev, v.path);
  return dropped;
}

void Hub::forget(const std::vector<Version>& versions) const {
  for (const Version& v : versions) (void)fs::remove_file(kept(folder_, v.rev, v.path));
}

void Hub::restore_trimmed(std::vector<Version> trimmed) {
  index_.history.insert(index_.history.begin(), std::make_move_iterator(trimmed.begin()),
                        std::make_move_iterator(trimmed.end()));
}

Result<std::optional<std::uint64_t>> Hub::put(std::uint64_t id, const std::string& by,
                                              const std::string& path,
                                              std::optional<std::uint64_t> base,
                                              std::string content) {
  auto found = index_.files.find(path);
  const bool exists = found != index_.files.end();
  if (exists ? (!base || *base != found->second) : base.has_value()) {
    return std::optional<std::uint64_t>{};
  }
  if (auto checked = check(path, content); !checked) return fail(std::move(checked).error());
  if (!exists) {
    if (index_.files.size() >= kMaxFiles) return fail(Error::message("the workspace is full"));
    const std::string lower = text::lower(path);
    for (const auto& [other, rev] : index_.files) {
      if (text::lower(other) == lower) {
        return fail(
            Error::message(fmt::format("{}: differs only in capitals from another file", path)));
      }
    }
  }
  if (auto room = fits(path, content.size()); !room) return fail(std::move(room).error());
  auto place = target(files_, path);
  if (!place) return fail(std::move(place).error());
  const std::uint64_t previous = exists ? found->second : 0;

  // The replaced content goes to the history first (a second name of the file, which takes no
  // room), but is listed there only once the new content is current: a refused or failed write
  // never leaves a version of nothing. Then the change is recorded, and only then is the new
  // content written: a kill at any point leaves either the state before the change or one
  // that the record brings back at the restart.
  std::string old;
  std::optional<stdfs::path> copy;
  Change change;
  if (exists) {
    auto copied = copy_to_history(*place, previous, path, &old);
    if (!copied) return fail(std::move(copied).error());
    copy = std::move(*copied);
    if (copy) change.write_kept(previous, path, old);
  }
  change.write_current(path, content);
  // Taken even by a change that fails: numbers are never handed out twice.
  const std::uint64_t rev = ++index_.next;
  index_.files[path] = rev;
  change.next(rev);
  change.set_file(path, rev);
  std::vector<Version> trimmed;
  if (copy) {
    index_.history.push_back(Version{previous, path, by, now_seconds(), false});
    change.add_version(index_.history.back());
    trimmed = trim(change);
  }
  // A failed change is undone whole, so the server, its files, its journal and the sender (who
  // is told) agree on the last content acknowledged, under its revision.
  const auto undo = [&] {
    if (copy) {
      restore_trimmed(std::move(trimmed));
      std::erase_if(index_.history, [&](const Version& v) { return v.rev == previous; });
    }
    if (exists) {
      index_.files[path] = previous;
    } else {
      index_.files.erase(path);
    }
  };
  if (auto recorded = record_change(change, false); !recorded) {
    undo();
    if (copy) (void)fs::remove_file(*copy);
    return fail(std::move(recorded).error());
  }
  if (auto written = store(*place, content); !written) {
    if (take_back()) {
      undo();
      if (copy) (void)fs::remove_file(*copy);
      return fail(std::move(written).error());
    }
    // The journal keeps the change, so it is done, and a restart writes its content; until
    // then no other content is served under its revision.
    (void)fs::remove_file(*place);
  }
  if (auto saved = finish(false); !saved) {
    undo();
    if (copy) {
      put_back(*place, *copy, old);
    } else {
      (void)fs::remove_file(*place);  // the file was new, or missing on disk before
    }
    return fail(std::move(saved).error());
  }
  forget(trimmed);
  burst_.forget(path);
  digests_[path] = crypto::sha256(content);
  broadcast(id, ToClient{ToClient::File{path, rev, std::move(content), by}});
  return std::optional<std::uint64_t>{rev};
}

void Hub::remove(std::uint64_t id, const Client& client, const ToServer::Delete& message) {
  const std::string& path = message.path;
  auto found = index_.files.find(path);
  if (found == index_.files.end() || found->second != message.base) {
    send(id, stale(path));
    return;
  }
  auto rejected = [&](const Error& error) {
    send(id, ToClient{ToClient::Rejected{path, to_string(error)}});
  };
  auto place = target(files_, path);
  if (!place) return rejected(place.error());
  const std::uint64_t rev = found->second;
  std::string old;
  auto copy = copy_to_history(*place, rev, path, &old);
  if (!copy) return rejected(copy.error());
  Change change;
  if (*copy) change.write_kept(rev, path, old);
  index_.files.erase(found);
  change.drop_file(path);
  std::vector<Version> trimmed;
  if (*copy) {
    index_.history.push_back(Version{rev, path, client.name, now_seconds(), true});
    change.add_version(index_.history.back());
    trimmed = trim(change);
  }
  change.remove_current(path);
  // The file goes from disk only once the index that forgets it is saved, so a failed save
  // leaves the file current everywhere and the sender is told.
  if (auto saved = save(change); !saved) {
    index_.files[path] = rev;
    if (*copy) {
      restore_trimmed(std::move(trimmed));
      std::erase_if(index_.history, [&](const Version& v) { return v.rev == rev; });
      (void)fs::remove_file(**copy);
    }
    return rejected(saved.error());
  }
  (void)fs::remove_file(*place);
  forget(trimmed);
  burst_.forget(path);
  digests_.erase(path);
  broadcast(id, ToClient{ToClient::Deleted{path, client.name}});
  send(id, ToClient{ToClient::Stored{path, std::nullopt}});
}

void Hub::restore(std::uint64_t id, const Client& client, std::uint64_t rev) {
  auto version = std::find_if(index_.history.begin(), index_.history.end(),
                              [&](const Version& v) { return v.rev == rev; });
  if (version == index_.history.end()) {
    send(id, ToClient{ToClient::Rejected{"", "that version is no longer kept"}});
    return;
  }
  const std::string path = version->path;
  std::optional<std::uint64_t> base;
  if (auto current = index_.files.find(path); current != index_.files.end()) {
    base = current->second;
  }
  auto content = fs::read_text(kept(folder_, rev, path), kMaxContentBytes + 1);
  if (!content) {
    send(id, ToClient{ToClient::Rejected{path, to_string(content.error())}});
    return;
  }
  // Client 0 is nobody, so the new `file` reaches every client, the restoring one included.
  auto stored = put(0, client.name, path, base, std::move(*content));
  if (!stored) send(id, ToClient{ToClient::Rejected{path, to_string(stored.error())}});
}

void Hub::comment(const Client& client, ToServer::Comment message) {
  // Session::receive already made the text as it is kept.
  if (message.text.empty() || !index_.files.contains(message.path)) return;
  Change change;
  if (index_.comments.size() >= kMaxComments) {
    change.drop_comment(index_.comments.front().id);
    comment_texts_.erase(index_.comments.front().id);
    index_.comments.erase(index_.comments.begin());
  }
  const std::uint64_t comment = ++index_.next;
  index_.comments.push_back(
      Comment{comment, message.path, client.name, std::move(message.text), now_seconds()});
  change.next(comment);
  change.add_comment(index_.comments.back());
  record(change);
  comments_.reset();
  broadcast(std::nullopt, comments_message(), Outbox::Whole::Comments);
}

void Hub::uncomment(const Client& client, std::uint64_t comment) {
  const std::size_t removed = std::erase_if(index_.comments, [&](const Comment& c) {
    return c.id == comment && (client.role == Role::Owner || c.author == client.name);
  });
  if (removed == 0) return;
  comment_texts_.erase(comment);
  Change change;
  change.drop_comment(comment);
  record(change);
  comments_.reset();
  broadcast(std::nullopt, comments_message(), Outbox::Whole::Comments);
}

void Hub::history(std::uint64_t id, const std::optional<std::string>& path) {
  std::vector<Version> versions;
  for (auto v = index_.history.rbegin(); v != index_.history.rend(); ++v) {
    if (versions.size() >= kHistoryAnswer) break;
    if (!path || v->path == *path) versions.push_back(*v);
  }
  send(id, ToClient{ToClient::History{std::move(versions)}});
}

void Hub::handle(std::uint64_t id, ToServer message) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  // A copy: a send below may drop this very client from the table.
  const Client client = found->second;
  const bool viewer = client.role == Role::Viewer;
  constexpr std::string_view kViewers = "viewers cannot change files";
  if (auto* put_message = std::get_if<ToServer::Put>(&message.value)) {
    if (viewer) return send(id, ToClient{ToClient::Rejected{put_message->path, std::string(kViewers)}});
    auto stored = put(id, client.name, put_message->path, put_message->base,
                      std::move(put_message->content));
    if (!stored) {
      send(id, ToClient{ToClient::Rejected{put_message->path, to_string(stored.error())}});
    } else if (*stored) {
      send(id, ToClient{ToClient::Stored{put_message->path, **stored}});
    } else {
      send(id, stale(put_message->path));
    }
  } else if (auto* del = std::get_if<ToServer::Delete>(&message.value)) {
    if (viewer) return send(id, ToClient{ToClient::Rejected{del->path, std::string(kViewers)}});
    remove(id, client, *del);
  } else if (auto* note = std::get_if<ToServer::Comment>(&message.value)) {
    comment(client, std::move(*note));
  } else if (auto* drop = std::get_if<ToServer::Uncomment>(&message.value)) {
    uncomment(client, drop->id);
  } else if (auto* asked = std::get_if<ToServer::History>(&message.value)) {
    history(id, asked->path);
  } else if (auto* back = std::get_if<ToServer::Restore>(&message.value)) {
    if (viewer) return send(id, ToClient{ToClient::Rejected{"", std::string(kViewers)}});
    restore(id, client, back->rev);
  } else if (auto* open = std::get_if<ToServer::Open>(&message.value)) {
    // Any path is shown as the member gave it (a file not shared, or not in the workspace,
    // is a member's business), but every member is sent it in each presence list, so a
    // longer one than any path of a file is dropped and the previous one stays.
    if (open->path && open->path->size() > kMaxOpenBytes) return;
    found->second.open = open->path;
    presence();
  }
  // hello: the login has already happened
}

}  // namespace kestov::live::server
