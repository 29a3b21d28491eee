// The command table: one row per command whose body exists, in the order of the protocol
// description (desktop/protocol.json), which the build checks. A name without a row answers the
// not-found error, so a command becomes callable by adding its row here and there.

#include <cstddef>
#include <iterator>

#include "desktop/account.hpp"
#include "desktop/assistant.hpp"
#include "desktop/cookies.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/docs.hpp"
#include "desktop/environments.hpp"
#include "desktop/files.hpp"
#include "desktop/flows.hpp"
#include "desktop/git.hpp"
#include "desktop/interchange.hpp"
#include "desktop/live.hpp"
#include "desktop/load.hpp"
#include "desktop/login.hpp"
#include "desktop/methods.hpp"
#include "desktop/mock.hpp"
#include "desktop/protocol.hpp"
#include "desktop/runs.hpp"
#include "desktop/send.hpp"
#include "desktop/settings.hpp"
#include "desktop/sockets.hpp"

namespace kestov::desktop {
namespace {

constexpr Command kCommands[] = {
    sync("list_requests", &files::list_requests),
    sync("load_request", &files::load_request),
    sync("save_request", &files::save_request),
    sync("rename_request", &files::rename_request),
    sync("delete_request", &files::delete_request),
    sync("inherit", &files::inherit),
    sync("load_folder", &files::load_folder),
    sync("save_folder", &files::save_folder),
    sync("api_catalog", &docs::api_catalog),
    sync("list_environments", &environments::list_environments),
    task("save_environment", &environments::save_environment),
    task("delete_environment", &environments::delete_environment),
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
    sync("write_site", &docs::write_site),
    task("write_docs", &docs::write_docs),
    task("write_workflow", &docs::write_workflow),
    sync("cookie_list", &cookies::cookie_list),
    sync("cookie_remove", &cookies::cookie_remove),
    sync("cookie_clear", &cookies::cookie_clear),
    sync("set_network", &settings::set_network),
    sync("cli_path", &settings::cli_path),
    task("grpc_methods", &methods::grpc_methods),
    task("oauth_status", &login::oauth_status),
    task("oauth_logout", &login::oauth_logout),
    task("oauth_login", &login::oauth_login),
    // The response body goes beside the envelope: the page then parses only the envelope.
    task("send_request", &send::send_request, "/outcome/response/body"),
    task("upload_approvals", &send::upload_approvals),
    task("mcp_launch", &send::mcp_launch),
    task("mcp_tools", &send::mcp_tools),
    sync("oauth_cancel", &login::oauth_cancel),
    task("ws_connect", &sockets::ws_connect),
    // Queued on the calling thread when there is room, so the call answers without a hop.
    task("ws_send", &sockets::ws_send, &sockets::ws_send_now),
    sync("ws_close", &sockets::ws_close),
    task("run_collection", &runs::run_collection),
    sync("write_report", &runs::write_report),
    sync("flow_list", &flows::flow_list),
    sync("flow_load", &flows::flow_load),
    sync("flow_save", &flows::flow_save),
    sync("flow_delete", &flows::flow_delete),
    task("flow_run", &flows::flow_run),
    task("load_start", &load::load_start),
    sync("load_stop", &load::load_stop),
    sync("mock_status", &mock::mock_status),
    sync("mock_start", &mock::mock_start),
    sync("mock_stop", &mock::mock_stop),
    task("live_set_token", &live::live_set_token),
    task("live_forget", &live::live_forget),
    task("live_start", &live::live_start),
    sync("live_stop", &live::live_stop),
    task("live_open", &live::live_open),
    task("live_comment", &live::live_comment),
    task("live_history", &live::live_history),
    task("live_restore", &live::live_restore),
    task("live_uncomment", &live::live_uncomment),
    task("account_sign_in", &account::account_sign_in),
    task("account_sign_out", &account::account_sign_out),
    task("account_call", &account::account_call),
    sync("account_sync_url", &account::account_sync_url),
    task("git_status", &git::git_status),
    task("git_init", &git::git_init),
    task("git_set_remote", &git::git_set_remote),
    task("git_clone", &git::git_clone),
    task("git_suspects", &git::git_suspects),
    task("git_commit", &git::git_commit),
    task("git_pull", &git::git_pull),
    task("git_push", &git::git_push),
    task("git_switch", &git::git_switch),
    task("git_history", &git::git_history),
    task("git_diff", &git::git_diff),
    task("git_version", &git::git_version),
    task("open_review", &git::open_review),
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
