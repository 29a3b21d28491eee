#pragma once
// Runs a cpp-httplib server on a thread of its own, for the HTTP peers of tests.
//
// httplib's stop() does nothing while the accept loop has not started yet, so a server stopped
// right after its thread was created would serve on and its join would never return; on a
// loaded machine that start can take longer than any fixed wait. `Serving` stops the loop only
// once it runs, and waits for it to start if it has not yet.

#include <atomic>
#include <chrono>
#include <thread>

#include <httplib.h>

namespace kestov::testing {

class Serving {
 public:
  Serving() = default;
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving() { stop(); }

  // Binds `server` to a free port on 127.0.0.1 and serves it; returns the port, or -1.
  int start(httplib::Server& server) {
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return -1;
    server_ = &server;
    ended_ = false;
    thread_ = std::thread([this] {
      server_->listen_after_bind();
      ended_ = true;
    });
    // Connections queue on the bound socket meanwhile; waiting here only keeps tests that
    // time their requests from counting the thread's start.
    for (int i = 0; i < kPolls && !server.is_running(); ++i) std::this_thread::sleep_for(kPoll);
    return port;
  }

  // Ends the accept loop and joins its thread; does nothing before start() or twice.
  void stop() {
    if (!thread_.joinable()) return;
    for (int i = 0; i < kPolls && !ended_; ++i) {
      if (server_->is_running()) {
        server_->stop();
        break;
      }
      std::this_thread::sleep_for(kPoll);
    }
    thread_.join();
  }

 private:
  static constexpr int kPolls = 60'000;  // a minute, far past any start seen
  static constexpr std::chrono::milliseconds kPoll{1};

  httplib::Server* server_ = nullptr;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace kestov::testing
