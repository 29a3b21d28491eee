/*
 * Runs one core git operation per command and turns its result into JSON. Commands whose one
 * argument is the folder share `of_folder`; the others read their arguments in one step and build
 * the job themselves. Either way a bad argument answers at once, before a job is made, and
 * `answer_of` pairs the operation with an optional function that encodes its result. The desktop
 * context goes unused here, so what an operation needs has to travel in its arguments.
 */
#include "desktop/git.hpp"

#include <gio/gio.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>

#include "base/text.hpp"
#include "desktop/blocking.hpp"
#include "desktop/records.hpp"
#include "model/request.hpp"
#include "team/git.hpp"

namespace kestov::desktop::git {
namespace {

namespace repo = kestov::git;
namespace stdfs = std::filesystem;

// A path on Linux is plain bytes and need not be UTF-8, while JSON text must be, so the bytes pass
// through `lossy_utf8` first. For such a path the answered text may differ from the real name.
Json path_json(const stdfs::path& path) { return Json(text::lossy_utf8(path.string())); }

// The default browser through GIO, which asks the desktop's own choice of handler.
Result<void> open_link(const std::string& link) {
  // GIO fills this only on failure, and the caller then owns it.
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(link.c_str(), nullptr, &error)) return {};
  // The message is copied into a string of our own before the error is freed below, since the text
  // belongs to the error.
  std::string reason = error != nullptr && error->message != nullptr ? error->message
                                                                     : "the link could not be opened";
  if (error != nullptr) g_error_free(error);
  return fail(Error::message(std::move(reason)));
}

// A command whose one argument is the folder `dir`: `work(dir)`, answered as `answer_of` does.
template <class Work, class Encode = std::nullptr_t>
Body of_folder(Args args, Work work, Encode encode = nullptr) {
  // This is a coroutine, so `args`, `work` and `encode` are taken by value: the frame then owns
  // them for as long as the job runs. References to a caller's temporaries could dangle after the
  // first suspension.
  auto dir = args.path("dir");
  if (!dir) co_return fail(std::move(dir).error());
  auto job = answer_of([dir = *dir, work = std::move(work)] { return work(dir); },
                       std::move(encode));
  co_return co_await std::move(job);
}

}  // namespace

// A plain function, not a coroutine: it hands back the coroutine `of_folder` makes, with `args`
// moved into it.
Body git_status(Context&, Args args) {
  return of_folder(std::move(args), [](const stdfs::path& dir) { return repo::summary(dir); },
                   [](const repo::Summary& summary) { return records::to_json(summary); });
}

Body git_init(Context&, Args args) {
  return of_folder(std::move(args), [](const stdfs::path& dir) { return repo::init(dir); });
}

Body git_set_remote(Context&, Args args) {
  auto given = args.read(arg::path("dir"), arg::text("url"));
  if (!given) co_return fail(std::move(given).error());
  // These names refer into `given`. The job below captures copies, so its closure owns its values
  // and does not lean on this frame.
  const auto& [dir, url] = *given;
  auto job = answer_of([dir = dir, url = url] { return repo::set_remote(dir, url); });
  co_return co_await std::move(job);
}

Body git_clone(Context&, Args args) {
  auto given = args.read(arg::text("url"), arg::path("parent"));
  if (!given) co_return fail(std::move(given).error());
  const auto& [url, parent] = *given;
  // A clone answers a folder path, so `path_json` serves as the encoder.
  auto job = answer_of([url = url, parent = parent] { return repo::clone(url, parent); },
                       path_json);
  co_return co_await std::move(job);
}

Body git_suspects(Context&, Args args) {
  return of_folder(std::move(args), [](const stdfs::path& dir) { return repo::suspects(dir); },
                   [](const std::vector<std::string>& lines) { return Json(lines); });
}

Body git_commit(Context&, Args args) {
  auto given = args.read(arg::path("dir"), arg::text("message"));
  if (!given) co_return fail(std::move(given).error());
  const auto& [dir, message] = *given;
  // The operation's result is a count, answered as a bare JSON number.
  auto job = answer_of([dir = dir, message = message] { return repo::commit(dir, message); },
                       [](std::size_t count) { return Json(count); });
  co_return co_await std::move(job);
}

Body git_pull(Context&, Args args) {
  return of_folder(std::move(args), [](const stdfs::path& dir) { return repo::pull(dir); },
                   [](const std::vector<std::string>& paths) { return Json(paths); });
}

Body git_push(Context&, Args args) {
  return of_folder(std::move(args), [](const stdfs::path& dir) { return repo::push(dir); });
}

Body git_switch(Context&, Args args) {
  auto given = args.read(arg::path("dir"), arg::text("branch"), arg::flag("create"));
  if (!given) co_return fail(std::move(given).error());
  const auto& [dir, branch, create] = *given;
  // `create` is passed on as given; telling a new branch from an existing one is left to
  // `switch_branch`.
  auto job = answer_of([dir = dir, branch = branch, create = create] {
    return repo::switch_branch(dir, branch, create);
  });
  co_return co_await std::move(job);
}

Body git_history(Context&, Args args) {
  auto given = args.read(arg::path("dir"), arg::text("path"));
  if (!given) co_return fail(std::move(given).error());
  // `dir` was read as a path but `path` as text, and the text reaches `history` unchanged.
  const auto& [dir, path] = *given;
  auto job = answer_of([dir = dir, path = path] { return repo::history(dir, path); },
                       [](const std::vector<repo::Commit>& commits) { return records::list(commits); });
  co_return co_await std::move(job);
}

Body git_diff(Context&, Args args) {
  auto given = args.read(arg::path("dir"), arg::text("id"), arg::text("path"));
  if (!given) co_return fail(std::move(given).error());
  const auto& [dir, id, path] = *given;
  // The patch is answered as one JSON string, not split into lines.
  auto job = answer_of([dir = dir, id = id, path = path] { return repo::diff(dir, id, path); },
                       [](const std::string& patch) { return Json(patch); });
  co_return co_await std::move(job);
}

Body git_version(Context&, Args args) {
  auto given = args.read(arg::path("dir"), arg::text("id"), arg::text("path"));
  if (!given) co_return fail(std::move(given).error());
  const auto& [dir, id, path] = *given;
  // Takes the same three arguments as `git_diff`, but answers a whole request record instead of a
  // patch.
  auto job = answer_of(
      [dir = dir, id = id, path = path] { return repo::version(dir, id, path); },
      [](const model::Request& request) { return records::to_json(request); });
  co_return co_await std::move(job);
}

// Looks up the summary and opens the link inside one job, so both steps stay together off the
// calling coroutine. It can fail in three ways: the summary cannot be read, the summary has no
// review address, or the browser cannot be launched.
Body open_review(Context&, Args args) {
  return of_folder(std::move(args), [](const stdfs::path& dir) -> Result<void> {
    auto summary = repo::summary(dir);
    if (!summary) return fail(std::move(summary).error());
    if (!summary->review_url) return fail(Error::message("no pull request page for this remote"));
    return open_link(*summary->review_url);
  });
}

}  // namespace kestov::desktop::git
