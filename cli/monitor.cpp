/*
 * Builds a watch from the parsed flags and gives it two callbacks, one that runs the folder's
 * tests once and one that prints its messages. A run that could not be done stays an error, while
 * a finished run becomes true or false, so the watch can tell them apart.
 */
#include "cli/monitor.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/test.hpp"
#include "runs/monitor.hpp"

namespace kestov {

boost::asio::awaitable<Command> monitor_main(Words words) {
  auto parsed = options(words.subspan(2));
  if (!parsed) co_return fail(std::move(parsed).error());
  Options options = std::move(*parsed);
  // The parser leaves `every` empty when the flag is absent; the interval below dereferences it.
  if (!options.every) co_return fail(Error::message("say how often, for example --every 5m"));

  const std::string folder = words[1];
  monitor::Watch watch{
      .name = monitor::collection_name(folder),
      .interval = monitor::interval(*options.every),
      .webhook = options.webhook,
      .network = {.insecure = options.insecure, .proxy = options.proxy,
                  .certs = options.client_certs},
      .cycles = std::nullopt,
  };
  // Captured by reference: both locals live in this coroutine's frame until the awaited watch
  // ends.
  auto cycle = [&folder, &options]() -> boost::asio::awaitable<Result<bool>> {
    auto ran = co_await test(folder, options);
    if (!ran) co_return fail(std::move(ran).error());
    co_return *ran == Exit::Success;
  };
  auto complain = [](std::string_view line) {
    std::fflush(stdout);  // the cycle's report stays ahead of the line about it
    fmt::print(stderr, "{}\n", line);
  };
  co_await monitor::watch(std::move(watch), cycle, complain);
  co_return Exit::Success;  // only reached if the watch is ever bounded
}

}  // namespace kestov
