#pragma once
// Import, export, OpenAPI and code commands: collections in and out of other tools' formats,
// single requests as curl commands and code, and the OpenAPI editor's files. The format work
// is the core's; these read the arguments, call it and shape the answer.

#include <filesystem>

#include "desktop/dispatcher.hpp"
#include "desktop/records.hpp"

namespace kestov::model { struct Collection; }

namespace kestov::desktop::interchange {

// Writes an imported collection, its names already made safe (importers::safe_names), into
// `dir`: literal secrets first go to an environment of
// their own (values in the secret store), then one request file per request, each folder-path
// piece slugged into one folder level so no piece leads out of `dir`, never over an existing
// file. The first failure ends it; the files written before stay.
[[nodiscard]] Result<records::ImportSummary> save_import(Context& context,
                                                         model::Collection collection,
                                                         const std::filesystem::path& dir);

// A file or Bruno folder of any format `kestov import` reads; an environment goes to
// `environments/` under `dir` (its secrets to the secret store) and answers a count of 0.
Body import_any(Context& context, Args args);
Result<Json> import_postman(Context& context, Args& args);
Result<Json> import_openapi(Context& context, Args& args);
Result<Json> export_postman(Context& context, Args& args);
// `command`: a pasted curl command as a request draft and warnings; reads and writes nothing.
Result<Json> import_curl(Context& context, Args& args);
Result<Json> export_curl(Context& context, Args& args);
Result<Json> code(Context& context, Args& args);
Result<Json> openapi_check(Context& context, Args& args);
// `file` comes from the user's open or save dialog, so it may lie outside the collection;
// only its name is checked.
Result<Json> openapi_read(Context& context, Args& args);
Result<Json> openapi_write(Context& context, Args& args);
Result<Json> openapi_from_folder(Context& context, Args& args);

}  // namespace kestov::desktop::interchange
