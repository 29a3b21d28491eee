#pragma once
// The handle of one opened data folder of a running collaboration server: `Workspace`, which
// the accept loop and every connection share, over the hub that holds the folder's live state
// (live/server_hub.hpp). Joining hands out a `Session` (live/server_session.hpp) per connection.
// The network side is live/serve.hpp; the data folder's files are live/server.hpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "live/messages.hpp"
#include "live/server.hpp"
#include "live/server_burst.hpp"
#include "live/server_session.hpp"

namespace kestov::live::server {

class Hub;

// The handle of one opened data folder; copies share the one hub.
class Workspace {
 public:
  // Creates the folder (owner only) with `files` and, the first time, index.json with a new id;
  // then `recover` mends what a killed server left and makes the folder private.
  [[nodiscard]] static Result<Workspace> open(const std::filesystem::path& folder,
                                              std::uint64_t quota = kNoQuota);
  // Fails as `open` does when another server holds the folder, without opening anything: a
  // server can refuse before it announces an address it would never serve.
  [[nodiscard]] static Result<void> vacant(const std::filesystem::path& folder);
  // Adds a client and queues its burst: welcome, every file in path order, comments, ready,
  // then the presence list to all. A shared file the server cannot read goes as `rejected`
  // with kUnreadable in its place, so no member takes it for deleted; the host is told once
  // through the notices. Every file is looked at by the join itself, so the burst is the files
  // as they are at the join.
  Session join(const std::string& name, Role role);
  // The join, unless the join bursts take `bursts` bytes or more while members hold copies of
  // files changed since (see Hub::bursts_full): none then, and the caller tries again once
  // some were taken or their holders dropped.
  std::optional<Session> join_within(const std::string& name, Role role, std::size_t bursts);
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

}  // namespace kestov::live::server
