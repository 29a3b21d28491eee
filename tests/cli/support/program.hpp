#pragma once
// Black-box helpers: run the built kestov, write small collections into a temp folder.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestov::testing {

struct Ran {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status; -1 when the program did not exit normally
};

// A started kestov: `pid` is the child, or -1 with posix_spawn's `error` when it did not start.
struct Spawned {
  pid_t pid = -1;
  int error = 0;
};

// Starts kestov with `args` in `folder`, standard input empty, standard output and error into
// the files `out` and `err` (one file when they are the same path, as after `> FILE 2>&1`).
// Extra environment variables replace the test's own of that name. With `own_group` it leads
// a process group of its own, so a signal to the group reaches what it starts as well. The
// caller waits for it.
Spawned spawn(const std::vector<std::string>& args, const std::filesystem::path& folder,
              const std::filesystem::path& out, const std::filesystem::path& err,
              const std::vector<std::pair<std::string, std::string>>& extra_env = {},
              bool own_group = false);

// The whole file; empty when it cannot be read.
std::string slurp(const std::filesystem::path& file);

// Runs kestov with `args` in `folder`, standard input empty. Extra environment variables are
// added to the test's own. A run that outlives kMaxRun is killed and reported as status -1.
Ran kestov(const std::vector<std::string>& args, const std::filesystem::path& folder,
           const std::vector<std::pair<std::string, std::string>>& extra_env = {});
// The same for a program that runs until stopped (`monitor`): once `stop` answers true (it is
// asked every few milliseconds) the program gets SIGTERM, and its output so far is returned.
Ran kestov_until(const std::vector<std::string>& args, const std::filesystem::path& folder,
                 const std::function<bool()>& stop,
                 const std::vector<std::pair<std::string, std::string>>& extra_env = {});

// The same with both streams on one pseudo-terminal, so `out` holds what a person sees in a
// terminal, in that order. With `stdout_file` (relative to `folder`), standard output goes to
// that file instead, as after a shell's `> FILE`, and `out` holds standard error alone.
Ran kestov_merged(const std::vector<std::string>& args, const std::filesystem::path& folder,
                  const std::filesystem::path& stdout_file = {});

// The same with both streams into one file, as after a shell's `> FILE 2>&1`: `out` holds what
// the program wrote in the order it reached the file, its standard output's buffering included.
Ran kestov_joined(const std::vector<std::string>& args, const std::filesystem::path& folder);

// The same with standard output on a pseudo-terminal in raw mode (no line-feed translation),
// as when a person runs kestov in a terminal; `out` is what reached the terminal.
Ran kestov_on_terminal(const std::vector<std::string>& args, const std::filesystem::path& folder);

// A fresh folder per test, removed afterwards.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes `text` to `relative` under the folder, making folders on the way; returns the path.
  std::filesystem::path write(std::string_view relative, std::string_view text);
  Ran kestov(const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
    return testing::kestov(args, root_, extra_env);
  }
  Ran kestov_on_terminal(const std::vector<std::string>& args) {
    return testing::kestov_on_terminal(args, root_);
  }

  std::filesystem::path root_;
};

}  // namespace kestov::testing
