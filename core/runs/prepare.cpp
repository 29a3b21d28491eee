#include "runs/prepare.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "workspace/environments.hpp"
#include "workspace/folders.hpp"
#include "workspace/secrets.hpp"
#include "workspace/storage.hpp"

namespace kestov::runner {
namespace stdfs = std::filesystem;

Session session_for(secrets::SecretStore& store, const std::optional<stdfs::path>& folder,
                    std::optional<stdfs::path> root, const Settings& settings) {
  Session made = Session::make(store);
  for (const auto& [name, value] : settings.overrides) made.overrides.insert_or_assign(name, value);
  made.network = settings.network;
  made.allow_files = settings.allow_files;
  made.allow_commands = settings.allow_commands;
  made.globals = settings.globals;
  made.changes = settings.changes;
  made.approved = settings.approved;
  made.root = std::move(root);
  if (folder && settings.env) made.environment.emplace(*folder, *settings.env);
  return made;
}

Result<Session> session(secrets::SecretStore& store, const std::optional<stdfs::path>& root,
                        const Settings& settings) {
  // The collection folder reaches the send only through the chosen environment: without one a
  // relative upload or .proto file names nothing, and OAuth tokens are kept without a folder.
  if (!settings.env) return session_for(store, std::nullopt, std::nullopt, settings);
  if (!root) return fail(Error::message("no `environments` folder at or above this path"));
  // Loaded once only to prove it exists and parses; values are read per request.
  auto loaded = environments::load(*root, *settings.env);
  if (!loaded) {
    return fail(Error::message(fmt::format("environment `{}`: {}", *settings.env,
                                           to_string(loaded.error()))));
  }
  return session_for(store, root, std::nullopt, settings);
}

Result<model::Request> inherited(const std::optional<stdfs::path>& root, const stdfs::path& file,
                                 const model::Request& request) {
  if (!root) return request;
  std::error_code failed;
  const stdfs::path base = stdfs::canonical(*root, failed);
  if (failed) return request;
  // A file not written yet still has its folder's settings.
  const stdfs::path resolved = stdfs::weakly_canonical(file, failed);
  if (failed || !fs::is_within(base, resolved)) return request;
  // "/"-separated already: a backslash is an ordinary file-name character here, so it stays.
  const std::string path = storage::relative(base, resolved);
  // A file under a hidden name is none of the collection's (no listing shows it), so like a
  // file outside the collection it runs as it is, without the folders' settings.
  if (!storage::plain(path)) return request;
  // The root as the caller named it, so a broken settings file is named that way too.
  return folders::apply(*root, path, request);
}

Result<model::Request> inherited_at(const stdfs::path& folder, std::string_view path,
                                    const model::Request& request) {
  auto file = storage::inside(folder, path);
  if (!file) return fail(std::move(file).error());
  return inherited(folder, *file, request);
}

Result<Saved> saved(const stdfs::path& file) {
  auto request = storage::load_request(file);
  if (!request) return fail(std::move(request).error());
  auto root = environments::root_of(file);
  auto applied = inherited(root, file, *request);
  if (!applied) return fail(std::move(applied).error());
  return Saved{std::move(*applied), std::move(root)};
}

Result<Runnable> prepare(secrets::SecretStore& store, const stdfs::path& file,
                         const Settings& settings) {
  auto loaded = saved(file);
  if (!loaded) return fail(std::move(loaded).error());
  auto made = session(store, loaded->root, settings);
  if (!made) return fail(std::move(made).error());
  return Runnable{std::move(loaded->request), std::move(loaded->root), std::move(*made)};
}

Result<Runnable> prepare(secrets::SecretStore& store, Edited edited, const Settings& settings) {
  if (edited.folder && edited.path) {
    auto applied = inherited_at(*edited.folder, *edited.path, edited.request);
    if (!applied) return fail(std::move(applied).error());
    edited.request = std::move(*applied);
  }
  Session made = session_for(store, edited.folder, edited.folder, settings);
  return Runnable{std::move(edited.request), std::move(edited.folder), std::move(made)};
}

}  // namespace kestov::runner
