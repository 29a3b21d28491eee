#include "desktop/files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gio/gio.h>

#include "base/fs.hpp"
#include "desktop/records.hpp"
#include "model/request.hpp"
#include "runs/prepare.hpp"
#include "workspace/folders.hpp"
#include "workspace/storage.hpp"

namespace kestov::desktop::files {
namespace {
namespace stdfs = std::filesystem;

Error trash_error(std::string_view reason) {
  return Error::message(fmt::format("Error during a `trash` operation: {}", reason));
}

// Moves `file` itself (a link is moved, not followed) to the trash of the user's data folder
// ($XDG_DATA_HOME/Trash, or the trash of the file's own volume), from where the user can put
// it back. Every failure, a trash that cannot be found or made included, is a trash error with
// GIO's description; the file is then left where it is, never deleted instead.
Result<void> trash(const stdfs::path& file) {
  GFile* target = g_file_new_for_path(file.c_str());
  GError* error = nullptr;
  const bool moved = g_file_trash(target, nullptr, &error);
  g_object_unref(target);
  if (moved) return {};
  const std::string reason = error ? error->message : "the trash gave no reason";
  g_clear_error(&error);
  return fail(trash_error(reason));
}

// The entry `relative` names below `root`, itself rather than what a link there points to:
// its folder resolved under the root, then its own name. The root is no entry.
Result<stdfs::path> entry(const stdfs::path& root, std::string_view relative) {
  auto checked = storage::inside(root, relative);
  if (!checked) return fail(std::move(checked).error());
  stdfs::path normal = stdfs::path(std::string(relative)).lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  if (normal.empty() || normal == ".") {
    return fail(trash_error("the collection itself is no request"));
  }
  auto folder = fs::resolve_under(root, normal.parent_path().string());
  if (!folder) return fail(std::move(folder).error());
  return *folder / normal.filename();
}

}  // namespace

Result<Json> list_requests(Context&, Args& args) {
  auto dir = args.path("dir");
  if (!dir) return fail(std::move(dir).error());
  auto listed = storage::list(*dir);
  if (!listed) return fail(std::move(listed).error());
  return records::list(*listed);
}

Result<Json> load_request(Context&, Args& args) {
  auto given = args.read(arg::path("dir"), arg::text("path"));
  if (!given) return fail(std::move(given).error());
  const auto& [dir, path] = *given;
  auto request = storage::load_in(dir, path);
  if (!request) return fail(std::move(request).error());
  return records::to_json(*request);
}

Result<Json> save_request(Context&, Args& args) {
  auto given =
      args.read(arg::path("dir"), arg::optional_text("path"), arg::request("request"));
  if (!given) return fail(std::move(given).error());
  const auto& [dir, path, request] = *given;
  // No check against outside edits: the last writer wins, and the interface marks a tab whose
  // file changed under it before it lets the user overwrite.
  auto saved = storage::save_request(dir, path, request);
  if (!saved) return fail(std::move(saved).error());
  return Json(std::move(*saved));
}

Result<Json> rename_request(Context&, Args& args) {
  auto given = args.read(arg::path("dir"), arg::text("path"), arg::text("name"));
  if (!given) return fail(std::move(given).error());
  const auto& [dir, path, name] = *given;
  auto renamed = storage::rename(dir, path, name);
  if (!renamed) return fail(std::move(renamed).error());
  return Json(std::move(*renamed));
}

Result<Json> delete_request(Context&, Args& args) {
  auto given = args.read(arg::path("dir"), arg::text("path"));
  if (!given) return fail(std::move(given).error());
  const auto& [dir, path] = *given;
  auto file = entry(dir, path);
  if (!file) return fail(std::move(file).error());
  // A slip that names a folder must not put a whole part of the collection in the trash.
  struct stat info {};
  if (::lstat(file->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return fail(trash_error(fmt::format("{} is a folder, not a request", path)));
  }
  if (auto trashed = trash(*file); !trashed) return fail(std::move(trashed).error());
  return Json(nullptr);
}

Result<Json> inherit(Context&, Args& args) {
  auto given = args.read(arg::text("dir"), arg::text("path"), arg::request("request"));
  if (!given) return fail(std::move(given).error());
  const auto& [dir, path, request] = *given;
  // A path that leaves the collection is refused; inside it, the settings are those of the
  // folders the file really lies in, as on the command line and in a send.
  auto applied = runner::inherited_at(stdfs::path(dir), path, request);
  if (!applied) return fail(std::move(applied).error());
  return records::to_json(*applied);
}

Result<Json> load_folder(Context&, Args& args) {
  auto given = args.read(arg::path("dir"), arg::text("folder"));
  if (!given) return fail(std::move(given).error());
  const auto& [dir, folder] = *given;
  auto settings = folders::load(dir, folder);
  if (!settings) return fail(std::move(settings).error());
  return records::to_json(*settings);
}

Result<Json> save_folder(Context&, Args& args) {
  auto given = args.read(arg::path("dir"), arg::text("folder"),
                         arg::required("settings", folders::from_tree));
  if (!given) return fail(std::move(given).error());
  const auto& [dir, folder, settings] = *given;
  if (auto saved = folders::save_present(dir, folder, settings); !saved) {
    return fail(std::move(saved).error());
  }
  return Json(nullptr);
}

}  // namespace kestov::desktop::files
