#include "workspace/environments.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/decode.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/tree.hpp"
#include "base/yaml.hpp"
#include "model/forms.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"
#include "workspace/secrets.hpp"
#include "workspace/storage.hpp"

namespace kestov::environments {
namespace {

namespace stdfs = std::filesystem;

Result<Variable> variable_from_tree(const tree::Node& node) {
  Variable variable;
  decode::Fields fields("struct Variable");
  fields.text("key", variable.key, decode::kRequired)
      .text("value", variable.value)
      .boolean("secret", variable.secret);
  if (auto read = fields.read(node); !read) return fail(std::move(read).error());
  return variable;
}

// Whether anything, a dangling link included, is at `path`. A path that cannot be inspected
// is an error: taking it for free could overwrite another environment's file.
Result<bool> occupied(const stdfs::path& path) {
  std::error_code error;
  const auto status = stdfs::symlink_status(path, error);
  if (status.type() == stdfs::file_type::not_found) return false;
  if (error) return fail(Error::io(error));
  return true;
}

// Whether two existing paths name one file (the same path, or letter case folded by the file
// system).
bool same_file(const stdfs::path& a, const stdfs::path& b) {
  if (a == b) return true;
  std::error_code error;
  return stdfs::equivalent(a, b, error) && !error;
}

// The path below the root of the environment file named `file_name`.
std::string relative_file(std::string_view file_name) {
  return fmt::format("{}/{}", kFolder, file_name);
}

// The environments folder as the collection's path check resolves it. A link to a folder
// elsewhere in the collection is followed; one that leads out of it, or into a hidden folder,
// is refused, so that nothing outside is read, written or deleted through it.
Result<stdfs::path> folder_of(const stdfs::path& root) { return storage::resolved(root, kFolder); }

// Where the text for `target` goes: through a link to its target when the collection's path
// check accepts where it leads, so the link and its file stay one; otherwise `target` itself,
// which replaces a link leading out rather than writing outside the collection.
stdfs::path written_path(const stdfs::path& root, const stdfs::path& target) {
  std::error_code error;
  if (!stdfs::is_symlink(target, error)) return target;
  auto resolved = storage::resolved(root, relative_file(target.filename().string()));
  return resolved ? *resolved : target;
}

// The file to write, with each secret stored under its new account. Secrets set before a
// store failure stay set; no file is touched here.
Result<EnvFile> store_secrets(const stdfs::path& root, const EnvFile& environment,
                              std::string_view name, std::string_view previous_name,
                              secrets::SecretStore& store, std::vector<std::string>& kept) {
  EnvFile out{std::string(name), {}};
  for (const Variable& variable : environment.variables) {
    const std::string key(text::trim(variable.key));
    if (key.empty()) continue;
    if (!variable.secret) {
      out.variables.push_back({key, variable.value, false});
      continue;
    }
    std::string target = account(root, name, key);
    if (!variable.value.empty()) {
      if (auto set = store.set(target, variable.value); !set) return fail(set.error());
    } else {
      // An empty secret in an edit means "unchanged": carry the stored value over.
      auto stored = store.get(account(root, previous_name, key));
      if (!stored) return fail(stored.error());
      if (*stored) {
        if (auto set = store.set(target, **stored); !set) return fail(set.error());
      }
    }
    kept.push_back(std::move(target));
    out.variables.push_back({key, "", true});
  }
  return out;
}

// The environment files of `root`: regular files directly in its folder whose names end in
// ".env.yaml" (links are skipped), in byte order of their names, so the first broken one is
// always the same. No folder, or a file in its place, gives none.
Result<std::vector<stdfs::path>> files_of(const stdfs::path& root) {
  std::vector<stdfs::path> paths;
  // A folder that leads out of the collection holds none of its environments.
  auto folder = folder_of(root);
  if (!folder && folder.error().kind() == Error::Kind::Parse) return paths;
  std::error_code code;
  if (!folder) code = folder.error().code();
  stdfs::directory_iterator entries;
  if (folder) entries = stdfs::directory_iterator(*folder, code);
  if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) {
    return paths;
  }
  for (; !code && entries != stdfs::directory_iterator(); entries.increment(code)) {
    const stdfs::directory_entry& entry = *entries;
    std::error_code kind;
    if (!stdfs::is_regular_file(entry.symlink_status(kind))) continue;
    if (entry.path().filename().string().ends_with(kExtension)) paths.push_back(entry.path());
  }
  if (code) return fail(Error::io(code));
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool is_missing(const Error& error) {
  return error.kind() == Error::Kind::Io &&
         (error.code() == std::errc::no_such_file_or_directory ||
          error.code() == std::errc::not_a_directory);
}

// Whether a readable environment file other than `own` holds the name `name`.
bool held_elsewhere(const stdfs::path& root, std::string_view name, const stdfs::path* own) {
  auto paths = files_of(root);
  if (!paths) return false;
  return std::any_of(paths->begin(), paths->end(), [&](const stdfs::path& path) {
    if (own != nullptr && same_file(path, *own)) return false;
    auto environment = read(path);
    return environment && environment->name == name;
  });
}

// An environment file found by name, and what it holds.
struct Located {
  stdfs::path file;
  EnvFile environment;
};

// An environment's file is the one named after it (the slug of the name), whatever name that
// file holds. Only when there is no such file is the folder searched for a file that holds the
// name (the first in byte order), so a file renamed by hand is still found by the name `list`
// shows for it. Nothing there fails with the error of reading the file named after the name; a
// file that cannot be read holds no name in the search (`list` is where it shows its error).
Result<Located> locate(const stdfs::path& root, std::string_view name) {
  const stdfs::path own = file(root, name);
  // Read where it leads, once the collection's path check accepts that; the file itself stays
  // what a delete removes, never the file a link of it leads to.
  auto leads = storage::resolved(root, relative_file(own.filename().string()));
  if (!leads && !is_missing(leads.error())) return fail(std::move(leads).error());
  auto at_own = leads ? read(*leads) : Result<EnvFile>(fail(std::move(leads).error()));
  if (at_own) return Located{own, std::move(*at_own)};
  if (!is_missing(at_own.error())) return fail(std::move(at_own).error());
  auto paths = files_of(root);
  if (!paths) return fail(std::move(paths).error());
  for (const stdfs::path& path : *paths) {
    auto environment = read(path);
    if (environment && environment->name == name) return Located{path, std::move(*environment)};
  }
  return fail(std::move(at_own).error());
}

// Deletes the accounts of the old file's secrets that no variable of the new file keeps.
Result<void> drop_stale(const stdfs::path& root, const EnvFile& old, std::string_view name,
                        const std::vector<std::string>& kept, secrets::SecretStore& store) {
  for (const Variable& variable : old.variables) {
    if (!variable.secret) continue;
    const std::string stale = account(root, name, variable.key);
    if (std::find(kept.begin(), kept.end(), stale) != kept.end()) continue;
    if (auto removed = store.remove(stale); !removed) return removed;
  }
  return {};
}

}  // namespace

tree::Node to_tree(const EnvFile& environment) {
  tree::Node root = tree::Node::mapping();
  root.add("name", tree::Node::string(environment.name));
  tree::Node& variables = root.add("variables", tree::Node::sequence());
  for (const Variable& variable : environment.variables) {
    tree::Node& entry = variables.push(tree::Node::mapping());
    entry.add("key", tree::Node::string(variable.key));
    if (!variable.value.empty()) entry.add("value", tree::Node::string(variable.value));
    if (variable.secret) entry.add("secret", tree::Node::boolean(true));
  }
  return root;
}

Result<std::string> to_yaml(const EnvFile& environment) { return yaml::write(to_tree(environment)); }

Result<EnvFile> from_tree(const tree::Node& node) {
  EnvFile environment;
  decode::Fields fields("struct EnvFile");
  fields.text("name", environment.name, decode::kRequired)
      .list("variables", environment.variables, variable_from_tree);
  if (auto read = fields.read(node); !read) return fail(std::move(read).error());
  return environment;
}

Result<EnvFile> from_yaml(std::string_view text) {
  auto document = yaml::parse(text);
  if (!document) return fail(std::move(document).error());
  return from_tree(*document);
}

stdfs::path file(const stdfs::path& root, std::string_view name) {
  return root / kFolder / (storage::slug(name) + std::string(kExtension));
}

Result<EnvFile> read(const stdfs::path& path) {
  auto text = fs::read_text(path);
  if (!text) return fail(std::move(text).error());
  auto environment = from_yaml(*text);
  if (!environment) {
    return fail(Error::parse(fmt::format("{}: {}", path.string(), environment.error().payload())));
  }
  return environment;
}

Result<EnvFile> load(const stdfs::path& root, std::string_view name) {
  auto located = locate(root, name);
  if (!located) return fail(std::move(located).error());
  return std::move(located->environment);
}

Result<std::vector<EnvFile>> list(const stdfs::path& root) {
  std::vector<EnvFile> out;
  auto paths = files_of(root);
  if (!paths) return fail(std::move(paths).error());
  for (const stdfs::path& path : *paths) {
    auto environment = read(path);
    if (!environment) return fail(std::move(environment).error());
    out.push_back(std::move(*environment));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const EnvFile& a, const EnvFile& b) { return a.name < b.name; });
  return out;
}

Result<void> save(const stdfs::path& root, const EnvFile& environment,
                  std::optional<std::string_view> previous, secrets::SecretStore& store) {
  const std::string name(text::trim(environment.name));
  if (name.empty()) return fail(Error::message("the environment needs a name"));
  // Before anything is read or a secret stored: a folder leading out of the collection is left
  // alone.
  if (auto folder = folder_of(root); !folder && !is_missing(folder.error())) {
    return fail(std::move(folder).error());
  }
  std::optional<Result<Located>> found;
  if (previous) found = locate(root, *previous);
  // The edited environment's file leads out of the collection: left alone, before anything.
  if (found && !*found && (*found).error().kind() == Error::Kind::Parse &&
      (*found).error().payload().starts_with("path escapes the collection: ")) {
    return fail(found->error());
  }
  const Located* old = found && *found ? &**found : nullptr;
  const bool keeps_name =
      previous && text::equals_ignore_ascii_case(storage::slug(*previous), storage::slug(name));
  stdfs::path target = file(root, name);
  // An edit that keeps the name stays in the file it was found in, a file renamed by hand
  // included; only the letter case of a file named after the name follows the new name.
  if (old && keeps_name &&
      !text::equals_ignore_ascii_case(old->file.filename().string(),
                                      target.filename().string())) {
    target = old->file;
  }

  auto taken = occupied(target);
  if (!taken) return fail(taken.error());
  // Only the edited environment's own file may be replaced; on a case-sensitive file system
  // "Dev" and "DEV" can be two environments, and one must not overwrite the other. The name is
  // what finds an environment, so no two files may hold the same one.
  if ((*taken && !(keeps_name && old && same_file(old->file, target))) ||
      held_elsewhere(root, name, old ? &old->file : nullptr)) {
    return fail(Error::message(fmt::format("an environment called `{}` already exists", name)));
  }
  if (found && !*found) return fail(found->error());

  // Accounts are named after the name the file holds, which is the one save stored under.
  const std::string previous_name = old ? old->environment.name : name;

  // Secret accounts name the canonical root. A root that does not exist yet has none, so
  // its accounts are named as it will resolve once made: the secrets go first, and a store
  // that cannot take them leaves nothing created.
  std::error_code error;
  stdfs::path settled = stdfs::absolute(root, error);
  if (!error) settled = stdfs::weakly_canonical(settled, error);
  if (error) settled = root;
  std::vector<std::string> kept;
  auto written = store_secrets(settled, environment, name, previous_name, store, kept);
  if (!written) return fail(written.error());

  stdfs::create_directories(root / kFolder, error);
  if (error) return fail(Error::io(error));
  auto text = to_yaml(*written);
  if (!text) return fail(Error::parse(text.error().payload()));

  // Write first, then remove the old file: a failure at either step leaves a complete file.
  const bool old_is_target = old && same_file(old->file, target);
  if (auto wrote = fs::write_atomic(written_path(root, target), *text); !wrote) return wrote;
  if (old && !old_is_target) {
    if (auto removed = fs::remove_file(old->file); !removed) return removed;
  }
  if (!old) return {};
  return drop_stale(root, old->environment, previous_name, kept, store);
}

Result<void> remove(const stdfs::path& root, std::string_view name,
                    secrets::SecretStore& store) {
  auto located = locate(root, name);
  if (!located) return fail(std::move(located).error());
  for (const Variable& variable : located->environment.variables) {
    if (!variable.secret) continue;
    // Accounts are named after the name the file holds, which is the one save stored under.
    auto removed = store.remove(account(root, located->environment.name, variable.key));
    if (!removed) return removed;
  }
  return fs::remove_file(located->file);
}

Result<std::map<std::string, std::string>> values(const stdfs::path& root, std::string_view name,
                                                  const model::Request& request,
                                                  const HasValue& has_value,
                                                  secrets::SecretStore& store,
                                                  std::vector<std::string>* revealed) {
  auto environment = load(root, name);
  if (!environment) return fail(environment.error());
  // Found through a name its file does not hold (its file name), the secrets are still those
  // stored under the name it holds.
  const std::string& held = environment->name;
  std::optional<std::unordered_set<std::string>> referenced;  // made at the first secret
  std::map<std::string, std::string> out;
  for (const Variable& variable : environment->variables) {
    if (!variable.secret) {
      out.insert_or_assign(variable.key, variable.value);
      continue;
    }
    if (has_value && has_value(variable.key)) continue;
    if (!referenced) referenced = env::references(model::to_json(request));
    const bool used = referenced->contains(variable.key) ||
                      (request.pre_request && uses(variable.key, *request.pre_request)) ||
                      (request.tests && uses(variable.key, *request.tests));
    if (!used) continue;
    auto stored = store.get(account(root, held, variable.key));
    if (!stored) return fail(stored.error());
    if (!*stored) {
      return fail(Error::message(fmt::format(
          "secret `{}` has no value on this machine: set it in the `{}` environment",
          variable.key, name)));
    }
    if (revealed) revealed->push_back(**stored);
    out.insert_or_assign(variable.key, std::move(**stored));
  }
  return out;
}

Result<std::vector<std::string>> secret_values(const stdfs::path& root, std::string_view name,
                                               const HasValue& has_value,
                                               secrets::SecretStore& store) {
  auto environment = load(root, name);
  if (!environment) return fail(environment.error());
  std::vector<std::string> out;
  for (const Variable& variable : environment->variables) {
    if (!variable.secret || (has_value && has_value(variable.key))) continue;
    // Stored under the name the file holds, as `values` reads them.
    auto stored = store.get(account(root, environment->name, variable.key));
    if (!stored) return fail(stored.error());
    if (*stored) out.push_back(std::move(**stored));
  }
  return out;
}

std::string account(const stdfs::path& root, std::string_view name, std::string_view key) {
  std::error_code error;
  stdfs::path canonical = stdfs::canonical(root, error);
  if (error) canonical = root;
  return fmt::format("{}\n{}\n{}", canonical.string(), storage::slug(name), key);
}

std::optional<stdfs::path> root_of(const stdfs::path& path) {
  std::error_code error;
  const stdfs::path canonical = stdfs::canonical(path, error);
  if (error) return std::nullopt;
  stdfs::path candidate = canonical;
  // Bounded by the depth of the path: each step goes one component up until the top.
  while (candidate.has_relative_path()) {
    candidate = candidate.parent_path();
    if (stdfs::is_directory(candidate / kFolder, error) && may_be_root(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

bool may_be_root(const stdfs::path& folder) {
  const uid_t user = ::geteuid();
  for (const stdfs::path& path : {folder, folder / kFolder}) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || info.st_uid != user) return false;
  }
  return true;
}

bool uses(std::string_view name, std::string_view script) {
  for (char quote : {'"', '\'', '`'}) {
    const std::string quoted = fmt::format("{}{}{}", quote, name, quote);
    if (script.find(quoted) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace kestov::environments
