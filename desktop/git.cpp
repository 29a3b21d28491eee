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
#include "interchange/docs.hpp"
#include "model/forms.hpp"
#include "model/request.hpp"
#include "team/git.hpp"
#include "team/workflow.hpp"

namespace kestov::desktop {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(kBlockingThreads);
  return pool;
}

namespace git_commands {
namespace {

namespace stdfs = std::filesystem;

// A folder argument. The system would cut a path at a NUL byte and so reach another folder
// than the one named, so such a text is refused before it becomes a path.
Result<stdfs::path> folder(Args& args, std::string_view key) {
  auto text = args.text(key);
  if (!text) return fail(std::move(text).error());
  if (text->find('\0') != std::string::npos) {
    return fail(Error::io(std::make_error_code(std::errc::invalid_argument)));
  }
  return stdfs::path(std::move(*text));
}

Json to_json(const git::Summary& summary) {
  std::vector<records::GitChange> changes;
  for (const git::Change& change : summary.changes) {
    const auto status = change.status == "new"       ? records::GitStatus::New
                        : change.status == "deleted" ? records::GitStatus::Deleted
                                                     : records::GitStatus::Changed;
    changes.push_back({change.path, status});
  }
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  return Json{{"repo", summary.repo},
              {"branch", summary.branch},
              {"branches", summary.branches},
              {"upstream", summary.upstream},
              {"ahead", summary.ahead},
              {"behind", summary.behind},
              {"changes", records::to_json(changes)},
              {"remote", text_or_null(summary.remote)},
              {"review_url", text_or_null(summary.review_url)}};
}

Json to_json(const std::vector<git::Commit>& commits) {
  Json out = Json::array();
  for (const git::Commit& commit : commits) {
    out.push_back(Json{{"id", commit.id},
                       {"author", commit.author},
                       {"time", commit.time},
                       {"subject", commit.subject},
                       {"path", commit.path}});
  }
  return out;
}

Json path_json(const stdfs::path& path) { return Json(text::lossy_utf8(path.string())); }

// The default browser through GIO, which asks the desktop's own choice of handler.
Result<void> open_link(const std::string& link) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(link.c_str(), nullptr, &error)) return {};
  std::string reason = error != nullptr && error->message != nullptr ? error->message
                                                                     : "the link could not be opened";
  if (error != nullptr) g_error_free(error);
  return fail(Error::message(std::move(reason)));
}

// Runs `work` (answering Result<T>) on the blocking pool and answers `encode` of its value;
// work that answers Result<void> answers null.
template <class Work, class Encode = std::nullptr_t>
Body answer_of(Work work, Encode encode = nullptr) {
  // Awaited as a named object: g++ 12 destroys temporaries of an awaited expression twice.
  auto job = on_blocking_pool(std::move(work));
  auto done = co_await std::move(job);
  if (!done) co_return fail(std::move(done).error());
  if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
    co_return Json(nullptr);
  } else {
    co_return encode(*done);
  }
}

// A command whose one argument is the folder `dir`: `work(dir)`, answered as `answer_of` does.
template <class Work, class Encode = std::nullptr_t>
Body of_folder(Args args, Work work, Encode encode = nullptr) {
  auto dir = folder(args, "dir");
  if (!dir) co_return fail(std::move(dir).error());
  auto job = answer_of([dir = *dir, work = std::move(work)] { return work(dir); },
                       std::move(encode));
  co_return co_await std::move(job);
}

}  // namespace

Body write_docs(Context&, Args args) {
  return of_folder(std::move(args), [](const stdfs::path& dir) { return docs::write(dir); },
                   path_json);
}

Body write_workflow(Context&, Args args) {
  auto dir = folder(args, "dir");
  if (!dir) co_return fail(std::move(dir).error());
  auto env = args.optional_text("env");
  if (!env) co_return fail(std::move(env).error());
  auto job = answer_of(
      [dir = *dir, env = *env] {
        return workflow::write(dir, env ? std::optional<std::string_view>(*env) : std::nullopt);
      },
      path_json);
  co_return co_await std::move(job);
}

Body git_status(Context&, Args args) {
  return of_folder(std::move(args), [](const stdfs::path& dir) { return git::summary(dir); },
                   [](const git::Summary& summary) { return to_json(summary); });
}

Body git_init(Context&, Args args) {
  return of_folder(std::move(args), [](const stdfs::path& dir) { return git::init(dir); });
}

Body git_set_remote(Context&, Args args) {
  auto dir = folder(args, "dir");
  if (!dir) co_return fail(std::move(dir).error());
  auto url = args.text("url");
  if (!url) co_return fail(std::move(url).error());
  auto job = answer_of([dir = *dir, url = *url] { return git::set_remote(dir, url); });
  co_return co_await std::move(job);
}

Body git_clone(Context&, Args args) {
  auto url = args.text("url");
  if (!url) co_return fail(std::move(url).error());
  auto parent = folder(args, "parent");
  if (!parent) co_return fail(std::move(parent).error());
  auto job = answer_of([url = *url, parent = *parent] { return git::clone(url, parent); },
                       path_json);
  co_return co_await std::move(job);
}

Body git_suspects(Context&, Args args) {
  return of_folder(std::move(args), [](const stdfs::path& dir) { return git::suspects(dir); },
                   [](const std::vector<std::string>& lines) { return Json(lines); });
}

Body git_commit(Context&, Args args) {
  auto dir = folder(args, "dir");
  if (!dir) co_return fail(std::move(dir).error());
  auto message = args.text("message");
  if (!message) co_return fail(std::move(message).error());
  auto job = answer_of([dir = *dir, message = *message] { return git::commit(dir, message); },
                       [](std::size_t count) { return Json(count); });
  co_return co_await std::move(job);
}

Body git_pull(Context&, Args args) {
  return of_folder(std::move(args), [](const stdfs::path& dir) { return git::pull(dir); },
                   [](const std::vector<std::string>& paths) { return Json(paths); });
}

Body git_push(Context&, Args args) {
  return of_folder(std::move(args), [](const stdfs::path& dir) { return git::push(dir); });
}

Body git_switch(Context&, Args args) {
  auto dir = folder(args, "dir");
  if (!dir) co_return fail(std::move(dir).error());
  auto branch = args.text("branch");
  if (!branch) co_return fail(std::move(branch).error());
  auto create = args.flag("create");
  if (!create) co_return fail(std::move(create).error());
  auto job = answer_of([dir = *dir, branch = *branch, create = *create] {
    return git::switch_branch(dir, branch, create);
  });
  co_return co_await std::move(job);
}

Body git_history(Context&, Args args) {
  auto dir = folder(args, "dir");
  if (!dir) co_return fail(std::move(dir).error());
  auto path = args.text("path");
  if (!path) co_return fail(std::move(path).error());
  auto job = answer_of([dir = *dir, path = *path] { return git::history(dir, path); },
                       [](const std::vector<git::Commit>& commits) { return to_json(commits); });
  co_return co_await std::move(job);
}

Body git_diff(Context&, Args args) {
  auto dir = folder(args, "dir");
  if (!dir) co_return fail(std::move(dir).error());
  auto id = args.text("id");
  if (!id) co_return fail(std::move(id).error());
  auto path = args.text("path");
  if (!path) co_return fail(std::move(path).error());
  auto job = answer_of(
      [dir = *dir, id = *id, path = *path] { return git::diff(dir, id, path); },
      [](const std::string& patch) { return Json(patch); });
  co_return co_await std::move(job);
}

Body git_version(Context&, Args args) {
  auto dir = folder(args, "dir");
  if (!dir) co_return fail(std::move(dir).error());
  auto id = args.text("id");
  if (!id) co_return fail(std::move(id).error());
  auto path = args.text("path");
  if (!path) co_return fail(std::move(path).error());
  auto job = answer_of(
      [dir = *dir, id = *id, path = *path] { return git::version(dir, id, path); },
      [](const model::Request& request) { return Json(model::to_json_value(request)); });
  co_return co_await std::move(job);
}

Body open_review(Context&, Args args) {
  return of_folder(std::move(args), [](const stdfs::path& dir) -> Result<void> {
    auto summary = git::summary(dir);
    if (!summary) return fail(std::move(summary).error());
    if (!summary->review_url) return fail(Error::message("no pull request page for this remote"));
    return open_link(*summary->review_url);
  });
}

}  // namespace git_commands
}  // namespace kestov::desktop
