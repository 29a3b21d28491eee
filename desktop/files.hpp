#pragma once
// The collection file commands: listing, opening, saving, renaming and trashing request files,
// and reading and writing folder settings. Each reads the disk afresh and keeps nothing, so an
// outside edit is seen by the next call; every path from the interface is checked and
// resolved under the open collection (`dir`) without following a link out of it.

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::commands {

Result<Json> list_requests(Context& context, Args& args);
Result<Json> load_request(Context& context, Args& args);
Result<Json> save_request(Context& context, Args& args);
Result<Json> rename_request(Context& context, Args& args);
Result<Json> delete_request(Context& context, Args& args);
Result<Json> load_folder(Context& context, Args& args);
Result<Json> save_folder(Context& context, Args& args);

}  // namespace kestov::desktop::commands
