#pragma once
// Secret values that an import would otherwise write into request files in the clear: literal
// tokens, passwords and keys in auth, secret-looking headers and collection variables. They
// are taken out of the collection and handed back, so the caller can put them into the secret
// store; the requests refer to them by variable instead.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "model/collection.hpp"
#include "workspace/environments.hpp"

namespace kestov::secrets { class SecretStore; }

namespace kestov::literals {

// Replaces every literal secret of `collection` (a non-blank value that is no variable
// reference) by "{{name}}" and returns the values as secret variables, each name once: auth
// fields by their kind ("token", "password", "client_secret", "apikey"), headers by their
// lower-cased key, collection variables by their own key (their value in the collection becomes
// "<redacted>"). A name already given to another value gets "_2", "_3"...
std::vector<environments::Variable> take(model::Collection& collection);

// Tries of "NAME", "NAME-2"... for the environment that holds a collection's secrets.
inline constexpr int kMaxEnvironmentNames = 100;

// Where `keep` put the secrets.
struct Kept {
  std::string environment;  // the new environment's name
  std::size_t count = 0;    // values moved to the secret store
};

// `take`, then the values saved as a new environment of their own under `root` (named by the
// slug of the collection's name, "imported" for none, with "-2", "-3"... when taken; an
// existing environment is never replaced), their values in `store`. Call it before writing any
// request file, so a store that cannot be reached leaves nothing behind. Absent when the
// collection holds no literal secret.
[[nodiscard]] Result<std::optional<Kept>> keep(const std::filesystem::path& root,
                                               model::Collection& collection,
                                               secrets::SecretStore& store);

}  // namespace kestov::literals
