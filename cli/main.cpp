// The kestov program: builds the runtime, runs one command line on it, sets the exit status.

#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/warnings.hpp"
#include "dispatch.hpp"

namespace asio = boost::asio;

namespace {

int finish(const kestov::Command& command) {
  if (command) return *command == kestov::Exit::Success ? 0 : 1;
  fmt::print(stderr, "error: {}\n", to_string(command.error()));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<kestov::Runtime> runtime;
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
