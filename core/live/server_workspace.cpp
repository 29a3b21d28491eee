#include "live/server_workspace.hpp"

#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "live/files.hpp"
#include "live/server_hub.hpp"
#include "live/server_journal.hpp"

namespace kestov::live::server {

namespace stdfs = std::filesystem;

namespace {

// The lock that keeps a data folder to one server: on `files`, which no command replaces.
Result<fs::Lock> hold(const stdfs::path& folder) {
  auto serving = fs::Lock::take(folder / "files", fs::Lock::Wait::No);
  if (!serving && fs::Lock::busy(serving.error())) {
    return fail(Error::message(fmt::format("another server is serving {}", folder.string())));
  }
  return serving;
}

}  // namespace

Result<void> Workspace::vacant(const stdfs::path& folder) {
  std::error_code error;
  if (!stdfs::is_directory(folder / "files", error)) return {};
  auto serving = hold(folder);
  if (!serving) return fail(std::move(serving).error());
  return {};
}

Result<Workspace> Workspace::open(const stdfs::path& folder, std::uint64_t quota) {
  std::error_code error;
  if (stdfs::create_directories(folder, error)) {
    stdfs::permissions(folder, stdfs::perms::owner_all, error);
  }
  if (!error && stdfs::create_directories(folder / "files", error)) {
    stdfs::permissions(folder / "files", stdfs::perms::owner_all, error);
  }
  if (error) return fail(Error::io(error));
  // One server at a time: two on one folder would hand out every revision twice, and each
  // would overwrite the other's files and journal. The lock is on `files`, which no command
  // replaces; `kestov server add` and `remove` lock the data folder itself, briefly, so they
  // still work while a server runs.
  auto serving = hold(folder);
  if (!serving) return fail(std::move(serving).error());
  Index index;
  const stdfs::path file = index_file(folder);
  // index.json is only the latest save of what the journal holds: whenever it cannot be used
  // (unreadable, not UTF-8 after a power cut, not an index), the journal decides, and only
  // without a journal is that an error.
  std::optional<Error> broken;
  if (auto bytes = fs::read_bytes(file, 64u << 20)) {
    if (!text::is_valid_utf8(*bytes)) {
      broken = Error::io("stream did not contain valid UTF-8");
    } else if (auto read = read_index(*bytes)) {
      index = std::move(*read);
    } else {
      broken = Error::parse(fmt::format("{}: {}", file.string(), read.error().payload()));
    }
  } else if (bytes.error().code() != std::errc::no_such_file_or_directory) {
    broken = std::move(bytes).error();
  }
  // What the journal holds is newer than index.json or as new; after a power cut index.json
  // may even be half written. The replayed index is written back at once, and `recover`
  // below flushes it with the files the replay wrote.
  Digests digests;
  auto replayed = Journal::replay(folder, index, digests);
  if (!replayed) return fail(std::move(replayed).error());
  if (*replayed) {
    if (auto written = fs::write_private_unflushed(file, pretty(index)); !written) {
      return fail(std::move(written).error());
    }
  } else if (broken) {
    return fail(std::move(*broken));
  }
  if (index.workspace.empty()) {
    auto id = random_hex();
    if (!id) return fail(std::move(id).error());
    index.workspace = std::move(*id);
    if (auto written = write_json(file, index); !written) return fail(std::move(written).error());
  }
  if (auto mended = recover(folder, index, digests); !mended) {
    return fail(std::move(mended).error());
  }
  const std::uint64_t generation = *replayed ? **replayed + 1 : 1;
  auto hub =
      std::make_shared<Hub>(folder, std::move(index), std::move(digests), quota, generation);
  hub->hold(std::move(*serving));
  return Workspace(std::move(hub));
}

Session Workspace::join(const std::string& name, Role role) {
  return *join_within(name, role, std::numeric_limits<std::size_t>::max());
}

std::optional<Session> Workspace::join_within(const std::string& name, Role role,
                                              std::size_t bursts) {
  std::unique_lock lock(hub_->lock);
  if (hub_->bursts_full(bursts)) return std::nullopt;
  const std::uint64_t before = hub_->written();
  Session session = hub_->join(hub_, name, role);
  const std::uint64_t after = hub_->written();
  lock.unlock();
  // A join that vouched for a host's edit waits for its record, as a change's senders do.
  if (after != before) hub_->flush(after);
  return session;
}

stdfs::path Workspace::folder() const { return hub_->folder(); }

void Workspace::notices(Notices notices) {
  std::lock_guard lock(hub_->lock);
  hub_->notices(std::move(notices));
}

Index Workspace::index() const {
  std::lock_guard lock(hub_->lock);
  return hub_->index();
}

void Workspace::limit_queues(std::size_t messages, std::size_t bytes) {
  std::lock_guard lock(hub_->lock);
  hub_->limit_queues(messages, bytes);
}

void Workspace::pace(Pace pace) {
  std::lock_guard lock(hub_->lock);
  hub_->pace(pace);
}

}  // namespace kestov::live::server
