// The kestov program: builds the runtime, runs one command line on it, sets the exit status.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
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

// Every subcommand body runs on the runtime, which the main thread serves. Command lines whose
// body runs one task at a time (a request, then the next; scripts in line; a file read,
// converted and written) are served by the main thread alone: the pool's threads would only be
// started and joined. The usage text runs no task at all. Every other body gets a pool beside
// the main thread, up to one thread per hardware thread in all.
// Whether the command line's first word is one of `names`.
bool first_word_in(const std::vector<std::string>& words, std::span<const std::string_view> names) {
  return !words.empty() && std::find(names.begin(), names.end(), words.front()) != names.end();
}

bool runs_one_task_at_a_time(const std::vector<std::string>& words) {
  static constexpr std::string_view kSequential[] = {
      "help", "-h", "--help", "send", "run", "test", "monitor",
      "import", "export", "code", "openapi", "docs"};
  return words.empty() || first_word_in(words, kSequential);
}

// Command lines that read or write a whole collection or document and end: they keep the
// memory they free for their own later allocations, large blocks included, since handing it
// back to the system made each page of the next large string or array fault in fresh, and a
// fault costs more than the work on the page. (A cold run of one request was slower for it.)
bool short_lived(const std::vector<std::string>& words) {
  static constexpr std::string_view kWhole[] = {"import", "export", "code", "openapi", "docs"};
  return first_word_in(words, kWhole);
}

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
  if (short_lived(words)) keep_freed_memory();
  std::optional<kestov::Runtime> built;
  try {
    built.emplace(runs_one_task_at_a_time(words) ? 0 : kestov::Runtime::hardware_threads() - 1);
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
