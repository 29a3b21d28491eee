#include "desktop/files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <gio/gio.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "model/forms.hpp"
#include "model/request.hpp"
#include "workspace/folders.hpp"
#include "workspace/storage.hpp"

namespace kestov::desktop::files {
namespace {
namespace stdfs = std::filesystem;

// The open collection. The system would cut a path at a NUL byte and so reach another folder
// than the one named, so such a text is refused before it becomes a path.
Result<stdfs::path> collection(Args& args) {
  auto dir = args.text("dir");
  if (!dir) return fail(std::move(dir).error());
  if (dir->find('\0') != std::string::npos) {
    return fail(Error::io(std::make_error_code(std::errc::invalid_argument)));
  }
  return stdfs::path(std::move(*dir));
}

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
  auto checked = fs::resolve_under(root, relative);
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
  auto dir = collection(args);
  if (!dir) return fail(std::move(dir).error());
  auto listed = storage::list(*dir);
  if (!listed) return fail(std::move(listed).error());
  Json out = Json::array();
  for (const storage::Entry& e : *listed) {
    out.push_back(Json{{"path", e.path}, {"name", e.name}, {"method", e.method}});
  }
  return out;
}

Result<Json> load_request(Context&, Args& args) {
  auto dir = collection(args);
  if (!dir) return fail(std::move(dir).error());
  auto path = args.text("path");
  if (!path) return fail(std::move(path).error());
  auto request = storage::load_in(*dir, *path);
  if (!request) return fail(std::move(request).error());
  return model::to_json_value(*request);
}

Result<Json> save_request(Context&, Args& args) {
  auto dir = collection(args);
  if (!dir) return fail(std::move(dir).error());
  auto path = args.optional_text("path");
  if (!path) return fail(std::move(path).error());
  auto request = args.request("request");
  if (!request) return fail(std::move(request).error());
  // No check against outside edits: the last writer wins, and the interface marks a tab whose
  // file changed under it before it lets the user overwrite.
  auto saved = storage::save_request(*dir, *path, *request);
  if (!saved) return fail(std::move(saved).error());
  return Json(std::move(*saved));
}

Result<Json> rename_request(Context&, Args& args) {
  auto dir = collection(args);
  if (!dir) return fail(std::move(dir).error());
  auto path = args.text("path");
  if (!path) return fail(std::move(path).error());
  auto name = args.text("name");
  if (!name) return fail(std::move(name).error());
  auto renamed = storage::rename(*dir, *path, *name);
  if (!renamed) return fail(std::move(renamed).error());
  return Json(std::move(*renamed));
}

Result<Json> delete_request(Context&, Args& args) {
  auto dir = collection(args);
  if (!dir) return fail(std::move(dir).error());
  auto path = args.text("path");
  if (!path) return fail(std::move(path).error());
  auto file = entry(*dir, *path);
  if (!file) return fail(std::move(file).error());
  // A slip that names a folder must not put a whole part of the collection in the trash.
  struct stat info {};
  if (::lstat(file->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return fail(trash_error(fmt::format("{} is a folder, not a request", *path)));
  }
  if (auto trashed = trash(*file); !trashed) return fail(std::move(trashed).error());
  return Json(nullptr);
}

Result<Json> inherit(Context&, Args& args) {
  auto dir = args.text("dir");
  if (!dir) return fail(std::move(dir).error());
  auto path = args.text("path");
  if (!path) return fail(std::move(path).error());
  auto request = args.request("request");
  if (!request) return fail(std::move(request).error());
  auto applied = folders::apply(*dir, *path, *request);
  if (!applied) return fail(std::move(applied).error());
  return model::to_json_value(*applied);
}

Result<Json> load_folder(Context&, Args& args) {
  auto dir = collection(args);
  if (!dir) return fail(std::move(dir).error());
  auto folder = args.text("folder");
  if (!folder) return fail(std::move(folder).error());
  auto settings = folders::load(*dir, *folder);
  if (!settings) return fail(std::move(settings).error());
  Json out = json::to_ordered(folders::to_tree(*settings));
  if (out.is_null()) out = Json::object();  // no settings at all still answer an object
  return out;
}

Result<Json> save_folder(Context&, Args& args) {
  auto dir = collection(args);
  if (!dir) return fail(std::move(dir).error());
  auto folder = args.text("folder");
  if (!folder) return fail(std::move(folder).error());
  auto settings = args.required("settings", folders::from_tree);
  if (!settings) return fail(std::move(settings).error());
  if (auto saved = folders::save_present(*dir, *folder, *settings); !saved) {
    return fail(std::move(saved).error());
  }
  return Json(nullptr);
}

}  // namespace kestov::desktop::files
