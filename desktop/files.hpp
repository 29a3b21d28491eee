#pragma once
// The collection file commands: listing, opening, saving, renaming and trashing request files,
// reading and writing folder settings, and applying them to a request. Each reads the disk
// afresh and keeps nothing, so an outside edit is seen by the next call; every request or
// folder path the file commands take is checked and resolved under the open collection
// (`dir`) without following a link out of it.

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::files {

Result<Json> list_requests(Context& context, Args& args);
Result<Json> load_request(Context& context, Args& args);
Result<Json> save_request(Context& context, Args& args);
Result<Json> rename_request(Context& context, Args& args);
// `dir`, `path`: moves the request file to the user's trash; a folder is refused.
Result<Json> delete_request(Context& context, Args& args);
// `dir`, `path`, `request`: the request with the settings of the folders above `path` applied.
Result<Json> inherit(Context& context, Args& args);
Result<Json> load_folder(Context& context, Args& args);
Result<Json> save_folder(Context& context, Args& args);

}  // namespace kestov::desktop::files
