// The secret scan before a commit: only what git reports as changed is read, except that any
// change under environments/ has every environment looked at.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "model/request.hpp"
#include "team/git.hpp"
#include "workspace/environments.hpp"
#include "workspace/folders.hpp"
#include "workspace/leaks.hpp"
#include "workspace/storage.hpp"

namespace kestov::git {
namespace {

namespace stdfs = std::filesystem;

// Matched as the end of a path and then cut off by its length, which leaves the name of the folder
// the settings belong to.
constexpr std::string_view kFolderFile = "_folder.yaml";

// Turns a failed read into a line of the result, so one broken file neither stops the scan nor
// goes missing from it without a word.
std::string unscanned(std::string_view what, const Error& error) {
  return fmt::format("{}: could not be scanned ({})", what, to_string(error));
}

// Reads each changed request from disk and adds one line per finding. Deleted paths are skipped
// because there is nothing left to load.
void scan_requests(const stdfs::path& folder, const std::vector<Change>& changes,
                   std::vector<std::string>& lines) {
  for (const Change& change : changes) {
    if (change.status == "deleted" || !change.path.ends_with(storage::kExtension)) continue;
    auto request = storage::load_in(folder, change.path);
    if (!request) {
      lines.push_back(unscanned(change.path, request.error()));
      continue;
    }
    // Only the findings are kept. The loaded request is a local copy and is not written back from
    // here.
    for (const std::string& finding : leaks::redact(*request)) {
      lines.push_back(fmt::format("{}: {}", change.path, finding));
    }
  }
}

// Folder settings can carry credentials too, so each changed settings file goes through the same
// leak rules as a request.
void scan_folders(const stdfs::path& folder, const std::vector<Change>& changes,
                  std::vector<std::string>& lines) {
  for (const Change& change : changes) {
    if (change.status == "deleted" || !change.path.ends_with(kFolderFile)) continue;
    // The folder's name is the path without the file name and the slash before it:
    // "users/_folder.yaml" gives "users", and a top-level "_folder.yaml" gives an empty name.
    std::string_view name(change.path);
    name.remove_suffix(kFolderFile.size());
    while (name.ends_with('/')) name.remove_suffix(1);
    auto settings = folders::load(folder, name);
    if (!settings) {
      lines.push_back(unscanned(change.path, settings.error()));
      continue;
    }
    // The leak rules take a request, so the settings are copied into a placeholder one. A settings
    // field that is not copied here is not scanned.
    model::Request request = model::Request::make("GET", "");
    request.auth = settings->auth;
    request.headers = settings->headers;
    request.pre_request = settings->pre_request;
    request.tests = settings->tests;
    for (const std::string& finding : leaks::redact(request)) {
      lines.push_back(fmt::format("{}: {}", change.path, finding));
    }
  }
}

// True when a variable with a sensitive key is not marked secret and holds a literal value. A
// blank value gives nothing away, and one containing "{{" counts as a reference to another
// variable, so "{{token}}" is not reported.
bool typed_in_secret(const environments::Variable& variable) {
  if (variable.secret || !leaks::sensitive(variable.key)) return false;
  return !text::trim(variable.value).empty() && variable.value.find("{{") == std::string::npos;
}

// Every environment file read on its own, so one that cannot be read hides none of the
// others; each failure is a line.
void scan_environments(const stdfs::path& folder, std::vector<std::string>& lines) {
  const stdfs::path place = folder / "environments";
  std::error_code error;
  // The link itself is examined, not its target, so a dangling link named environments goes on to
  // fail below and is reported instead of counting as absent.
  if (!stdfs::exists(stdfs::symlink_status(place, error))) return;
  std::vector<environments::EnvFile> read;
  stdfs::directory_iterator entries(place, error);
  if (error) {
    lines.push_back(unscanned("environments", Error::io(error)));
    return;
  }
  for (; entries != stdfs::directory_iterator(); entries.increment(error)) {
    const stdfs::directory_entry& entry = *entries;
    const std::string file = entry.path().filename().string();
    // The link test is needed beside the regular-file test, which follows links and would accept
    // one that points at a file elsewhere.
    if (!file.ends_with(".env.yaml") || entry.is_symlink(error) || !entry.is_regular_file(error)) {
      continue;
    }
    auto environment = environments::read(entry.path());
    if (!environment) {
      lines.push_back(unscanned(fmt::format("environments/{}", text::lossy_utf8(file)),
                                environment.error()));
      continue;
    }
    read.push_back(std::move(*environment));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished
  // and only this error tells that entries may be left unread.
  if (error) lines.push_back(unscanned("environments", Error::io(error)));
  // Directory order is unspecified; sorting by name keeps the lines in a steady order between
  // runs.
  std::sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const environments::EnvFile& environment : read) {
    for (const environments::Variable& variable : environment.variables) {
      if (!typed_in_secret(variable)) continue;
      lines.push_back(fmt::format("environment {}: `{}` is not marked secret", environment.name,
                                  variable.key));
    }
  }
}

}  // namespace

// Fails only when the status itself cannot be had; later read failures become lines beside the
// findings. Lines come in a fixed order: requests, folder settings, environments.
Result<std::vector<std::string>> suspects(const stdfs::path& folder) {
  auto changes = git::status(folder);
  if (!changes) return fail(std::move(changes).error());
  std::vector<std::string> lines;
  scan_requests(folder, *changes, lines);
  scan_folders(folder, *changes, lines);
  // The change's status is not looked at, so a deleted environment file also starts the scan of
  // those that remain.
  const bool environments_changed = std::any_of(changes->begin(), changes->end(), [](const Change& c) {
    return c.path.starts_with("environments/");
  });
  if (environments_changed) scan_environments(folder, lines);
  return lines;
}

}  // namespace kestov::git
