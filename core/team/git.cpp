// The git runner: one child process per call, its two pipes drained on the calling thread
// with poll(), so no reader thread can outlive the call.
#include "team/git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/children.hpp"
#include "base/text.hpp"

extern char** environ;

namespace kestov::git {
namespace {

using Clock = std::chrono::steady_clock;

// Set for git alone. LC_ALL=C keeps git's messages in English, which the pull and push
// texts are recognised by; with no terminal prompt and no editor git never waits for a
// person it cannot reach.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kEnvironment{{
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_EDITOR", "true"},
    {"LC_ALL", "C"},
}};
constexpr std::array<std::string_view, 4> kLeading{"-c", "core.quotepath=false", "-c",
                                                   "core.fsmonitor=false"};

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    bool replaced = false;
    for (const auto& [name, value] : kEnvironment) {
      if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(item);
  }
  for (const auto& [name, value] : kEnvironment) out.push_back(fmt::format("{}={}", name, value));
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Error not_started(int code) {
  return Error::message(
      fmt::format("could not run git: {}", std::system_category().message(code)));
}

// A started git in its own group, which spawn tracked, so a signal that ends this program
// ends git too; reaped and untracked before its group id can go to anyone else.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) stop_and_reap();
  }

  // Whether git has ended, leaving it unreaped so its group id stays ours.
  Result<bool> ended() {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) return false;
      return fail(Error::last_os_error());
    }
    return info.si_pid == pid_;
  }
  // Kills the whole group (what git started, such as ssh or a remote helper, holds the pipes
  // open otherwise), then reaps git. Returns git's wait status.
  int stop_and_reap() {
    children::untrack(pid_);
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// git started in a group of its own and tracked; the caller hands its pid to a Child.
Result<pid_t> spawn(const std::filesystem::path& folder, const std::vector<std::string>& args,
                    int out, int err) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), kLeading.begin(), kLeading.end());
  for (const std::string& arg : args) {
    // A NUL would silently cut the argument short in the child.
    if (arg.find('\0') != std::string::npos) return fail(not_started(EINVAL));
    argv.push_back(arg);
  }
  std::vector<std::string> env = environment();
  auto argv_pointers = pointers(argv);
  auto env_pointers = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  // This program may ignore SIGPIPE or block signals; git gets the defaults.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attrs, &none);
  posix_spawnattr_setsigdefault(&attrs, &defaults);
  posix_spawnattr_setflags(&attrs,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attrs, 0);
  pid_t pid = 0;
  int spawned = 0;
  {
    // Only the spawn and the tracking: a signal handler waits while this is held.
    children::Starting starting;
    spawned =
        posix_spawnp(&pid, "git", &actions, &attrs, argv_pointers.data(), env_pointers.data());
    if (spawned == 0) children::track(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  if (spawned != 0) return fail(not_started(spawned));
  return pid;
}

// The two read ends and what came through them.
struct Streams {
  std::array<Fd, 2> fds;
  std::array<std::string, 2> bytes;
  bool overflow = false;

  bool open() const { return fds[0].fd >= 0 || fds[1].fd >= 0; }
  // Waits up to `wait` for output and reads what is there; a stream at its end (or failing)
  // is closed.
  void drain(std::chrono::milliseconds wait, std::size_t cap) {
    std::array<pollfd, 2> polled{};
    for (std::size_t i = 0; i < 2; ++i) polled[i] = {fds[i].fd, POLLIN, 0};
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(wait.count()));
    if (ready <= 0) return;
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || polled[i].revents == 0) continue;
      std::array<char, 65536> chunk;
      const ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].reset();
        continue;
      }
      if (bytes[i].size() + static_cast<std::size_t>(n) > cap) {
        overflow = true;
        return;
      }
      bytes[i].append(chunk.data(), static_cast<std::size_t>(n));
    }
  }
};

Result<std::array<Fd, 2>> make_pipe() {
  std::array<int, 2> fds{};
  if (pipe2(fds.data(), O_CLOEXEC) != 0) return fail(not_started(errno));
  std::array<Fd, 2> out{Fd(fds[0]), Fd(fds[1])};
  return out;
}

std::string first_line_or_whole(std::string_view text) { return std::string(text::trim(text)); }

}  // namespace

Limits& limits() {
  static Limits value;
  return value;
}

Result<Ran> execute(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  const Limits bounds = limits();
  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(std::move(out_pipe).error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(std::move(err_pipe).error());
  auto pid = spawn(folder, args, (*out_pipe)[1].fd, (*err_pipe)[1].fd);
  if (!pid) return fail(std::move(pid).error());
  Child child(*pid);
  // Only git holds the write ends now, so the reads end when git and its helpers are done.
  (*out_pipe)[1].reset();
  (*err_pipe)[1].reset();
  Streams streams;
  streams.fds = {std::move((*out_pipe)[0]), std::move((*err_pipe)[0])};

  const auto deadline = Clock::now() + bounds.time;
  bool exited = false;
  int status = 0;
  while (true) {
    // Exactly the limit still counts as in time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left < std::chrono::milliseconds(0)) {
      child.stop_and_reap();
      return fail(Error::message("git took too long and was stopped"));
    }
    if (streams.open()) {
      streams.drain(std::min(left, kPollInterval), bounds.output);
    } else if (!exited) {
      ::usleep(static_cast<useconds_t>(std::min(left, kPollInterval).count() * 1000));
    }
    if (streams.overflow) {
      child.stop_and_reap();
      constexpr std::size_t kMiB = 1024 * 1024;
      const std::string cap = bounds.output % kMiB == 0 ? fmt::format("{} MB", bounds.output / kMiB)
                                                        : fmt::format("{} bytes", bounds.output);
      return fail(Error::message(fmt::format("git printed more than {}, so it was stopped", cap)));
    }
    if (!exited) {
      auto ended = child.ended();
      if (!ended) return fail(std::move(ended).error());
      if (*ended) {
        // What git left running in its group would hold the pipes open: stopped now. Its
        // output is already in the pipes and is still read to the end below.
        status = child.stop_and_reap();
        exited = true;
      }
    }
    if (exited && !streams.open()) break;
  }
  Ran ran;
  ran.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  ran.out = text::lossy_utf8(streams.bytes[0]);
  ran.err = text::lossy_utf8(streams.bytes[1]);
  return ran;
}

Result<std::string> run(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  auto ran = execute(folder, args);
  if (!ran) return fail(std::move(ran).error());
  if (ran->success) return std::move(ran->out);
  std::string reason = first_line_or_whole(ran->err);
  if (reason.empty()) reason = first_line_or_whole(ran->out);
  return fail(Error::message(fmt::format("git: {}", mask_credentials(reason))));
}

std::optional<std::string> output(const std::filesystem::path& folder,
                                  const std::vector<std::string>& args) {
  auto out = run(folder, args);
  if (!out) return std::nullopt;
  const std::string_view trimmed = text::trim(*out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::string> run_paths(const std::filesystem::path& folder, std::vector<std::string> args,
                              const std::vector<std::string>& paths) {
  args.insert(args.begin(), "--literal-pathspecs");
  args.emplace_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  return run(folder, args);
}

// Lines of git's output: "\n" ends a line, one "\r" before it goes, no empty last line.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

Result<void> check_remote(std::string_view address) {
  const bool known = address.starts_with("https://") || address.starts_with("ssh://") ||
                     address.starts_with("git@") || address.starts_with("/");
  bool spaced = false;
  for (char32_t c : text::to_code_points(address)) spaced = spaced || text::is_white_space(c);
  if (!known || spaced) {
    return fail(Error::message("use an https://, ssh:// or git@ repository address"));
  }
  return {};
}

std::string mask_credentials(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t scheme = text.find("://", at);
    if (scheme == std::string_view::npos) break;
    const std::size_t start = scheme + 3;
    // The authority ends at the first "/", white space or quote; "@" inside it ends the
    // user part (the last one, as a password may hold "@").
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != ' ' && text[end] != '\'' &&
           text[end] != '"' && text[end] != '\n' && text[end] != '\t') {
      ++end;
    }
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t user_end = authority.rfind('@');
    out.append(text.substr(at, start - at));
    if (user_end == std::string_view::npos) {
      out.append(authority);
    } else {
      const std::string_view user = authority.substr(0, user_end);
      const bool plain_ssh_user = text.substr(0, scheme).ends_with("ssh") &&
                                  user.find(':') == std::string_view::npos;
      out.append(plain_ssh_user ? user : "***");
      out.append(authority.substr(user_end));
    }
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace kestov::git
