#pragma once
// The CI workflow file that runs a collection folder with `kestov test` every day, on pushes
// that touch the folder, and by hand, at the top of the git repository holding the folder.
// Everything placed in the file is checked to be safe there: names go into YAML and shell
// words, and secrets reach the program only through the CI service's own secret store.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestov::workflow {

// Not empty, not starting with "-", and only letters and digits (any script), space, "_", "-",
// "." and "/": what the workflow may hold inside single quotes and its push glob.
bool safe_name(std::string_view name);

// Writes `.github/workflows/kestov.yml` for `folder` and the environment `env` (none: no
// environment) and answers its path. Never replaces anything at that path, and never writes
// through a link that leads out of the repository. Runs git (blocking).
[[nodiscard]] Result<std::filesystem::path> write(const std::filesystem::path& folder,
                                                  std::optional<std::string_view> env);

}  // namespace kestov::workflow
