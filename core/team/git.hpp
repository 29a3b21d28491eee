#pragma once
// A collection folder kept in git: one runner that starts the real `git` program, the status
// of a folder with its review link, and the operations the desktop offers (start, join by
// cloning, commit, pull, push, switch, history). Everything blocks its calling thread until
// git has ended, so callers run it on a pool for blocking work, never on a runtime worker.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kestov::model { struct Request; }

namespace kestov::git {

// Each of git's two output streams is held whole in memory, so each has a cap: a collection's
// files stay far below it (a request file is refused above 32 MB), while a blob someone
// committed by mistake must not grow this process without bound.
inline constexpr std::size_t kMaxOutputBytes = 64 * 1024 * 1024;
// A clone or push over a slow link may take a while; a remote that never answers may not.
inline constexpr std::chrono::milliseconds kTimeLimit{120'000};
// How often a running git is looked at while its output is drained.
inline constexpr std::chrono::milliseconds kPollInterval{15};

// The bounds of every git call; process-wide so tests can shorten them.
struct Limits {
  std::chrono::milliseconds time = kTimeLimit;
  std::size_t output = kMaxOutputBytes;
};
Limits& limits();

// What one git call printed and how it ended; for callers that judge the exit status
// themselves.
struct Ran {
  bool success = false;  // exited normally with status 0
  std::string out;       // UTF-8, each bad sequence as U+FFFD
  std::string err;
};

// Starts `git -c core.quotepath=false -c core.fsmonitor=false ARGS…` in `folder` (each
// argument passed as it is, never through a shell) with standard input on the null device,
// LC_ALL=C so git's texts are the same everywhere, no terminal prompt and no editor, in a
// process group of its own. It is stopped with its whole group when the time limit passes or
// an output stream outgrows its cap; whatever git leaves behind in its group when it ends is
// stopped too, and git is always reaped before this returns.
// Failures: "could not run git: {}" (not started), "git took too long and was stopped",
// "git printed more than {} MB, so it was stopped", Io when waiting fails.
[[nodiscard]] Result<Ran> execute(const std::filesystem::path& folder,
                                  const std::vector<std::string>& args);
// git's standard output when it succeeded; otherwise "git: " and its trimmed standard error
// (its standard output when the error is blank), with credentials in addresses masked.
[[nodiscard]] Result<std::string> run(const std::filesystem::path& folder,
                                      const std::vector<std::string>& args);
// The trimmed output of a successful call that printed something; nothing otherwise.
std::optional<std::string> output(const std::filesystem::path& folder,
                                  const std::vector<std::string>& args);
// run() with "--literal-pathspecs", ARGS, "--", PATHS: no path is read as a pattern.
[[nodiscard]] Result<std::string> run_paths(const std::filesystem::path& folder,
                                            std::vector<std::string> args,
                                            const std::vector<std::string>& paths);

// git's output as lines: a line feed ends a line, one carriage return before it is dropped,
// and there is no empty last line.
std::vector<std::string> lines(std::string_view text);

// An https://, ssh://, git@ or absolute local address without white space; otherwise
// "use an https://, ssh:// or git@ repository address".
[[nodiscard]] Result<void> check_remote(std::string_view address);
// `text` with the user name and password (or token) of every "scheme://user@host" address in
// it replaced by "***", so an address that carries credentials never reaches the interface or
// a log as it is. A user without a password in an ssh:// address is no secret and stays.
std::string mask_credentials(std::string_view text);

// One changed collection file, relative to the collection folder with "/" separators.
struct Change {
  std::string path;
  std::string status;  // "new", "changed" or "deleted"
  friend bool operator==(const Change&, const Change&) = default;
};

struct Summary {
  bool repo = false;
  std::string branch;  // "" when there is none (detached head, no repository)
  std::vector<std::string> branches;
  bool upstream = false;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::optional<std::string> remote;  // credentials masked
  std::optional<std::string> review_url;
  std::vector<Change> changes;
};

// The collection's own changed files (requests, folder settings, the protos its gRPC
// requests use, flows, environments, and an API.md Kestov wrote), in git's order.
[[nodiscard]] Result<std::vector<Change>> status(const std::filesystem::path& folder);
// Everything the window shows of the folder's repository; a folder outside any work tree
// gives the empty summary, not an error.
[[nodiscard]] Result<Summary> summary(const std::filesystem::path& folder);
// The page that opens a pull (GitHub) or merge (GitLab) request for `branch`; runs no git.
std::optional<std::string> review_url(std::string_view origin, std::string_view branch);

// One entry of a file's history, newest first.
struct Commit {
  std::string id;
  std::string author;
  std::int64_t time = 0;  // author time, Unix seconds
  std::string subject;
  std::string path;  // the file's path in that commit, from the repository's top
};

[[nodiscard]] Result<void> init(const std::filesystem::path& folder);
[[nodiscard]] Result<void> set_remote(const std::filesystem::path& folder, std::string_view address);
// The new folder, named after the address's last part, below `parent`.
[[nodiscard]] Result<std::filesystem::path> clone(std::string_view address,
                                                  const std::filesystem::path& parent);
// Commits the collection's changed files only; answers how many.
[[nodiscard]] Result<std::size_t> commit(const std::filesystem::path& folder, std::string_view message);
// Rebases onto the upstream; answers the paths inside the folder that changed. Refuses while
// a rebase or merge of the user's own is in progress, and undoes only its own rebase.
[[nodiscard]] Result<std::vector<std::string>> pull(const std::filesystem::path& folder);
[[nodiscard]] Result<void> push(const std::filesystem::path& folder);
[[nodiscard]] Result<void> switch_branch(const std::filesystem::path& folder, std::string_view branch,
                                         bool create);
[[nodiscard]] Result<std::vector<Commit>> history(const std::filesystem::path& folder,
                                                  std::string_view path);
// The commit's patch of one file (`path` from the repository's top), header left out.
[[nodiscard]] Result<std::string> diff(const std::filesystem::path& folder, std::string_view id,
                                       std::string_view path);
// The request file as it was at that commit.
[[nodiscard]] Result<model::Request> version(const std::filesystem::path& folder,
                                             std::string_view id, std::string_view path);

// Where a secret may be about to leave with the folder's uncommitted changes: typed-in
// credentials of changed requests and folder settings, and secret-looking environment
// variables not marked secret. A changed file that could not be read is reported as a line of
// its own, so a scan that could not look is never taken for "nothing found".
[[nodiscard]] Result<std::vector<std::string>> suspects(const std::filesystem::path& folder);

}  // namespace kestov::git
