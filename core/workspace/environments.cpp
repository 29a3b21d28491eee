#include "workspace/environments.hpp"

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

Result<std::string> to_yaml(const EnvFile& environment) {
  tree::Node root = tree::Node::mapping();
  root.add("name", tree::Node::string(environment.name));
  tree::Node& variables = root.add("variables", tree::Node::sequence());
  for (const Variable& variable : environment.variables) {
    tree::Node& entry = variables.push(tree::Node::mapping());
    entry.add("key", tree::Node::string(variable.key));
    if (!variable.value.empty()) entry.add("value", tree::Node::string(variable.value));
    if (variable.secret) entry.add("secret", tree::Node::boolean(true));
  }
  return yaml::write(root);
}

Result<EnvFile> from_yaml(std::string_view text) {
  auto document = yaml::parse(text);
  if (!document) return fail(std::move(document).error());
  EnvFile environment;
  decode::Fields fields("struct EnvFile");
  fields.text("name", environment.name, decode::kRequired)
      .list("variables", environment.variables, variable_from_tree);
  if (auto read = fields.read(*document); !read) return fail(std::move(read).error());
  return environment;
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
  return read(file(root, name));
}

Result<void> save(const stdfs::path& root, const EnvFile& environment,
                  std::optional<std::string_view> previous, secrets::SecretStore& store) {
  const std::string name(text::trim(environment.name));
  if (name.empty()) return fail(Error::message("the environment needs a name"));
  const stdfs::path target = file(root, name);
  const std::optional<stdfs::path> old =
      previous ? std::optional(file(root, *previous)) : std::nullopt;
  const bool keeps_file =
      previous && text::equals_ignore_ascii_case(storage::slug(*previous), storage::slug(name));

  auto taken = occupied(target);
  if (!taken) return fail(taken.error());
  // Only the edited environment's own file may be replaced; on a case-sensitive file system
  // "Dev" and "DEV" can be two environments, and one must not overwrite the other.
  if (*taken && !(keeps_file && same_file(*old, target))) {
    return fail(Error::message(fmt::format("an environment called `{}` already exists", name)));
  }

  EnvFile before;
  if (old) {
    auto read_old = read(*old);
    if (!read_old) return fail(read_old.error());
    before = std::move(*read_old);
  }
  const std::string previous_name = previous ? std::string(*previous) : name;

  // The folder first: secret accounts name the canonical root, which a root that does not
  // exist yet has not, and a later read (with the root existing) would never find them.
  std::error_code error;
  stdfs::create_directories(root / kFolder, error);
  if (error) return fail(Error::io(error));

  std::vector<std::string> kept;
  auto written = store_secrets(root, environment, name, previous_name, store, kept);
  if (!written) return fail(written.error());
  auto text = to_yaml(*written);
  if (!text) return fail(Error::parse(text.error().payload()));

  // Write first, then remove the old file: a failure at either step leaves a complete file.
  const bool old_is_target = old && same_file(*old, target);
  if (auto wrote = fs::write_atomic(target, *text); !wrote) return wrote;
  if (old && !old_is_target) {
    if (auto removed = fs::remove_file(*old); !removed) return removed;
  }
  if (!old) return {};
  return drop_stale(root, before, *previous, kept, store);
}

Result<std::map<std::string, std::string>> values(const stdfs::path& root, std::string_view name,
                                                  const model::Request& request,
                                                  const HasValue& has_value,
                                                  secrets::SecretStore& store) {
  auto environment = load(root, name);
  if (!environment) return fail(environment.error());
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
    auto stored = store.get(account(root, name, variable.key));
    if (!stored) return fail(stored.error());
    if (!*stored) {
      return fail(Error::message(fmt::format(
          "secret `{}` has no value on this machine: set it in the `{}` environment",
          variable.key, name)));
    }
    out.insert_or_assign(variable.key, std::move(**stored));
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
    if (stdfs::is_directory(candidate / kFolder, error)) return candidate;
  }
  return std::nullopt;
}

bool uses(std::string_view name, std::string_view script) {
  for (char quote : {'"', '\'', '`'}) {
    const std::string quoted = fmt::format("{}{}{}", quote, name, quote);
    if (script.find(quoted) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace kestov::environments
