#pragma once
// The asynchronous runtime both programs run their work on: one io_context served by a pool of
// threads, by default one per hardware thread, so bodies that start many tasks (load users,
// sockets) spread over the machine. A runtime may also be served by the thread that calls
// serve(), alone or beside its pool.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kestov {

class Runtime {
 public:
  // Starts `threads` threads (none: only serve() runs its tasks); throws std::system_error
  // when one cannot be started (the threads already running are joined first).
  explicit Runtime(unsigned threads = hardware_threads());
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Pending tasks are dropped, not awaited; returns once every thread has left.
  ~Runtime() { stop(); }

  // One per hardware thread, at least one.
  static unsigned hardware_threads();

  boost::asio::io_context& context() { return context_; }
  // One more context, served by a single thread of its own that starts on the first call: for
  // work of many short steps that follow one another (a stream session's reads, writes and
  // events). On the pool each step that completes wakes another idle thread to take the next;
  // on one thread they pass from step to step without a wake-up. stop() ends it as well.
  boost::asio::io_context& lane();
  // Serves the context on the calling thread until stop().
  void serve() { context_.run(); }
  // Stops serving and joins the threads; later calls do nothing.
  void stop();

 private:

  boost::asio::io_context context_;
  // Keeps the threads serving until the end, even between one task and the next.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_;
  std::vector<std::thread> threads_;
  // The lane's context, its thread and what keeps that serving; the mutex guards its start
  // against stop().
  std::mutex lane_lock_;
  boost::asio::io_context lane_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> lane_busy_;
  std::thread lane_thread_;
  bool stopped_ = false;
};

// Calls `part(from, to)` for consecutive ranges that together make [0, count), on up to
// `threads` threads (the caller's among them), and returns once every range is done. A range
// holds at least `least` items, since a thread costs more than a few small items; a thread
// that cannot be started leaves its range to the caller. `part` must not throw.
void share_out(std::size_t count, unsigned threads, std::size_t least,
               const std::function<void(std::size_t from, std::size_t to)>& part);

}  // namespace kestov
