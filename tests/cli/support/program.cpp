#include "cli/support/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace kestov::testing {
namespace {
namespace fs = std::filesystem;

// Far above any run these tests make; only a hung program meets it.
constexpr auto kMaxRun = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(2);

int wait_bounded(pid_t child, const std::function<bool()>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + kMaxRun;
  int raw = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = waitpid(child, &raw, WNOHANG);
    if (done == child) return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (done < 0) return -1;
    if (stop && stop()) {
      kill(child, SIGTERM);
      waitpid(child, &raw, 0);
      return -1;
    }
    std::this_thread::sleep_for(kPoll);
  }
  kill(child, SIGKILL);
  waitpid(child, &raw, 0);
  return -1;
}

// Runs kestov with standard output into `out` and standard error into `err` (both into one
// file when they are the same path), waits as `wait_bounded` does, and returns what the files
// got (one file: all in `out`), removing them.
Ran run_into(const std::vector<std::string>& args, const fs::path& folder, const fs::path& out,
             const fs::path& err, const std::function<bool()>& stop,
             const std::vector<std::pair<std::string, std::string>>& extra_env) {
  const Spawned spawned = spawn(args, folder, out, err, extra_env);
  Ran ran;
  if (spawned.pid < 0) {
    ran.err = fmt::format("cannot start {}: error {}", KESTOV_BIN, spawned.error);
    return ran;
  }
  ran.status = wait_bounded(spawned.pid, stop);
  ran.out = slurp(out);
  fs::remove(out);
  if (err != out) {
    ran.err = slurp(err);
    fs::remove(err);
  }
  return ran;
}

}  // namespace

Spawned spawn(const std::vector<std::string>& args, const fs::path& folder, const fs::path& out,
              const fs::path& err,
              const std::vector<std::pair<std::string, std::string>>& extra_env, bool own_group) {
  std::vector<std::string> words{KESTOV_BIN};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // An extra variable replaces the test's own of that name: the program would read the first.
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const auto& extra) {
      return text.starts_with(extra.first + "=");
    });
    if (!replaced) env_text.emplace_back(text);
  }
  for (const auto& [name, value] : extra_env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err == out) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  Spawned spawned;
  spawned.error =
      posix_spawn(&spawned.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  if (spawned.error != 0) spawned.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return spawned;
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Ran kestov(const std::vector<std::string>& args, const fs::path& folder,
           const std::vector<std::pair<std::string, std::string>>& extra_env) {
  return kestov_until(args, folder, nullptr, extra_env);
}

Ran kestov_until(const std::vector<std::string>& args, const fs::path& folder,
                 const std::function<bool()>& stop,
                 const std::vector<std::pair<std::string, std::string>>& extra_env) {
  static int counter = 0;
  const fs::path out = folder / fmt::format(".kestov-out-{}", counter);
  const fs::path err = folder / fmt::format(".kestov-err-{}", counter++);
  return run_into(args, folder, out, err, stop, extra_env);
}

Ran kestov_joined(const std::vector<std::string>& args, const fs::path& folder) {
  static int counter = 0;
  const fs::path both = folder / fmt::format(".kestov-both-{}", counter++);
  return run_into(args, folder, both, both, nullptr, {});
}

namespace {

// Runs kestov with standard output (unless `stdout_file` is given) and, with `both`, standard
// error on one pseudo-terminal in raw mode; what reached it is returned as `out`.
Ran run_on_terminal(const std::vector<std::string>& args, const fs::path& folder, bool both,
                    const fs::path& stdout_file) {
  Ran ran;
  int terminal = -1;
  int child_side = -1;
  termios raw{};
  ::cfmakeraw(&raw);
  if (::openpty(&terminal, &child_side, nullptr, &raw, nullptr) != 0) {
    ran.err = "cannot open a pseudo-terminal";
    return ran;
  }
  const fs::path err = folder / ".kestov-terminal-err";
  std::vector<std::string> words{KESTOV_BIN};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_file.empty()) {
    posix_spawn_file_actions_adddup2(&actions, child_side, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (both) {
    posix_spawn_file_actions_adddup2(&actions, child_side, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  posix_spawn_file_actions_addclose(&actions, terminal);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(child_side);
  if (spawned != 0) {
    ::close(terminal);
    ran.err = fmt::format("cannot start {}: error {}", KESTOV_BIN, spawned);
    return ran;
  }
  // Read while the program runs: a full terminal buffer would hold it up. Once it has exited
  // and closed its side, reading ends with EIO.
  const auto deadline = std::chrono::steady_clock::now() + kMaxRun;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{terminal, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    const ssize_t got = ::read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;
    ran.out.append(buffer, std::size_t(got));
  }
  ::close(terminal);
  ran.status = wait_bounded(child, nullptr);
  if (!both) {
    ran.err = slurp(err);
    fs::remove(err);
  }
  return ran;
}

}  // namespace

Ran kestov_merged(const std::vector<std::string>& args, const fs::path& folder,
                  const fs::path& stdout_file) {
  return run_on_terminal(args, folder, true, stdout_file.empty() ? fs::path() : folder / stdout_file);
}

Ran kestov_on_terminal(const std::vector<std::string>& args, const fs::path& folder) {
  return run_on_terminal(args, folder, false, {});
}

// Named after the test and the process, so neither tests that CTest runs side by side nor two
// checkouts running the suite at once share a folder.
void Folder::SetUp() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  root_ = fs::path(::testing::TempDir()) /
          fmt::format("{}.{}.{}", test->test_suite_name(), test->name(), getpid());
  fs::remove_all(root_);  // a crashed earlier run may have left it behind
  fs::create_directories(root_);
  root_ = fs::canonical(root_);
}

void Folder::TearDown() { fs::remove_all(root_); }

fs::path Folder::write(std::string_view relative, std::string_view text) {
  const fs::path file = root_ / relative;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

}  // namespace kestov::testing
