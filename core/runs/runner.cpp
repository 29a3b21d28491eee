#include "runs/runner.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "engine/cookies.hpp"
#include "engine/http.hpp"
#include "engine/oauth.hpp"
#include "model/request.hpp"
#include "workspace/leaks.hpp"

namespace kestov::runner {
namespace {

using nlohmann::json;

// The test name the script engine gives a pre-request script that threw or ran out of time.
constexpr std::string_view kPreRequestFailed = "prerequest script";

const json& row_of(const Iteration& iteration) {
  static const json kNoRow = json::object();
  return iteration.row != nullptr ? *iteration.row : kNoRow;
}

script::Values cookies_for(const Session& session, const url::Parsed* address) {
  if (!session.cookies || address == nullptr || !address->url) return {};
  const auto found = session.cookies->for_url(*address->url);
  return script::Values(found.begin(), found.end());
}

script::Input input_for(const Session& session, const Scopes& scopes,
                        const model::Request& request, const http::Response* response,
                        const Iteration& iteration, std::string_view event,
                        const url::Parsed* address) {
  script::Input input;
  input.request = request;
  if (response != nullptr) {
    // A body too large for a script is refused by the engine unread; copying it first would
    // only double the largest allocation of the run.
    if (response->body.size() > script::Limits{}.body) {
      input.response = http::Response{response->status, response->status_text, response->headers,
                                      {}, response->time_ms, response->size_bytes};
    } else {
      input.response = *response;
    }
  }
  input.environment = scopes.environment;
  input.globals = scopes.globals;
  if (iteration.row != nullptr) input.data = *iteration.row;
  input.variables = scopes.variables;
  if (session.environment) input.env_name = session.environment->second;
  input.info = {request.name, iteration.index, iteration.count, std::string(event)};
  input.cookies = cookies_for(session, address);
  return input;
}

// The pre-request script's own failure, when it threw: the request must not go out then.
std::optional<Error> thrown_before_send(const Outcome& outcome) {
  for (const script::TestResult& test : outcome.tests) {
    if (!test.passed && test.name == kPreRequestFailed) {
      return Error::message(
          fmt::format("pre-request script failed: {}", test.error.value_or("")));
    }
  }
  return std::nullopt;
}

// Runs the pre-request script of `working`, which it may change. Answers the address whose
// cookies the script saw (null without a jar): the send takes its parse when the script left
// the address as it was.
Result<std::shared_ptr<const url::Parsed>> pre_request(Session& session, Scopes& layers,
                                                       model::Request& working,
                                                       const Iteration& iteration,
                                                       Outcome& outcome) {
  std::shared_ptr<const url::Parsed> before;
  if (session.cookies) {
    const env::Environment filled = layers.flatten(row_of(iteration), session.overrides);
    before = url::parsed(filled.interpolate(working.address()));
  }
  const std::string code = *working.pre_request;
  auto edited = script_step(session, layers, working, nullptr, iteration, "prerequest", code,
                            before.get(), outcome);
  if (!edited) return fail(std::move(edited).error());
  working = std::move(*edited);
  if (auto thrown = thrown_before_send(outcome)) return fail(std::move(*thrown));
  return before;
}

boost::asio::awaitable<Result<void>> steps(Session& session, const model::Request& request,
                                           const Iteration& iteration, Outcome& outcome) {
  // The engines for this request's scripts are made while it is prepared and in flight.
  if (session.engines_ahead) {
    if (request.pre_request) script::prepare(*request.pre_request);
    if (request.tests) script::prepare(*request.tests);
  } else if (request.pre_request && request.tests) {
    script::in_turn();
  }
  auto layers = scopes(session, request);
  if (!layers) co_return fail(std::move(layers).error());
  for (auto& value : layers->revealed) reveal(session, std::move(value));
  model::Request working = request;
  std::shared_ptr<const url::Parsed> before;
  if (working.pre_request) {
    auto ran = pre_request(session, *layers, working, iteration, outcome);
    if (!ran) co_return fail(std::move(ran).error());
    before = std::move(*ran);
  }
  if (session.refuse) {
    if (auto refused = session.refuse(working)) co_return fail(Error::message(std::move(*refused)));
  }
  env::Environment context = rooted(layers->flatten(row_of(iteration), session.overrides), session);
  // Parsed once for the hop: OAuth, the network settings and the exchange ask about this text.
  context.address = url::parsed(context.interpolate(working.address()), std::move(before));
  if (session.secrets != nullptr) {
    auto attached = co_await oauth::attach(working, context, *session.secrets);
    if (!attached) co_return fail(std::move(attached).error());
    if (context.token) reveal(session, *context.token);
  }
  context.obtained = std::make_shared<std::vector<std::string>>();
  auto response = co_await http::send(working, context);
  // A token the send fetched for itself is as secret as a stored one, failed send or not.
  for (std::string& token : *context.obtained) reveal(session, std::move(token));
  if (!response) co_return fail(std::move(response).error());
  outcome.response = std::move(*response);
  if (working.tests) {
    // What a test script does to the request has no effect: the request was sent.
    // Its cookies are those of the address the request went to, as sent.
    auto after = script_step(session, *layers, working, &*outcome.response, iteration, "test",
                             *working.tests, context.address.get(), outcome);
    if (!after) co_return fail(std::move(after).error());
  }
  co_return Result<void>{};
}

}  // namespace

bool Outcome::passed() const {
  if (error) return false;
  if (tests.empty()) return response && response->status < 400;
  return std::ranges::all_of(tests, &script::TestResult::passed);
}

Result<model::Request> script_step(Session& session, Scopes& scopes,
                                   const model::Request& request, const http::Response* response,
                                   const Iteration& iteration, std::string_view event,
                                   std::string_view code, const url::Parsed* address,
                                   Outcome& outcome) {
  auto output = script::run(
      code, input_for(session, scopes, request, response, iteration, event, address));
  if (!output) return fail(std::move(output).error());
  runner::apply(scopes.environment, output->changes.environment);
  runner::apply(scopes.globals, output->changes.globals);
  scopes.variables = std::move(output->variables);
  session.changes.merge(output->changes);
  std::ranges::move(output->tests, std::back_inserter(outcome.tests));
  std::ranges::move(output->logs, std::back_inserter(outcome.logs));
  return std::move(output->request);
}

boost::asio::awaitable<Outcome> execute(Session& session, model::Request request, json data,
                                        std::uint64_t iteration, std::uint64_t count) {
  Outcome outcome;
  const Iteration pass{&data, iteration, std::max<std::uint64_t>(count, 1)};
  auto ended = co_await steps(session, request, pass, outcome);
  // Error texts can quote what a server or a file sent; each item keeps a bounded part.
  if (!ended) outcome.error = text::cut(to_string(ended.error()), script::kMaxTextBytes);
  co_return outcome;
}

void reveal(Session& session, std::string value) {
  if (value.empty()) return;
  if (std::ranges::find(session.revealed, value) != session.revealed.end()) return;
  session.revealed.push_back(std::move(value));
}

std::string masked(const Session& session, std::string_view text) {
  return leaks::mask(text, session.revealed);
}

namespace {

// The texts of an outcome or an item that can quote a revealed value.
void mask(std::optional<std::string>& error, std::vector<script::TestResult>& tests,
          const Session& session) {
  if (session.revealed.empty()) return;
  if (error) error = masked(session, *error);
  for (script::TestResult& test : tests) {
    test.name = masked(session, test.name);
    if (test.error) test.error = masked(session, *test.error);
  }
}

}  // namespace

void mask(Outcome& outcome, const Session& session) {
  mask(outcome.error, outcome.tests, session);
}

void mask(Item& item, const Session& session) { mask(item.error, item.tests, session); }

void mask(Report& report, const Session& session) {
  for (Item& item : report.items) mask(item, session);
}

void Report::push(Item item) {
  ++(item.passed ? passed : failed);
  items.push_back(std::move(item));
}

}  // namespace kestov::runner
