#pragma once
// The asynchronous runtime both programs run their work on: one io_context served by a pool of
// threads, one per hardware thread, so bodies that start many tasks (load users, sockets)
// spread over the machine.

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kestov {

class Runtime {
 public:
  // Starts the threads; throws std::system_error when one cannot be started (the threads
  // already running are joined first).
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Pending tasks are dropped, not awaited; returns once every thread has left.
  ~Runtime() { stop(); }

  boost::asio::io_context& context() { return context_; }
  // Stops serving and joins the threads; later calls do nothing.
  void stop();

 private:
  static unsigned size();

  boost::asio::io_context context_;
  // Keeps the threads serving until the end, even between one task and the next.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_;
  std::vector<std::thread> threads_;
};

}  // namespace kestov
