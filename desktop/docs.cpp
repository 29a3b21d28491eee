/*
 * Answers the documentation commands by reading the arguments, handing the folder to the core's
 * generators and turning the outcome into JSON. The catalog and the one-page site finish on the
 * calling thread, while the other two build a job with answer_of and await it. A refused argument
 * ends the command before anything is generated.
 */
#include "desktop/docs.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "desktop/blocking.hpp"
#include "desktop/records.hpp"
#include "interchange/docs.hpp"
#include "team/workflow.hpp"

namespace kestov::desktop::docs {
namespace {
namespace pages = kestov::docs;
namespace stdfs = std::filesystem;

// A path is raw bytes and need not be valid UTF-8, which nlohmann's dump rejects by throwing
// unless told otherwise.
Json path_json(const stdfs::path& path) { return Json(text::lossy_utf8(path.string())); }

}  // namespace

Result<Json> api_catalog(Context&, Args& args) {
  auto dir = args.text("dir");
  if (!dir) return fail(std::move(dir).error());
  auto groups = pages::catalog(*dir);
  if (!groups) return fail(std::move(groups).error());
  return records::list(*groups);
}

Result<Json> write_site(Context&, Args& args) {
  auto dir = args.text("dir");
  if (!dir) return fail(std::move(dir).error());
  auto page = pages::write_site(*dir);
  if (!page) return fail(std::move(page).error());
  return Json(text::lossy_utf8(page->string()));
}

Body write_docs(Context&, Args args) {
  auto dir = args.path("dir");
  if (!dir) co_return fail(std::move(dir).error());
  auto job = answer_of([dir = *dir] { return pages::write(dir); }, path_json);
  co_return co_await std::move(job);
}

Body write_workflow(Context&, Args args) {
  auto given = args.read(arg::path("dir"), arg::optional_text("env"));
  if (!given) co_return fail(std::move(given).error());
  const auto& [dir, env] = *given;
  auto job = answer_of(
      [dir = dir, env = env] {
        // The view points into the job's own copy of `env`, so it holds for the whole call.
        return kestov::workflow::write(dir, env ? std::optional<std::string_view>(*env) : std::nullopt);
      },
      path_json);
  co_return co_await std::move(job);
}

}  // namespace kestov::desktop::docs
