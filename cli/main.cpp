// The kestov program: builds the runtime, runs one command line on it, sets the exit status.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/warnings.hpp"
#include "dispatch.hpp"

namespace asio = boost::asio;

namespace {

// The asynchronous runtime every subcommand body runs on: one io_context served by the main
// thread and, once started, a pool of further threads up to one per hardware thread, so bodies
// that start many tasks (load users, sockets) spread over the machine.
class Runtime {
 public:
  Runtime() : busy_(context_.get_executor()) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Pending tasks are dropped, not awaited: the command's answer is all that counts.
  ~Runtime() { stop(); }

  asio::io_context& context() { return context_; }

  // Starts the threads beside the main one; throws when the system refuses a thread.
  void start_pool() {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency()) - 1;
    threads_.reserve(count);
    try {
      for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { context_.run(); });
    } catch (...) {
      stop();  // threads already started must be joined before the failure leaves
      throw;
    }
  }

  // Serves the context on the calling thread until stop().
  void serve() { context_.run(); }

  void stop() {
    context_.stop();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  asio::io_context context_;
  // Keeps the threads serving until the end, even between one task and the next.
  asio::executor_work_guard<asio::io_context::executor_type> busy_;
  std::vector<std::thread> threads_;
};

// Command lines whose body runs one task at a time (a request, then the next; scripts in line)
// are served by the main thread alone: the pool's threads would only be started and joined.
// The usage text runs no task at all. Every other body gets the whole pool.
bool runs_one_task_at_a_time(const std::vector<std::string>& words) {
  static constexpr std::string_view kSequential[] = {"help", "-h", "--help", "send",
                                                     "run",  "test", "monitor"};
  if (words.empty()) return true;
  return std::find(std::begin(kSequential), std::end(kSequential), words.front()) !=
         std::end(kSequential);
}

int finish(const kestov::Command& command) {
  if (command) return *command == kestov::Exit::Success ? 0 : 1;
  fmt::print(stderr, "error: {}\n", to_string(command.error()));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  Runtime runtime;
  try {
    if (!runs_one_task_at_a_time(words)) runtime.start_pool();
  } catch (const std::exception& failure) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", failure.what());
    return 1;
  }
  kestov::warnings::set_sink(
      [](std::string_view text) { fmt::print(stderr, "warning: {}\n", text); });
  std::optional<kestov::Command> answer;
  std::exception_ptr escaped;
  asio::co_spawn(runtime.context(), kestov::run(std::move(words)),
                 [&](std::exception_ptr thrown, kestov::Command command) {
                   if (thrown) {
                     escaped = thrown;
                   } else {
                     answer.emplace(std::move(command));
                   }
                   runtime.context().stop();
                 });
  runtime.serve();
  runtime.stop();
  int status = 1;
  if (answer) {
    status = finish(*answer);
  } else if (escaped) {
    // Bodies report failures as values; an escaped exception is a fault, still one line.
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& failure) {
      fmt::print(stderr, "error: {}\n", failure.what());
    } catch (...) {
      fmt::print(stderr, "error: unknown failure\n");
    }
  }
  std::fflush(stdout);
  return status;
}
