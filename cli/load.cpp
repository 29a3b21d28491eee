#include "load.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/oauth.hpp"
#include "model/request.hpp"
#include "options.hpp"
#include "runs/load.hpp"
#include "runs/runner.hpp"
#include "workspace/environments.hpp"
#include "workspace/storage.hpp"

namespace kestov {

void print_summary(const load::Summary& summary) {
  std::string out;
  const auto to = std::back_inserter(out);
  fmt::format_to(to, "{} requests, {} failed, {:.1f}/s over {:.1f} s\n", summary.requests,
                 summary.failed, summary.per_second, summary.seconds);
  fmt::format_to(to, "ms: min {}  avg {}  p50 {}  p90 {}  p95 {}  p99 {}  max {}\n",
                 summary.min_ms, summary.average_ms, summary.p50_ms, summary.p90_ms,
                 summary.p95_ms, summary.p99_ms, summary.max_ms);
  for (const auto& [code, count] : summary.statuses) fmt::format_to(to, "{}: {}\n", code, count);
  for (const auto& [text, count] : summary.errors) fmt::format_to(to, "{} x {}\n", count, text);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

boost::asio::awaitable<Command> load_main(Words words) {
  const std::filesystem::path file = words[1];
  auto request = storage::load_request(file);
  if (!request) co_return fail(std::move(request).error());
  auto flags = options(words.subspan(2));
  if (!flags) co_return fail(std::move(flags).error());
  const auto root = environments::root_of(file);
  auto sent = inherited(root, file, *request);
  if (!sent) co_return fail(std::move(sent).error());
  auto session = kestov::session(root, *flags);
  if (!session) co_return fail(std::move(session).error());
  auto environment = runner::variables(*session, *sent);
  if (!environment) co_return fail(std::move(environment).error());
  // A browser login's stored token is attached (and refreshed) once, as `run` would, so no
  // user ever touches the keychain while the test runs.
  if (auto attached = co_await oauth::attach(*sent, *environment, *session->secrets); !attached) {
    co_return fail(std::move(attached).error());
  }
  const std::uint64_t users = flags->users.value_or(load::kDefaultUsers);
  const std::uint64_t seconds = flags->seconds.value_or(load::kDefaultSeconds);
  fmt::print(stderr, "{} users for {} s. Only load test servers you are allowed to.\n", users,
             seconds);
  auto summary = co_await load::run(*sent, *environment, users, seconds,
                                    std::make_shared<const std::atomic<bool>>(false));
  if (!summary) co_return fail(std::move(summary).error());
  print_summary(*summary);
  co_return exit_for(summary->failed == 0);
}

}  // namespace kestov
