// The kestov program: builds the runtime, runs one command line on it, sets the exit status.

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/warnings.hpp"
#include "cli/dispatch.hpp"

namespace asio = boost::asio;

namespace {

// Every subcommand body runs on the runtime, which the main thread serves; its row says
// whether a pool of threads serves beside it, up to one thread per hardware thread in all.
//
// A command line that reads or writes a whole collection or document and ends keeps the
// memory it frees for its own later allocations, large blocks included, since handing it back
// to the system made each page of the next large string or array fault in fresh, and a fault
// costs more than the work on the page. (A cold run of one request was slower for it.)
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

int finish(const kestov::Command& command) {
  if (command) return *command == kestov::Exit::Success ? 0 : 1;
  // Error texts can quote a server (a close reason, a status message): never raw controls.
  fmt::print(stderr, "error: {}\n", kestov::text::printable(to_string(command.error()), true));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything starts OpenSSL: its exit handler frees every table it made, one by one
  // (2.4% of the instructions of a cold run of one request), memory the process is about to
  // give back whole.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  const kestov::Runs runs = kestov::runs_of(words);
  if (runs == kestov::Runs::Whole) keep_freed_memory();
  std::optional<kestov::Runtime> built;
  try {
    built.emplace(runs == kestov::Runs::Pooled ? kestov::Runtime::hardware_threads() - 1 : 0);
  } catch (const std::exception& failure) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", failure.what());
    return 1;
  }
  kestov::Runtime& runtime = *built;
  kestov::warnings::set_sink(
      [](std::string_view text) {
        fmt::print(stderr, "warning: {}\n", kestov::text::printable(text, true));
      });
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
      fmt::print(stderr, "error: {}\n", kestov::text::printable(failure.what(), true));
    } catch (...) {
      fmt::print(stderr, "error: unknown failure\n");
    }
  }
  std::fflush(stdout);
  return status;
}
