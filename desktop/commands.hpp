#pragma once
// The commands whose bodies are small enough to live beside the dispatcher: folder settings
// applied to a request, environments, network settings, the command-line program's path, the
// flow names, and the stop and close commands of jobs held in the managed state.

#include <boost/asio/awaitable.hpp>

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::commands {

Result<Json> inherit(Context& context, Args& args);
Result<Json> list_environments(Context& context, Args& args);
boost::asio::awaitable<Result<Json>> save_environment(Context& context, Args args);
Result<Json> set_network(Context& context, Args& args);
Result<Json> cli_path(Context& context, Args& args);
Result<Json> oauth_cancel(Context& context, Args& args);
Result<Json> load_stop(Context& context, Args& args);
Result<Json> ws_close(Context& context, Args& args);
Result<Json> flow_list(Context& context, Args& args);
Result<Json> live_stop(Context& context, Args& args);

}  // namespace kestov::desktop::commands
