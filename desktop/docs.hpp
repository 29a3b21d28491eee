#pragma once
// The documentation commands: the API catalog the interface browses, and the pages and files a
// collection publishes: the one-page site, the documentation folder and the CI workflow, each
// written into the collection folder. Each reads the folder as it is at the call; none keeps
// state or takes a lock. The writers that run the core's generators do so on the blocking pool.

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::docs {

// `dir`: the saved requests grouped by top-level folder, every address redacted.
Result<Json> api_catalog(Context& context, Args& args);
// `dir`: writes `api-docs.html` into the folder, never over a page Kestov did not make, and
// answers its path.
Result<Json> write_site(Context& context, Args& args);
// `dir`: writes the collection's Markdown documentation and answers its path.
Body write_docs(Context& context, Args args);
// `dir`, `env` (or null): writes the CI workflow that tests the collection (with git, so on
// the blocking pool) and answers its path.
Body write_workflow(Context& context, Args args);

}  // namespace kestov::desktop::docs
