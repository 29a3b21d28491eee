#include "desktop/send.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "desktop/context.hpp"
#include "desktop/jars.hpp"
#include "desktop/records.hpp"
#include "engine/approvals.hpp"
#include "engine/mcp.hpp"
#include "engine/oauth.hpp"
#include "engine/response.hpp"
#include "runs/runner.hpp"

namespace kestov::desktop::send {
namespace {
namespace asio = boost::asio;

Json tool_json(const mcp::Tool& tool) {
  return Json{{"kind", tool.kind},
              {"name", tool.name},
              {"description", tool.description},
              {"uri", tool.kind == "resource" ? Json(tool.name) : Json(nullptr)},
              {"arguments", tool.arguments},
              {"sample", tool.sample}};
}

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

Json to_json(const runner::Outcome& outcome) {
  Json tests = Json::array();
  for (const script::TestResult& test : outcome.tests) tests.push_back(records::to_json(test));
  Json response = outcome.response ? http::to_json_value(*outcome.response) : Json(nullptr);
  return Json{{"response", std::move(response)},
              {"error", outcome.error ? Json(*outcome.error) : Json(nullptr)},
              {"tests", std::move(tests)},
              {"logs", outcome.logs}};
}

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
  Json out{{"outcome", to_json(outcome)}, {"changes", records::to_json(session.changes)}};
  // The request has gone out by now: a cookie file that cannot be written must not cost the
  // user its answer, so the failure travels beside it. The cookies stay in the jar in memory.
  if (auto saved = save_jar(context, dir); !saved) {
    out["error"] = error_text(saved.error());
  }
  co_return out;
}

asio::awaitable<Result<Json>> upload_approvals(Context& context, Args args) {
  auto request = saved_context(args);
  if (!request) co_return fail(std::move(request).error());
  auto ready = prepared(context, std::move(*request));
  if (!ready) co_return fail(std::move(ready).error());
  auto environment = runner::variables(ready->session, ready->request);
  if (!environment) co_return fail(std::move(environment).error());
  auto uploads = approvals::uploads(ready->request, *environment);
  if (!uploads) co_return fail(std::move(uploads).error());
  Json out = Json::array();
  for (const files::Upload& upload : *uploads) {
    out.push_back(Json{{"path", upload.path}, {"server", upload.server}, {"key", upload.key}});
  }
  co_return out;
}

asio::awaitable<Result<Json>> mcp_launch(Context& context, Args args) {
  auto request = saved_context(args);
  if (!request) co_return fail(std::move(request).error());
  auto ready = prepared(context, std::move(*request));
  if (!ready) co_return fail(std::move(ready).error());
  auto environment = runner::variables(ready->session, ready->request);
  if (!environment) co_return fail(std::move(environment).error());
  auto launch = approvals::launch(ready->request, *environment);
  if (!launch) co_return fail(std::move(launch).error());
  if (!*launch) co_return Json(nullptr);
  Json pairs = Json::array();
  for (const auto& [name, value] : (*launch)->env) pairs.push_back(Json::array({name, value}));
  co_return Json{
      {"command", (*launch)->command}, {"env", std::move(pairs)}, {"key", (*launch)->key}};
}

asio::awaitable<Result<Json>> mcp_tools(Context& context, Args args) {
  auto request = request_context(args);
  if (!request) co_return fail(std::move(request).error());
  auto keys = approved(args);
  if (!keys) co_return fail(std::move(keys).error());
  auto environment = desktop::environment(context, *request, std::move(*keys));
  if (!environment) co_return fail(std::move(environment).error());
  // What the token server or the MCP server said goes into these errors as it came.
  auto attached = co_await oauth::attach(request->request, *environment, context.secrets);
  if (!attached) co_return fail(one_line(attached.error()));
  auto listed = co_await mcp::tools(request->request, *environment);
  if (!listed) co_return fail(one_line(listed.error()));
  Json out = Json::array();
  for (const mcp::Tool& tool : *listed) out.push_back(tool_json(tool));
  co_return out;
}

}  // namespace kestov::desktop::send
