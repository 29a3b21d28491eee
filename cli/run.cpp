#include "run.hpp"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "engine/response.hpp"
#include "model/request.hpp"
#include "options.hpp"
#include "runs/runner.hpp"
#include "send.hpp"
#include "workspace/environments.hpp"
#include "workspace/storage.hpp"

namespace kestov {

bool show(const runner::Outcome& outcome, const runner::Session& session) {
  // Logs, test texts and errors can quote a response: escaped like every error line.
  for (const std::string& line : outcome.logs) {
    fmt::print(stderr, "log: {}\n", text::printable(line, true));
  }
  if (outcome.response) print_response(*outcome.response);
  for (const script::TestResult& test : outcome.tests) {
    fmt::print(stderr, "{}  {}  {}\n", test.passed ? "ok  " : "FAIL",
               text::printable(runner::masked(session, test.name), true),
               text::printable(runner::masked(session, test.error.value_or("")), true));
  }
  if (outcome.error) {
    fmt::print(stderr, "error: {}\n",
               text::printable(runner::masked(session, *outcome.error), true));
  }
  return outcome.passed();
}

boost::asio::awaitable<Command> run_main(Words words) {
  const std::filesystem::path file = words[1];
  auto request = storage::load_request(file);
  if (!request) co_return fail(std::move(request).error());
  auto flags = options(words.subspan(2));
  if (!flags) co_return fail(std::move(flags).error());
  if (flags->data || flags->junit || flags->bail) {
    co_return fail(Error::message("--data, --junit and --bail belong to `test`"));
  }
  const auto root = environments::root_of(file);
  auto sent = inherited(root, file, *request);
  if (!sent) co_return fail(std::move(sent).error());
  auto session = kestov::session(root, *flags);
  if (!session) co_return fail(std::move(session).error());
  const runner::Outcome outcome =
      co_await runner::execute(*session, *sent);
  co_return exit_for(show(outcome, *session));
}

}  // namespace kestov
