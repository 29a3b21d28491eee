// The command table: one row per command whose body exists, in the protocol's order. A name
// without a row answers the not-found error, so a command becomes callable by adding its row.

#include "desktop/commands.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/files.hpp"
#include "desktop/jars.hpp"

namespace kestov::desktop {
namespace {

constexpr Command kCommands[] = {
    sync("list_requests", &commands::list_requests),
    sync("load_request", &commands::load_request),
    sync("save_request", &commands::save_request),
    sync("rename_request", &commands::rename_request),
    sync("delete_request", &commands::delete_request),
    sync("inherit", &commands::inherit),
    sync("load_folder", &commands::load_folder),
    sync("save_folder", &commands::save_folder),
    sync("list_environments", &commands::list_environments),
    task("save_environment", &commands::save_environment),
    sync("cookie_list", &commands::cookie_list),
    sync("cookie_remove", &commands::cookie_remove),
    sync("cookie_clear", &commands::cookie_clear),
    sync("set_network", &commands::set_network),
    sync("cli_path", &commands::cli_path),
    sync("oauth_cancel", &commands::oauth_cancel),
    sync("ws_close", &commands::ws_close),
    sync("load_stop", &commands::load_stop),
    sync("live_stop", &commands::live_stop),
};

}  // namespace

std::span<const Command> table() { return kCommands; }

}  // namespace kestov::desktop
