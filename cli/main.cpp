// The kestov program: builds the runtime, runs one command line on it, sets the exit status.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/warnings.hpp"
#include "dispatch.hpp"

namespace asio = boost::asio;

namespace {

// The asynchronous runtime every subcommand body runs on: one io_context served by a pool of
// threads, one per hardware thread, so bodies that start many tasks (load users, sockets)
// spread over the machine.
class Runtime {
 public:
  Runtime() : context_(static_cast<int>(size())), busy_(context_.get_executor()) {
    const unsigned count = size();
    threads_.reserve(count);
    try {
      for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { context_.run(); });
    } catch (...) {
      stop();  // threads already started must be joined before the failure leaves
      throw;
    }
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Pending tasks are dropped, not awaited: the command's answer is all that counts.
  ~Runtime() { stop(); }

  asio::io_context& context() { return context_; }

 private:
  void stop() {
    context_.stop();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }
  static unsigned size() { return std::max(1u, std::thread::hardware_concurrency()); }

  asio::io_context context_;
  // Keeps the threads serving until the end, even between one task and the next.
  asio::executor_work_guard<asio::io_context::executor_type> busy_;
  std::vector<std::thread> threads_;
};

int finish(const kestov::Command& command) {
  if (command) return *command == kestov::Exit::Success ? 0 : 1;
  fmt::print(stderr, "error: {}\n", to_string(command.error()));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& failure) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", failure.what());
    return 1;
  }
  kestov::warnings::set_sink(
      [](std::string_view text) { fmt::print(stderr, "warning: {}\n", text); });
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = 1;
  try {
    auto answer =
        asio::co_spawn(runtime->context(), kestov::run(std::move(words)), asio::use_future);
    status = finish(answer.get());
  } catch (const std::exception& failure) {
    // Bodies report failures as values; an escaped exception is a fault, still one line.
    fmt::print(stderr, "error: {}\n", failure.what());
  }
  std::fflush(stdout);
  runtime.reset();
  return status;
}
