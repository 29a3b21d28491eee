#pragma once
// The commands behind the Send button and the MCP tool list: one request sent with the
// desktop's context (its folder settings, the folder's cookie jar, the user's approvals), what
// the request would upload or start outside the collection, and what an MCP server offers.
// Each call builds its own run session; the core does the sending, these shape the answers.

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::send {

// The request context with `path`, and `approved`: {"outcome", "changes"}, and "error" when
// the run went through but the folder's cookie file could not be written afterwards.
Body send_request(Context& context, Args args);
// The request context with `path`: [{"path", "server", "key"}] for each file from outside the
// collection.
Body upload_approvals(Context& context, Args args);
// The request context with `path`: null, or {"command", "env", "key"} of the program it would
// start.
Body mcp_launch(Context& context, Args args);
// The request context and `approved`: the server's tools, resources and prompts as
// [{"kind", "name", "description", "uri", "arguments", "sample"}].
Body mcp_tools(Context& context, Args args);

}  // namespace kestov::desktop::send
