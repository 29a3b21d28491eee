#pragma once
// The documentation commands: the API catalog the interface browses and the one-page site
// written into the collection folder. Both read the folder as it is at the call; neither keeps
// state or takes a lock.

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::catalog_commands {

// `dir`: the saved requests grouped by top-level folder, every address redacted.
Result<Json> api_catalog(Context& context, Args& args);
// `dir`: writes `api-docs.html` into the folder, never over a page Kestov did not make, and
// answers its path.
Result<Json> write_site(Context& context, Args& args);

}  // namespace kestov::desktop::catalog_commands
