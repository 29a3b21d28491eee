#include "desktop/send.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "desktop/assistant.hpp"
#include "desktop/context.hpp"
#include "desktop/jars.hpp"
#include "desktop/records.hpp"
#include "engine/approvals.hpp"
#include "engine/mcp.hpp"
#include "runs/runner.hpp"

namespace kestov::desktop::send {
namespace {
namespace asio = boost::asio;

// An error as one line: a local server's standard error or a server's own message may run
// over several, and the window shows one. The lines that hold something are joined by "; ".
Error one_line(const Error& error) {
  const std::string whole = error_text(error);
  if (whole.find_first_of("\r\n") == std::string::npos) return error;
  std::string joined;
  std::string_view rest = whole;
  while (!rest.empty()) {
    const auto end = rest.find_first_of("\r\n");
    const std::string_view line = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (!joined.empty()) joined += "; ";
    joined += line;
  }
  return Error::message(std::move(joined));
}

}  // namespace

asio::awaitable<Result<Json>> send_request(Context& context, Args args) {
  auto request = saved_context(args);
  if (!request) co_return fail(std::move(request).error());
  auto keys = approved(args);
  if (!keys) co_return fail(std::move(keys).error());
  const std::optional<std::string> dir = request->send.dir;
  auto ready = prepared(context, std::move(*request), std::move(*keys));
  if (!ready) co_return fail(std::move(ready).error());
  // The folder's shared jar in place of the session's own, as folder_session gives it.
  auto shared = jar(context, dir);
  if (!shared) co_return fail(std::move(shared).error());
  runner::Session& session = ready->session;
  session.cookies = std::move(*shared);
  runner::Outcome outcome = co_await runner::execute(session, std::move(ready->request));
  // Values read from the secret store show masked in what the window displays, as on the
  // command line.
  runner::mask(outcome, session);
  // The response shows them as the server sent it; what goes to an AI provider must not.
  assistant::remember_revealed(context.state, session.revealed);
  // The request has gone out by now: a cookie file that cannot be written must not cost the
  // user its answer, so the failure travels beside it. The cookies stay in the jar in memory.
  co_return records::send_answer(outcome, session.changes, unsaved_jar(context, dir));
}

asio::awaitable<Result<Json>> upload_approvals(Context& context, Args args) {
  auto request = saved_context(args);
  if (!request) co_return fail(std::move(request).error());
  auto ready = filled(context, std::move(*request));
  if (!ready) co_return fail(std::move(ready).error());
  auto uploads = approvals::uploads(ready->request, ready->environment);
  if (!uploads) co_return fail(std::move(uploads).error());
  co_return records::list(*uploads);
}

asio::awaitable<Result<Json>> mcp_launch(Context& context, Args args) {
  auto request = saved_context(args);
  if (!request) co_return fail(std::move(request).error());
  auto ready = filled(context, std::move(*request));
  if (!ready) co_return fail(std::move(ready).error());
  auto launch = approvals::launch(ready->request, ready->environment);
  if (!launch) co_return fail(std::move(launch).error());
  if (!*launch) co_return Json(nullptr);
  co_return records::to_json(**launch);
}

asio::awaitable<Result<Json>> mcp_tools(Context& context, Args args) {
  auto request = saved_context(args);
  if (!request) co_return fail(std::move(request).error());
  auto keys = approved(args);
  if (!keys) co_return fail(std::move(keys).error());
  // What the token server or the MCP server said goes into these errors as it came.
  auto ready = co_await filled_with_token(context, std::move(*request), std::move(*keys));
  if (!ready) co_return fail(one_line(ready.error()));
  auto listed = co_await mcp::tools(ready->request, ready->environment);
  if (!listed) co_return fail(one_line(listed.error()));
  co_return records::list(*listed);
}

}  // namespace kestov::desktop::send
