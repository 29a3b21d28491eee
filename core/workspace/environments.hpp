#pragma once
// Environment files (`environments/NAME.env.yaml` under a collection root): reading, writing
// with their secrets moved in the secret store, and resolving one environment for a send.
// Synchronous file-system and secret-store calls; nothing is cached.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/tree.hpp"

namespace kestov::model { struct Request; }
namespace kestov::secrets { class SecretStore; }

namespace kestov::environments {

// The folder directly under a collection root that holds the files, and marks the root.
inline constexpr std::string_view kFolder = "environments";
inline constexpr std::string_view kExtension = ".env.yaml";

struct Variable {
  std::string key;
  std::string value;    // always empty in the file for a secret
  bool secret = false;  // the value lives in the secret store
  friend bool operator==(const Variable&, const Variable&) = default;
};

struct EnvFile {
  std::string name;
  std::vector<Variable> variables;  // in the user's order
  friend bool operator==(const EnvFile&, const EnvFile&) = default;
};

// The YAML text of an environment file, and back. The reader's errors have no path.
[[nodiscard]] Result<std::string> to_yaml(const EnvFile& environment);
[[nodiscard]] Result<EnvFile> from_yaml(std::string_view text);
// The record inside a larger document (JSON or YAML rules by the node's origin), and the
// tree both file and JSON forms write: `value` left out when empty, `secret` only when set.
[[nodiscard]] Result<EnvFile> from_tree(const tree::Node& node);
tree::Node to_tree(const EnvFile& environment);

// root/environments/<slug of name>.env.yaml
std::filesystem::path file(const std::filesystem::path& root, std::string_view name);
// A parse failure reads "<path>: <reader's message>"; a file that is not UTF-8 is Io.
[[nodiscard]] Result<EnvFile> read(const std::filesystem::path& file);
[[nodiscard]] Result<EnvFile> load(const std::filesystem::path& root, std::string_view name);

// Every environment file of `root` (regular files ending in ".env.yaml" directly in the
// folder; links are skipped), read without the secret store, sorted by name in byte order.
// No folder gives an empty list; the first file that cannot be read fails the whole listing.
[[nodiscard]] Result<std::vector<EnvFile>> list(const std::filesystem::path& root);

// Writes `environment` under its trimmed name, moving secret values to the accounts of the new
// name and deleting accounts no variable keeps. `previous` is the name before the edit (absent
// for a new environment). The new file is written (temporary file, then rename) before the
// old one is removed, so a failed save never loses the environment.
[[nodiscard]] Result<void> save(const std::filesystem::path& root, const EnvFile& environment,
                                std::optional<std::string_view> previous,
                                secrets::SecretStore& store);

// Deletes the environment `name` of `root`: first the secret-store entries of its secret
// variables (file order; a missing entry is fine), then its file. A file that cannot be read
// deletes nothing; a store failure keeps the file and the entries not reached yet.
[[nodiscard]] Result<void> remove(const std::filesystem::path& root, std::string_view name,
                                  secrets::SecretStore& store);

// Whether the caller already holds a value for a variable name (then its secret is not read).
using HasValue = std::function<bool(std::string_view name)>;

// The environment's values for `request`, by name in byte order. Secrets are read from the
// store only when the request refers to them and the caller holds no value for them; each
// value read from the store is also appended to `revealed` when given, so outputs can mask it.
[[nodiscard]] Result<std::map<std::string, std::string>> values(
    const std::filesystem::path& root, std::string_view name, const model::Request& request,
    const HasValue& has_value, secrets::SecretStore& store,
    std::vector<std::string>* revealed = nullptr);

// The stored values of the environment's secret variables, in file order, leaving out the
// names `has_value` supplies and the variables with no value on this machine.
[[nodiscard]] Result<std::vector<std::string>> secret_values(const std::filesystem::path& root,
                                                             std::string_view name,
                                                             const HasValue& has_value,
                                                             secrets::SecretStore& store);

// The secret-store account of one variable: canonical root, slug of the name and the key,
// joined by line feeds (the root as given when it cannot be canonicalized).
std::string account(const std::filesystem::path& root, std::string_view name,
                    std::string_view key);

// The nearest ancestor of `path` (never `path` itself) holding an `environments` folder,
// canonical; absent when there is none or `path` cannot be canonicalized. An ancestor that
// `may_be_root` refuses is passed over.
std::optional<std::filesystem::path> root_of(const std::filesystem::path& path);

// Whether `folder` and its `environments` folder both belong to the user running Kestov. A
// root's folder settings run scripts on every request below it, so a folder that another
// user made in a shared place (the temporary folder, say) must never become a root.
bool may_be_root(const std::filesystem::path& folder);

// Whether `script` names the variable in double quotes, single quotes or backticks.
bool uses(std::string_view name, std::string_view script);

}  // namespace kestov::environments
