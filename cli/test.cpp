/*
 * Runs a folder of saved requests as a suite and turns the result into an exit status. The typed
 * folder is made canonical first, because the collection root and the relative prefix are both
 * worked out from that path. Rows and session are ready before the run starts, so bad data or
 * settings stop it before any request. Counts and report files follow once the whole run has
 * returned.
 */
#include "cli/test.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "cli/render.hpp"
#include "runs/collection.hpp"
#include "runs/data.hpp"
#include "runs/report.hpp"
#include "runs/runner.hpp"
#include "workspace/environments.hpp"

namespace kestov {
namespace {
namespace stdfs = std::filesystem;

// The folder itself or the nearest folder above it that holds `environments` and belongs to
// the user; the folder itself when none does.
stdfs::path collection_root(const stdfs::path& folder) {
  std::error_code ignored;
  if (stdfs::is_directory(folder / environments::kFolder, ignored)) return folder;
  return environments::root_of(folder).value_or(folder);
}

// No prefix means the folder is the root itself. Otherwise it is the path from root to folder with
// forward slashes: root /c and folder /c/api/users give "api/users". The comparison is purely
// textual, so both paths must be spelled the same way.
std::optional<std::string> prefix_of(const stdfs::path& root, const stdfs::path& folder) {
  if (folder == root) return std::nullopt;
  std::string prefix = text::lossy_utf8(folder.lexically_relative(root).string());
  std::replace(prefix.begin(), prefix.end(), '\\', '/');
  return prefix;
}

// The operating system's words alone, as a failed report write shows them.
Result<void> write_report(const std::optional<std::string>& file, const std::string& text) {
  // No file asked for counts as success, so the caller can pass each report option unchecked.
  if (!file) return {};
  auto written = fs::write_atomic(*file, text);
  if (!written) return fail(Error::message(written.error().payload()));
  return {};
}

}  // namespace

// Both parameters are taken by value so that the coroutine's frame owns them while it is
// suspended.
boost::asio::awaitable<Command> test(std::string folder_arg, Options options) {
  std::error_code error;
  const stdfs::path folder = stdfs::canonical(folder_arg, error);
  if (error) {
    co_return fail(Error::message(fmt::format("{}: {}", folder_arg, Error::io(error).payload())));
  }
  if (!stdfs::is_directory(folder, error)) {
    co_return fail(Error::message("`test` takes a folder; use `run` for one file"));
  }
  const stdfs::path root = collection_root(folder);
  std::vector<data::Row> rows;
  if (options.data) {
    auto loaded = data::load(*options.data);
    if (!loaded) co_return fail(std::move(loaded).error());
    rows = std::move(*loaded);
  }
  auto session = runner::session(keychain(), root, settings(options));
  if (!session) co_return fail(std::move(session).error());
  // Each item is printed as soon as it is done; a long suite shows its progress.
  auto report = co_await runner::run_collection(*session, root, prefix_of(root, folder), rows,
                                                options.bail, print_item);
  if (!report) co_return fail(std::move(report).error());
  // An empty run is an error, so a mistyped folder cannot pass as a green suite; no report is
  // written for it.
  if (report->items.empty()) {
    co_return fail(Error::message(fmt::format("no requests found in {}", folder.string())));
  }
  print_counts(*report);
  // Reports are written before the exit status is decided, so a run with failures still leaves
  // them behind.
  if (auto written = write_report(options.junit, report::junit(*report)); !written) {
    co_return fail(std::move(written).error());
  }
  if (auto written = write_report(options.html, report::html(*report)); !written) {
    co_return fail(std::move(written).error());
  }
  co_return exit_for(report->failed == 0);
}

boost::asio::awaitable<Command> test_main(Words words) {
  // Needs at least two words: the subspan and words[1] are not checked here.
  auto parsed = options(words.subspan(2));
  if (!parsed) co_return fail(std::move(parsed).error());
  co_return co_await test(words[1], std::move(*parsed));
}

}  // namespace kestov
