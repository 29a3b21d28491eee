#pragma once
// The live client: the folder's memory of what it last agreed with the server, and the sync
// object that compares the folder, the server and that memory, writes the server's changes,
// keeps conflicting local edits aside and decides the uploads. Runs on one task; no locks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "live/files.hpp"
#include "live/messages.hpp"
#include "live/server.hpp"
#include "live/scan.hpp"

namespace kestov::live::client {

// The state file in the synced folder's root; its name starts with "." so it is never shared.
inline constexpr std::string_view kStateFile = ".kestov-live.json";

// The content both sides held at the last agreement on a file.
struct Base {
  std::uint64_t rev = 0;
  std::string hash;  // digest of that content
  friend bool operator==(const Base&, const Base&) = default;
};

struct State {
  std::string workspace;
  std::map<std::string, Base> files;  // by path, byte order
  friend bool operator==(const State&, const State&) = default;
};

// The compact JSON form: no white space, every field, paths in byte order.
std::string write_state(const State& state);
[[nodiscard]] Result<State> read_state(std::string_view text);
// The folder's state for `workspace`; a missing, unreadable or foreign file gives a fresh one,
// silently.
State load_state(const std::filesystem::path& root, std::string_view workspace);

// What the loop reports.
struct Event {
  struct Connected { std::string name; Role role = Role::Viewer; };
  struct Offline { std::string reason; };
  struct Stopped { std::string reason; };
  struct Changed { std::vector<std::string> paths; std::optional<std::string> by; };
  struct Conflict { std::string path; std::string copy; };
  struct Presence { std::vector<Person> people; };
  struct Comments { std::vector<Comment> list; };
  struct Problem { std::string message; };
  struct History { std::vector<Version> versions; };
  std::variant<Connected, Offline, Stopped, Changed, Conflict, Presence, Comments, Problem,
               History>
      value;
};
using Events = std::function<void(const Event&)>;

// The debug form of an event: `Conflict { path: "a", copy: "b" }`.
std::string debug(const Event& event);

// Known files missing locally at once from which a pass refuses to send deletions (when they
// are also more than half of the known files): an emptied or half-restored folder must not
// empty the team's workspace.
inline constexpr std::size_t kMassDeleteCount = 10;

// One connection's sync: `receive` takes the server's messages, `run` is one pass.
class Folder {
 public:
  explicit Folder(std::filesystem::path root);

  // The server's welcome: who this member is and the state loaded for its workspace.
  void welcome(std::string name, Role role, State state);
  // Updates the picture of the server; writes nothing. An acknowledged upload reaches the
  // state file with the next pass, even one that fails, before anything built on it is sent.
  void receive(const ToClient& message, const Events& events);
  // One pass; the uploads to send, in the order decided.
  [[nodiscard]] Result<std::vector<ToServer>> run(const Events& events);

  const State& state() const { return state_; }
  const std::string& name() const { return name_; }
  // Called by each pass after it has read the folder and before it writes anything: tests
  // save an edit there, as a person could at that very moment.
  void after_reading(std::function<void()> hook) { after_reading_ = std::move(hook); }
  // What the passes remember of the folder's files.
  Scan& scan() { return scan_; }
  // The last "sync paused" text reported, so a lasting problem is reported once.
  std::string& last_problem() { return last_problem_; }

 private:
  struct Remote {
    std::uint64_t rev = 0;
    std::string content;
    std::string hash;  // digest of the content, taken once
  };
  // Content sent to the server and not yet answered.
  struct Sent {
    std::string content;
    std::string hash;  // digest of the content, as the pass took it
  };
  struct Pass;

  Result<void> save_state();

  // One pass, step by step: read the folder, refuse a mass deletion, judge every path any side
  // knows, save the state.
  Result<void> pass(Pass& pass);
  Result<Locals> read_folder();
  // Whether a file reading `hash` needs no more than its digest (see `Settled`), given its
  // server version and its base: either may be none.
  static bool settled(const std::string& hash, const Remote* remote, const Base* base);
  // Fails when so many known files vanished at once that their deletion must not reach the
  // team (kMassDeleteCount).
  Result<void> refuse_mass_delete(const Locals& local) const;
  // What becomes of one path: nothing, an upload, a download, a removal, or a state update.
  // `local`, `remote` and `base` are what the folder, the server and the state hold of it.
  Result<void> judge(Pass& pass, const std::string& path, const Local* local,
                     const Remote* remote, const Base* base);
  // A file here and on the server; `content` may be none only when the digest settles it.
  Result<void> judge_both(Pass& pass, const std::string& path, const std::string& hash,
                          const std::string* content, const Remote& remote, const Base* base);
  // A file here that the server does not hold: new here, or deleted there.
  Result<void> judge_here(Pass& pass, const std::string& path, const std::string& hash,
                          const std::string* content, const Base* base);
  // A file the server holds that is not here: deleted here, or new there.
  Result<void> judge_there(Pass& pass, const std::string& path, const Remote& remote,
                           const Base* base);
  // Queues an upload, unless this member only views, the server refused this very content,
  // or it fails the checks (reported, and remembered as refused).
  void put(Pass& pass, const std::string& path, const std::string& content,
           const std::string& hash, std::optional<std::uint64_t> base);
  // Writes the server's version over the local file, keeping the local content as a conflict
  // copy first with `copy`. A version that cannot be placed here is reported and set aside.
  // `local_hash` is none when there is no local file.
  Result<void> download(Pass& pass, const std::string& path, const Remote& remote,
                        const std::string* local_content, const std::string* local_hash,
                        bool copy);
  // Keeps this member's content of a conflicting file beside the server's: a request as a new
  // request named "NAME (conflict, MEMBER)", any other file under a free name. Answers the
  // copy's path.
  Result<std::string> keep_copy(const std::string& path, const std::string& content);
  // Records a change the pass made to `path` here, with the author who caused it.
  void note_applied(Pass& pass, const std::string& path);

  std::filesystem::path root_;
  std::string name_;
  Role role_ = Role::Viewer;
  State state_;
  std::string saved_;  // the state's form as it is in the file, so a failed save is retried
  // Whether the state may differ from the file's: a pass changed it, or the last save failed.
  bool unsaved_ = false;
  bool acknowledged_ = false;  // `stored` arrived since the last save
  std::map<std::string, Remote> remote_;
  std::map<std::string, std::optional<Sent>> pending_;  // none: a deletion
  std::map<std::string, std::string> rejected_;
  std::map<std::string, std::string> authors_;
  // Server versions this client could not accept: left out of the comparison until the server
  // says something new about the path, so the local copy is neither deleted nor re-sent.
  std::set<std::string> unusable_;
  bool downloading_ = true;  // from the welcome to the first pass
  std::string last_problem_;
  std::function<void()> after_reading_;
  Scan scan_;
};

}  // namespace kestov::live::client

namespace kestov::live::client {

// What the owner of a running loop may ask of it.
struct Command {
  struct Open { std::optional<std::string> path; };
  struct Comment { std::string path; std::string text; };
  struct Uncomment { std::uint64_t id = 0; };
  struct History { std::optional<std::string> path; };
  struct Restore { std::uint64_t rev = 0; };
  std::variant<Open, Comment, Uncomment, History, Restore> value;
};

// Commands waiting for the loop at most: a sender beyond them waits, so a busy loop slows its
// callers down instead of growing a queue without bound.
inline constexpr std::size_t kCommandRoom = 32;

// The channel of commands into a loop. Any thread may push; the loop takes them at its ticks.
// Closing it ends the loop; the loop's owner closes it too once the loop has ended, so later
// senders learn that nobody listens.
class Commands {
 public:
  Commands();
  // Blocks until there is room; false, and nothing queued, once the channel is closed.
  bool push(Command command);
  void close();
  bool closed() const;
  // The waiting commands, and whether the channel was closed.
  std::pair<std::vector<Command>, bool> take();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The times of a connection; tests shorten them.
struct Timing {
  std::chrono::milliseconds connect{15'000};  // TCP, TLS and the opening handshake together
  std::chrono::milliseconds tick{700};        // sync passes and the checks below
  std::chrono::milliseconds ping{20'000};     // an empty ping after this long without one
  std::chrono::milliseconds silence{60'000};  // no frame for longer ends the connection
  std::chrono::milliseconds pause{3'000};     // before connecting again
};

// One incoming message at most: the largest the server's own caps allow, which is its list of
// comments, each at its longest, every character written as a six-byte escape, on a path and
// by an author written at their longest too. A message past the limit ends the connection, and
// the server would send it again at every join, so a lower one would cut the member off the
// workspace for good. A shared file's message is far smaller even with every byte escaped.
inline constexpr std::size_t kMaxMessageBytes =
    server::kMaxComments * (server::kMaxCommentChars * 6 + kMaxPathBytes * 2 +
                            server::kMaxNameChars * 4 + 128) +
    4096;

// The address to connect to: trimmed, without trailing "/"; wss://, or ws:// to this machine.
[[nodiscard]] Result<std::string> check_url(std::string_view address);
// The text frame of one message.
std::string text(const ToServer& message);

// A folder kept in step by one sync at a time: two on one folder (two `kestov live`, or one
// beside the desktop's) would each make a conflict copy of every conflicting file and upload
// both. The hold is a lock on the folder, which ends with its process however that ends.
struct Held {
  std::filesystem::path root;
  fs::Lock lock;
};
// Refused with "another live session is syncing {root}" while any other sync holds it.
[[nodiscard]] Result<Held> hold(const std::filesystem::path& root);

// Keeps the held folder in step with the server at `address` until the login is refused
// (`Stopped`) or `commands` is closed; reconnects after every other end. Never fails: all goes
// to `events`.
void run(const std::string& address, const std::string& token, Held held, Commands& commands,
         const Events& events, const Timing& timing = {});
// The same for `root`, held first: a folder another sync holds ends the run at once with
// `Stopped` and the refusal's text.
void run(const std::string& address, const std::string& token, const std::filesystem::path& root,
         Commands& commands, const Events& events, const Timing& timing = {});

}  // namespace kestov::live::client
