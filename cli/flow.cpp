#include "flow.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "options.hpp"
#include "runs/flow.hpp"

namespace kestov {

void print_flow(const flow::Report& report) {
  std::string out;
  const auto to = std::back_inserter(out);
  for (const flow::Ran& ran : report.steps) {
    const std::string status = ran.status ? std::to_string(*ran.status) : "-";
    fmt::format_to(to, "{}  {}  {}  {} ms\n", ran.passed ? "ok  " : "FAIL", ran.request, status,
                   ran.time_ms);
    for (const std::string& problem : ran.problems) fmt::format_to(to, "      {}\n", problem);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

boost::asio::awaitable<Command> flow_main(Words words) {
  const std::filesystem::path folder = words[1];
  auto flags = options(words.subspan(3));
  if (!flags) co_return fail(std::move(flags).error());
  auto loaded = flow::load(folder, words[2]);
  if (!loaded) co_return fail(std::move(loaded).error());
  auto session = kestov::session(folder, *flags);
  if (!session) co_return fail(std::move(session).error());
  auto report = co_await flow::run(std::move(*loaded), *session, folder);
  if (!report) co_return fail(std::move(report).error());
  print_flow(*report);
  co_return exit_for(report->passed);
}

}  // namespace kestov
