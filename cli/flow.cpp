/*
 * Runs one saved flow and turns its report into printed lines and an exit value. The options and
 * the flow are read before the session is built, so a wrong flag or flow name ends the command
 * before keychain() is called.
 */
#include "cli/flow.hpp"

#include <filesystem>
#include <utility>

#include "cli/options.hpp"
#include "cli/render.hpp"
#include "runs/flow.hpp"

namespace kestov {

boost::asio::awaitable<Command> flow_main(Words words) {
  const std::filesystem::path folder = words[1];
  auto flags = options(words.subspan(3));
  if (!flags) co_return fail(std::move(flags).error());
  auto loaded = flow::load(folder, words[2]);
  if (!loaded) co_return fail(std::move(loaded).error());
  auto session = runner::session(keychain(), folder, settings(*flags));
  if (!session) co_return fail(std::move(session).error());
  auto report = co_await flow::run(std::move(*loaded), *session, folder);
  if (!report) co_return fail(std::move(report).error());
  print_flow(*report);
  // A flow that ran but did not pass is a Failure with its report printed, not an error.
  co_return exit_for(report->passed);
}

}  // namespace kestov
