#pragma once
// The window's live sync: the commands that keep member tokens, start and stop the one sync
// of the application and pass it the user's actions, and the sync task itself, which runs the
// core's live client (the same loop as `kestov live`) on a thread of its own and turns its
// events into the interface's "live" events.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/dispatcher.hpp"
#include "live/client.hpp"

namespace kestov::desktop {

struct Live;

// The sending end that the `Live` slot holds: dropping the last handle closes the channel,
// which ends the sync at its next look at it.
class LiveCommands {
 public:
  explicit LiveCommands(kestov::live::client::Commands channel) : channel_(std::move(channel)) {}
  LiveCommands(const LiveCommands&) = delete;
  LiveCommands& operator=(const LiveCommands&) = delete;
  ~LiveCommands() { channel_.close(); }
  kestov::live::client::Commands& channel() { return channel_; }

 private:
  kestov::live::client::Commands channel_;
};

// The threads of the syncs this process started. Two syncs of one folder never run at once:
// a sync waits until every sync of its folder started before it has ended, so no two clients
// ever write one folder and its state file.
class LiveTasks {
 public:
  LiveTasks() = default;
  LiveTasks(const LiveTasks&) = delete;
  LiveTasks& operator=(const LiveTasks&) = delete;
  ~LiveTasks() { join(); }

  // Runs `work` on a thread of its own once the syncs of `folder` started earlier have ended.
  void start(const std::string& folder, std::function<void()> work);
  // Waits for every sync started so far; their channels must be closed or they run on.
  void join();

  // The times of every sync started from now on; tests shorten them.
  kestov::live::client::Timing timing;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> ended;  // written under mutex_
  };
  std::mutex mutex_;
  std::condition_variable turn_;
  // Per folder: the next turn to hand out and the turn that may run now.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> turns_;
  std::vector<Task> tasks_;
};

// The tasks of `live`, made on first use.
std::shared_ptr<LiveTasks> live_tasks(Live& live);
// Empties the slot (which ends the running sync) and waits until every sync has ended. The
// program calls it before it lets go of the host that syncs emit to.
void end_live(Live& live);

// The "live" event of one client event: {id, kind, fields…}.
std::string live_event(std::string_view id, const kestov::live::client::Event& event);

namespace live {

Body live_set_token(Context& context, Args args);
Body live_forget(Context& context, Args args);
Body live_start(Context& context, Args args);
// `id`: ends the running sync when it is the one of that id; answers null.
Result<Json> live_stop(Context& context, Args& args);
Body live_open(Context& context, Args args);
Body live_comment(Context& context, Args args);
Body live_history(Context& context, Args args);
Body live_restore(Context& context, Args args);
Body live_uncomment(Context& context, Args args);

// The keychain account of the live member token for a server address and a local folder:
// "live\n" + url + "\n" + the folder, canonical when it resolves and as given otherwise.
std::string live_account(std::string_view url, std::string_view dir);

}  // namespace live
}  // namespace kestov::desktop
