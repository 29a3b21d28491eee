/*
 * Runs one saved request from start to exit status: the flags become session settings, the request
 * is prepared and executed, and the printed outcome decides the result.
 */
#include "cli/run.hpp"

#include <utility>

#include "cli/options.hpp"
#include "cli/render.hpp"
#include "runs/prepare.hpp"
#include "runs/runner.hpp"

namespace kestov {

boost::asio::awaitable<Command> run_main(Words words) {
  auto flags = options(words.subspan(2));
  if (!flags) co_return fail(std::move(flags).error());
  // The shared parser accepts these flags, so they are refused here instead of being silently
  // ignored.
  if (flags->data || flags->junit || flags->bail) {
    co_return fail(Error::message("--data, --junit and --bail belong to `test`"));
  }
  auto prepared = runner::prepare(keychain(), words[1], settings(*flags));
  if (!prepared) co_return fail(std::move(prepared).error());
  prepared->session.engines_ahead = false;  // one request: its engines are made as they are needed
  runner::Outcome outcome =
      co_await runner::execute(prepared->session, std::move(prepared->request));
  // Must come before printing, which writes the logs, errors and response out and expects secrets
  // to be masked already.
  runner::mask(outcome, prepared->session);
  co_return exit_for(print_outcome(outcome));
}

}  // namespace kestov
