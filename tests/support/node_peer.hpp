#pragma once
// An npm test peer from tests/peers run as a child process: it prints its port on its first
// line and lives as long as this object (its standard input is ours; closing it ends the peer,
// and a kill makes sure). Header-only, so the engine and command-line tests share it.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace kestov::testing {

class NodePeer {
 public:
  // Starts `node tests/peers/<script> ARGS...` and waits (bounded) for its port.
  explicit NodePeer(std::string_view script, std::vector<std::string> args = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string path = fmt::format("{}/tests/peers/{}", KESTOV_SOURCE_DIR, script);
    std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(path.c_str())};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    port_ = read_port();
  }
  ~NodePeer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // 0 when the peer did not start; tests then fail with what they expected to reach.
  int port() const { return port_; }
  std::string url(std::string_view scheme, std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
  }

 private:
  int read_port() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{stdout_, POLLIN, 0};
      if (::poll(&ready, 1, 200) <= 0) continue;
      char c = 0;
      if (::read(stdout_, &c, 1) != 1) return 0;
      if (c == '\n') return std::stoi(line);
      line += c;
    }
    return 0;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
};

}  // namespace kestov::testing
