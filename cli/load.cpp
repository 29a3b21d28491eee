/*
 * Load tests one saved request. Flags, request, variables and login are all settled before the
 * first user starts, so a mistake in any of them ends the command without load on the server.
 */
#include "cli/load.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "cli/options.hpp"
#include "cli/render.hpp"
#include "engine/oauth.hpp"
#include "model/request.hpp"
#include "runs/load.hpp"
#include "runs/prepare.hpp"
#include "runs/runner.hpp"

namespace kestov {

boost::asio::awaitable<Command> load_main(Words words) {
  auto flags = options(words.subspan(2));
  if (!flags) co_return fail(std::move(flags).error());
  auto prepared = runner::prepare(keychain(), words[1], settings(*flags));
  if (!prepared) co_return fail(std::move(prepared).error());
  // Both references point into `prepared`, which must stay in place, unmoved, until the load run
  // has ended.
  const model::Request& sent = prepared->request;
  const runner::Session& session = prepared->session;
  auto environment = runner::variables(session, sent);
  if (!environment) co_return fail(std::move(environment).error());
  // A browser login's stored token is attached (and refreshed) once, as `run` would, so no
  // user ever touches the keychain while the test runs.
  if (auto attached = co_await oauth::attach(sent, *environment, *session.secrets); !attached) {
    co_return fail(std::move(attached).error());
  }
  const std::uint64_t users = flags->users.value_or(load::kDefaultUsers);
  const std::uint64_t seconds = flags->seconds.value_or(load::kDefaultSeconds);
  fmt::print(stderr, "{} users for {} s. Only load test servers you are allowed to.\n", users,
             seconds);
  // The flag is const and no other handle to it is kept, so it stays false for the whole run.
  auto summary = co_await load::run(sent, *environment, users, seconds,
                                    std::make_shared<const std::atomic<bool>>(false));
  if (!summary) co_return fail(std::move(summary).error());
  print_summary(*summary);
  // One failure is enough: with failed at 1 the command exits with Failure, however many
  // succeeded.
  co_return exit_for(summary->failed == 0);
}

}  // namespace kestov
