#pragma once
// The state the desktop's commands share: five managed objects and three process-wide slots,
// each one value behind its own lock, created empty at start-up and alive until the program
// ends. A command holds a lock only for the few steps that touch the value, never while it
// waits on the network or another task, and never two locks at once.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/flag.hpp"
#include "model/network.hpp"

namespace kestov::cookies { class Jar; }
namespace kestov::mock { class Server; }

namespace kestov::desktop {

// The sending end of one stream session's outgoing messages. Dropping the last handle closes
// the channel, which ends the session. Defined by the stream sessions.
class Outgoing;
// The sending end of the running live session's command channel; dropping it stops the session.
class LiveCommands;
// The threads of the live sessions, joined before the program lets go of its host.
class LiveTasks;

// The open stream sessions by id.
struct Sockets {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<Outgoing>, std::less<>> sessions;
  // Per session id, the ws_send calls whose message could not be queued at once and went to a
  // task that waits for room: while one is pending, later messages queue behind it.
  std::map<std::string, std::size_t, std::less<>> waiting;
};

// One shared cookie jar per collection folder; absent: requests made without a folder.
struct Jars {
  std::mutex lock;
  std::map<std::optional<std::string>, std::shared_ptr<kestov::cookies::Jar>> jars;
  // What each jar's file last received, so a send that changed no cookie writes nothing.
  std::map<std::optional<std::string>, std::string> written;
};

// The cancel flag of the pending browser login; null when none is pending.
struct LoggingIn {
  std::mutex lock;
  Flag flag;
};

// The running mock server; null when none runs. Held through shared_ptr so this header never
// needs the server's definition; the mock commands hold the lock while they start or stop it.
struct Mock {
  std::mutex lock;
  std::shared_ptr<kestov::mock::Server> server;
};

struct LiveSession {
  std::string id;
  std::shared_ptr<LiveCommands> commands;
};

// The running live session; absent when none runs.
struct Live {
  std::mutex lock;
  // Made by the first start, under `lock`. Declared before the session so that, should the
  // state go without `end_live`, the channel closes before the threads are joined.
  std::shared_ptr<LiveTasks> tasks;
  std::optional<LiveSession> session;
};

// The network settings every desktop send copies; absent until the interface sends its own.
struct NetworkSlot {
  std::mutex lock;
  std::optional<network::Network> value;
};

// The stop flag of the running load test; null when none runs.
struct LoadSlot {
  std::mutex lock;
  Flag flag;
};

// The secret-store values this window's sends have read (environment secrets, OAuth tokens),
// so that what goes to an AI provider is blanked of them wherever a response echoes one. In
// memory only, as the values of a send are; the newest kMaxRevealed are kept.
struct RevealedSlot {
  static constexpr std::size_t kMaxRevealed = 256;
  std::mutex lock;
  std::vector<std::string> values;
};

// Members are built in the registration order of start-up: Sockets, Jars, LoggingIn, Mock,
// Live, then the slots, which live outside the managed objects.
struct State {
  Sockets sockets;
  Jars jars;
  LoggingIn logging_in;
  Mock mock;
  Live live;
  NetworkSlot network;
  LoadSlot load;
  RevealedSlot revealed;
};

}  // namespace kestov::desktop
