// The send_request tool: one saved request through the runner, guarded by the refusal rule,
// with every value the server knows to be secret replaced in what the agent gets back.
#include <algorithm>
#include <iterator>
#include <variant>

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/cookies.hpp"
#include "engine/oauth.hpp"
#include "engine/protocols.hpp"
#include "model/request.hpp"
#include "runs/prepare.hpp"
#include "runs/runner.hpp"
#include "serve/mcp_server.hpp"
#include "workspace/environments.hpp"
#include "workspace/leaks.hpp"
#include "workspace/secrets.hpp"
#include "workspace/storage.hpp"

namespace kestov::mcp_server {
namespace {

using nlohmann::json;

// The rule that decides whether a request may go out, as a refusal text. The kind's word is
// looked for in any letter case here, so "mcp" is refused as a connection too.
std::optional<std::string> refusal(const model::Request& request, bool allow_writes) {
  const std::string method = text::ascii_upper(request.method);
  const protocols::Protocol* marked = protocols::marked_by(method);
  if ((marked && !marked->sent_for_agents) ||
      !protocols::allows(request, &protocols::Protocol::sent_for_agents)) {
    return fmt::format("{} connections cannot be sent from here", method);
  }
  if (method == "GET" || method == "HEAD" || method == "OPTIONS" || allow_writes) return std::nullopt;
  return fmt::format(
      "{} may change data. The user can allow it by starting the server with --allow-writes",
      method);
}

// The first `limit` characters of UTF-8 text, and whether anything was cut.
std::pair<std::string_view, bool> first_chars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count == limit) return {text.substr(0, i), true};
    ++count;
  }
  return {text, false};
}

std::string answer_text(const runner::Outcome& outcome, const std::vector<std::string>& secrets,
                        const std::optional<std::string>& late_error) {
  std::string out;
  if (outcome.response) {
    const http::Response& response = *outcome.response;
    out += fmt::format("status: {} {}\ntime: {} ms\n", response.status, response.status_text,
                       response.time_ms);
    for (const auto& [name, value] : response.headers) {
      const bool hidden = text::equals_ignore_ascii_case(name, "set-cookie") || leaks::sensitive(name);
      out += fmt::format("{}: {}\n", name, hidden ? leaks::kPlaceholder : std::string_view(value));
    }
    std::string body = response.body;
    leaks::redact_body(body);
    body = leaks::scrub(std::move(body), secrets);
    const auto [kept, cut] = first_chars(body, kMaxBodyChars);
    out += fmt::format("\n{}\n", kept);
    if (cut) out += "\u2026 (cut)\n";
  }
  for (const script::TestResult& test : outcome.tests) {
    out += fmt::format("test {}: {}", test.passed ? "passed" : "failed", test.name);
    if (test.error) out += fmt::format(" ({})", *test.error);
    out += '\n';
  }
  if (outcome.error) out += fmt::format("error: {}\n", *outcome.error);
  if (late_error) out += fmt::format("error: {}\n", *late_error);
  return out;
}

// The auth's secret, and where it goes out as "user:secret" in Basic form (a Basic header, a
// client-credentials token request), that pair too, so its Base64 can be blanked.
void append_auth_secret(const model::Request& request, std::vector<std::string>& raw) {
  if (!request.auth) return;
  std::visit(
      [&raw](const auto& scheme) {
        using T = std::decay_t<decltype(scheme)>;
        if constexpr (std::is_same_v<T, model::auth::Bearer>) raw.push_back(scheme.token);
        if constexpr (std::is_same_v<T, model::auth::Basic>) {
          raw.push_back(scheme.password);
          if (!scheme.password.empty()) raw.push_back(scheme.username + ":" + scheme.password);
        }
        if constexpr (std::is_same_v<T, model::auth::ApiKey>) raw.push_back(scheme.value);
        if constexpr (std::is_same_v<T, model::auth::OAuth2>) {
          raw.push_back(scheme.client_secret);
          if (!scheme.client_secret.empty()) {
            raw.push_back(scheme.client_id + ":" + scheme.client_secret);
          }
        }
        if constexpr (std::is_same_v<T, model::auth::OAuth2Code>) raw.push_back(scheme.client_secret);
      },
      *request.auth);
}

}  // namespace

Result<runner::Runnable> Server::prepared(std::string_view path) const {
  if (path.size() < 8 || !path.ends_with(storage::kExtension)) {
    return fail(Error::message("not a request path"));
  }
  auto request = storage::load_in(folder, path);
  if (!request) return fail(std::move(request).error());
  // The server's rule: the served folder is the collection root of every send. The environment
  // was proved to parse when the server started; each send reads it again.
  return runner::prepare(*store, {std::move(*request), folder, std::string(path)},
                         runner::Settings{.env = env, .changes = changes});
}

std::optional<std::string> Server::blocked(const model::Request& request) const {
  return refusal(request, options.allow_writes);
}

Result<std::vector<std::string>> Server::secrets(const runner::Session& session,
                                                 const model::Request& request) const {
  auto built = runner::variables(session, request);
  if (!built) return fail(std::move(built).error());
  return secrets(session, request, *built);
}

Result<std::vector<std::string>> Server::secrets(const runner::Session& session,
                                                 const model::Request& request,
                                                 const env::Environment& built) const {
  std::vector<std::string> out;
  if (env) {
    auto file = environments::load(folder, *env);
    if (!file) return fail(std::move(file).error());
    for (const environments::Variable& variable : file->variables) {
      if (!variable.secret) continue;
      if (const auto found = built.values.find(variable.key); found != built.values.end()) {
        out.push_back(found->second);
      }
    }
  }
  std::vector<std::string> raw;
  append_auth_secret(request, raw);
  for (const model::Header& header : request.headers) {
    if (leaks::sensitive(header.key)) raw.push_back(header.value);
  }
  for (const std::string& text : raw) out.push_back(built.interpolate(text));
  // Whatever get_request shows blanked (query values, form fields, body members) must not
  // come back in clear from a server that echoes the request.
  for (const std::string& literal : leaks::literals(request)) leaks::literal_forms(literal, out);
  leaks::url_credentials(built.interpolate(request.url), out);
  if (session.cookies) {
    for (const cookies::Cookie& cookie : session.cookies->list()) out.push_back(cookie.value);
  }
  std::vector<std::pair<std::string, std::string>> sensitive;
  for (const auto& [name, value] : built.values) {
    if (leaks::sensitive(name)) sensitive.emplace_back(name, value);
  }
  std::ranges::sort(sensitive);  // the map has no order of its own
  for (auto& [name, value] : sensitive) out.push_back(std::move(value));
  return out;
}

boost::asio::awaitable<json> Server::send(std::string_view path) {
  auto ready = prepared(path);
  if (!ready) co_return text_result(to_string(ready.error()), true);
  const model::Request* request = &ready->request;
  if (auto refused = blocked(*request)) co_return text_result(std::move(*refused), true);

  runner::Session& session = ready->session;
  session.cookies = jar;
  session.max_decoded = kMaxSentBodyBytes;
  // A pre-request script can change the method: the rule is asked again of what will be sent.
  session.refuse = [allow = options.allow_writes](const model::Request& sent) {
    return refusal(sent, allow);
  };

  // One reading of the variables (the environment file, the store's secrets) serves the send
  // and the secrets of its answer.
  auto context = runner::variables(session, *request);
  if (!context) co_return text_result(to_string(context.error()), true);
  auto secret_list = secrets(session, *request, *context);
  if (!secret_list) co_return text_result(to_string(secret_list.error()), true);
  if (auto attached = co_await oauth::attach(*request, *context, *store);
      attached && context->token) {
    secret_list->push_back(*context->token);
  }

  const runner::Outcome outcome =
      co_await runner::execute(session, *request);

  // What was sent keeps its outcome even when the secrets cannot be gathered again: the
  // agent then gets the answer, blanked with what is known, and the error.
  std::optional<std::string> late_error;
  // Every token and stored value the run obtained (a client-credentials token fetched for
  // the send, a refreshed login) is a secret of this answer too.
  std::ranges::copy(session.revealed, std::back_inserter(*secret_list));
  if (auto more = secrets(session, *request)) {
    std::ranges::move(*more, std::back_inserter(*secret_list));
    changes = session.changes;
  } else {
    late_error = to_string(more.error());
  }
  const bool failed = outcome.error.has_value() || late_error.has_value();
  co_return text_result(leaks::scrub(answer_text(outcome, *secret_list, late_error), *secret_list),
                        failed);
}

}  // namespace kestov::mcp_server
