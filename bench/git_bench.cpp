// The window's git status against git's own status listing, on a repository of 10,000
// request files with 100 of them changed: what the summary adds around git is its other six
// short git calls and the filtering of the listing.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "team/git.hpp"

namespace {

namespace stdfs = std::filesystem;

constexpr int kFiles = 10'000;
constexpr int kChanged = 100;

const stdfs::path& repository() {
  // The initializer runs once, on the first call. The global and system git configuration are
  // switched off so that a user's settings can't change the figures, and the commit gets a fixed
  // identity because git refuses to commit without one.
  static const stdfs::path root = [] {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
    const stdfs::path folder =
        stdfs::temp_directory_path() / fmt::format("kestov-git-bench.{}", ::getpid());
    // A killed run whose process id has come round again may have left a folder of this name.
    stdfs::remove_all(folder);
    for (int i = 0; i < kFiles; ++i) {
      // Spreads the files evenly, 200 to a folder: i = 123 gives group23/r00123.kv.yaml.
      const stdfs::path file = folder / fmt::format("group{:02}", i % 50) / fmt::format("r{:05}.kv.yaml", i);
      stdfs::create_directories(file.parent_path());
      std::ofstream(file) << fmt::format("name: R{}\nmethod: GET\nurl: https://example.com/{}\n", i, i);
    }
    (void)kestov::git::run(folder, {"init", "-q", "-b", "main"});
    (void)kestov::git::run(folder, {"add", "-A"});
    (void)kestov::git::run(folder, {"commit", "-q", "-m", "all"});
    // Runs after the commit, so these rewrites show as unstaged modifications.
    for (int i = 0; i < kChanged; ++i) {
      // The step is 100, so n is 0, 100, ... 9900: distinct files, which makes the count exactly
      // kChanged. As each n is a multiple of 50, they all lie in group00.
      const int n = i * (kFiles / kChanged);
      std::ofstream(folder / fmt::format("group{:02}", n % 50) / fmt::format("r{:05}.kv.yaml", n))
          << "name: changed\n";
    }
    std::atexit([] { stdfs::remove_all(repository()); });
    return folder;
  }();
  return root;
}

void BM_GitStatusPorcelainV2(benchmark::State& state) {
  // Fetched before the loop, so building the repository is not timed.
  const stdfs::path& root = repository();
  for (auto _ : state) {
    auto out = kestov::git::run(root, {"status", "--porcelain=v2"});
    if (!out) state.SkipWithError(to_string(out.error()).c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GitStatusPorcelainV2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitStatusCommand(benchmark::State& state) {
  const stdfs::path& root = repository();
  for (auto _ : state) {
    auto summary = kestov::git::summary(root);
    // A summary that lost or added entries would make the timing meaningless, so the count is
    // checked too.
    if (!summary || summary->changes.size() != kChanged) state.SkipWithError("wrong summary");
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_GitStatusCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
