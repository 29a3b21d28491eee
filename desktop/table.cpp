// The command table: one row per command whose body exists, in the order of the protocol
// description (desktop/protocol.json), which the build checks. A name without a row answers the
// not-found error, so a command becomes callable by adding its row here and there.

#include <cstddef>
#include <iterator>

#include "desktop/account.hpp"
#include "desktop/assistant.hpp"
#include "desktop/catalog.hpp"
#include "desktop/commands.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/environments.hpp"
#include "desktop/files.hpp"
#include "desktop/git.hpp"
#include "desktop/flows.hpp"
#include "desktop/interchange.hpp"
#include "desktop/jars.hpp"
#include "desktop/live.hpp"
#include "desktop/load.hpp"
#include "desktop/login.hpp"
#include "desktop/methods.hpp"
#include "desktop/mock.hpp"
#include "desktop/protocol.hpp"
#include "desktop/runs.hpp"
#include "desktop/send.hpp"
#include "desktop/sockets.hpp"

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
    sync("api_catalog", &catalog_commands::api_catalog),
    sync("list_environments", &commands::list_environments),
    task("save_environment", &commands::save_environment),
    task("delete_environment", &environment_commands::delete_environment),
    task("import_any", &interchange::import_any),
    sync("import_postman", &interchange::import_postman),
    sync("import_openapi", &interchange::import_openapi),
    sync("export_postman", &interchange::export_postman),
    sync("import_curl", &interchange::import_curl),
    sync("export_curl", &interchange::export_curl),
    sync("code", &interchange::code),
    sync("openapi_check", &interchange::openapi_check),
    sync("openapi_read", &interchange::openapi_read),
    sync("openapi_write", &interchange::openapi_write),
    sync("openapi_from_folder", &interchange::openapi_from_folder),
    sync("write_site", &catalog_commands::write_site),
    task("write_docs", &git_commands::write_docs),
    task("write_workflow", &git_commands::write_workflow),
    sync("cookie_list", &commands::cookie_list),
    sync("cookie_remove", &commands::cookie_remove),
    sync("cookie_clear", &commands::cookie_clear),
    sync("set_network", &commands::set_network),
    sync("cli_path", &commands::cli_path),
    task("grpc_methods", &commands::grpc_methods),
    task("oauth_status", &commands::oauth_status),
    task("oauth_logout", &commands::oauth_logout),
    task("oauth_login", &commands::oauth_login),
    task("send_request", &send_commands::send_request),
    task("upload_approvals", &send_commands::upload_approvals),
    task("mcp_launch", &send_commands::mcp_launch),
    task("mcp_tools", &send_commands::mcp_tools),
    sync("oauth_cancel", &commands::oauth_cancel),
    task("ws_connect", &commands::ws_connect),
    task("ws_send", &commands::ws_send),
    sync("ws_close", &commands::ws_close),
    task("run_collection", &run_commands::run_collection),
    sync("write_report", &run_commands::write_report),
    sync("flow_list", &commands::flow_list),
    sync("flow_load", &flow_commands::flow_load),
    sync("flow_save", &flow_commands::flow_save),
    sync("flow_delete", &flow_commands::flow_delete),
    task("flow_run", &flow_commands::flow_run),
    task("load_start", &load_commands::load_start),
    sync("load_stop", &commands::load_stop),
    sync("mock_status", &mock_commands::mock_status),
    sync("mock_start", &mock_commands::mock_start),
    sync("mock_stop", &mock_commands::mock_stop),
    task("live_set_token", &live_commands::live_set_token),
    task("live_forget", &live_commands::live_forget),
    task("live_start", &live_commands::live_start),
    sync("live_stop", &commands::live_stop),
    task("live_open", &live_commands::live_open),
    task("live_comment", &live_commands::live_comment),
    task("live_history", &live_commands::live_history),
    task("live_restore", &live_commands::live_restore),
    task("live_uncomment", &live_commands::live_uncomment),
    task("account_sign_in", &account_commands::account_sign_in),
    task("account_sign_out", &account_commands::account_sign_out),
    task("account_call", &account_commands::account_call),
    sync("account_sync_url", &account_commands::account_sync_url),
    task("git_status", &git_commands::git_status),
    task("git_init", &git_commands::git_init),
    task("git_set_remote", &git_commands::git_set_remote),
    task("git_clone", &git_commands::git_clone),
    task("git_suspects", &git_commands::git_suspects),
    task("git_commit", &git_commands::git_commit),
    task("git_pull", &git_commands::git_pull),
    task("git_push", &git_commands::git_push),
    task("git_switch", &git_commands::git_switch),
    task("git_history", &git_commands::git_history),
    task("git_diff", &git_commands::git_diff),
    task("git_version", &git_commands::git_version),
    task("open_review", &git_commands::open_review),
    task("ai_ask", &assistant::ai_ask),
    task("agent_propose", &assistant::agent_propose),
    sync("agent_apply", &assistant::agent_apply),
    sync("ai_has_key", &assistant::ai_has_key),
    sync("ai_set_key", &assistant::ai_set_key),
    sync("ai_context", &assistant::ai_context),
};

// The table holds the description's sync and task rows, in its order. Whether each has the body
// of its row's kind is a test's (ProtocolRows): g++ does not compare the address of a function
// defined elsewhere with null while compiling.
constexpr bool matches_description() {
  std::size_t row = 0;
  const std::size_t rows = std::size(protocol::kRows);
  const auto skip_others = [&] {
    while (row < rows && !protocol::in_table(protocol::kRows[row])) ++row;
  };
  for (const Command& command : kCommands) {
    skip_others();
    if (row == rows) return false;
    if (protocol::kRows[row++].name != command.name) return false;
  }
  skip_others();
  return row == rows;
}
static_assert(matches_description(),
              "the command table differs from desktop/protocol.json in a name or their order");

}  // namespace

std::span<const Command> table() { return kCommands; }

}  // namespace kestov::desktop
