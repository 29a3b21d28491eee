// Running a flow: each step's request through the runner, its captures into the session, and
// the next step picked by the step's targets.
#include "runs/flow.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "model/request.hpp"
#include "runs/runner.hpp"
#include "workspace/folders.hpp"
#include "workspace/storage.hpp"

namespace kestov::flow {
namespace {
namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr std::string_view kNext = "next";
constexpr std::string_view kStop = "stop";

// The first step of that id: references to shared ids go to the first.
std::optional<std::size_t> position(const Flow& flow, std::string_view id) {
  const auto found = std::ranges::find(flow.steps, id, &Step::id);
  if (found == flow.steps.end()) return std::nullopt;
  return static_cast<std::size_t>(found - flow.steps.begin());
}

bool resolves(const Flow& flow, std::string_view target) {
  return target.empty() || target == kNext || target == kStop || position(flow, target);
}

// Every target is checked before anything is sent, so a typo never leaves a flow half done.
Result<void> check_targets(const Flow& flow) {
  for (const Step& step : flow.steps) {
    if (!resolves(flow, step.on_pass) || !resolves(flow, step.on_fail)) {
      return fail(Error::message(
          fmt::format("step {} points at a step that does not exist", step.id)));
    }
  }
  return {};
}

// Where the flow goes after the step at `at`; the step count means the flow ends.
std::size_t next(const Flow& flow, std::size_t at, bool passed) {
  const Step& step = flow.steps[at];
  std::string_view target = passed ? step.on_pass : step.on_fail;
  if (target.empty()) target = passed ? kNext : kStop;
  if (target == kNext) return at + 1;
  if (target == kStop) return flow.steps.size();
  return *position(flow, target);  // check_targets made sure it exists
}

Result<model::Request> load_step(const stdfs::path& folder, std::string_view path) {
  auto request = storage::load_in(folder, path);
  if (!request) return fail(std::move(request).error());
  return folders::apply(folder, path, *request);
}

void take_captures(runner::Session& session, const Step& step, const http::Response& response,
                   Ran& ran) {
  for (const Capture& capture : step.capture) {
    const std::string name(text::trim(capture.variable));
    if (name.empty()) continue;
    auto value = find(response, capture.from);
    if (!value) {
      ran.passed = false;
      ran.problems.push_back(fmt::format("`{}` is not in the response", capture.from));
      continue;
    }
    // An environment change of the run, as pm.environment.set makes it: later steps see it
    // over the environment file's value, and no file is rewritten.
    session.changes.environment.insert_or_assign(name, *value);
    ran.captured.emplace_back(name, std::move(*value));
  }
}

asio::awaitable<Ran> run_step(runner::Session& session, const stdfs::path& folder,
                              const Step& step) {
  Ran ran;
  ran.step = step.id;
  ran.request = step.request;
  auto request = load_step(folder, step.request);
  if (!request) {
    ran.problems.push_back(to_string(request.error()));
    co_return ran;
  }
  const runner::Outcome outcome = co_await runner::execute(session, std::move(*request));
  ran.passed = outcome.passed();
  if (outcome.error) ran.problems.push_back(*outcome.error);
  for (const script::TestResult& test : outcome.tests) {
    if (test.passed) continue;
    ran.problems.push_back(fmt::format("{}: {}", test.name, test.error.value_or("failed")));
  }
  if (outcome.response) {
    ran.status = outcome.response->status;
    ran.time_ms = outcome.response->time_ms;
    take_captures(session, step, *outcome.response, ran);
  }
  co_return ran;
}

// A step's problems quote its failed tests and errors, which can hold a value read from the
// secret store. Masked once the flow is over, as a collection run's report is: a later step
// may read a value that an earlier step's problems show.
void mask(Report& report, const runner::Session& session) {
  if (session.revealed.empty()) return;
  for (Ran& ran : report.steps) {
    for (std::string& problem : ran.problems) problem = runner::masked(session, problem);
  }
}

asio::awaitable<void> pause(asio::steady_timer& timer, std::chrono::milliseconds wait) {
  if (wait.count() <= 0) co_return;
  timer.expires_after(wait);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<Result<Report>> run(Flow flow, runner::Session& session, stdfs::path folder,
                                    Limits limits) {
  if (auto checked = check_targets(flow); !checked) co_return fail(std::move(checked).error());
  Report report;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::size_t at = 0;
  while (at < flow.steps.size()) {
    // A looping flow answers nothing of what it ran, however many steps went out.
    if (report.steps.size() >= limits.steps) {
      co_return fail(
          Error::message(fmt::format("stopped after {} steps: the flow loops", limits.steps)));
    }
    const Step& step = flow.steps[at];
    const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(limits.delay.count(), 0));
    co_await pause(timer, std::chrono::milliseconds(std::min(step.delay_ms, cap)));
    Ran ran = co_await run_step(session, folder, step);
    const bool passed = ran.passed;
    report.passed = report.passed && passed;
    report.steps.push_back(std::move(ran));
    at = next(flow, at, passed);
  }
  mask(report, session);
  co_return report;
}

}  // namespace kestov::flow
