#pragma once
// A TCP relay on 127.0.0.1 in front of a server: it copies each connection's bytes both ways as
// they are, lets a test cut every connection at any moment, and shows it what clients send.

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace kestov::testing {

class Relay {
 public:
  // `sent`, when given, sees every chunk a client sends, in order, on the relay's threads.
  explicit Relay(int upstream, std::function<void(std::string_view)> sent = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }
  // Where later connections go: a restarted server may not get its old port back on a busy
  // machine, where any outgoing connection may have taken it meanwhile.
  void point(int upstream) { upstream_ = upstream; }
  // Every open connection ends at once, as when a network goes away.
  void cut();

 private:
  void accept();
  void pump(int from, int to, std::atomic<int>& left, bool from_client);

  std::atomic<int> upstream_;
  std::function<void(std::string_view)> sent_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::set<int> open_;
  std::vector<std::thread> pumps_;
  std::thread accepting_;
};

}  // namespace kestov::testing
