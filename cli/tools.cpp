/*
 * Asks an MCP server for its tools and prints each name with the first line of its description.
 */
#include "cli/tools.hpp"

#include <cstdio>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "engine/mcp.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov {

boost::asio::awaitable<Command> tools_main(Words words) {
  const model::Request request = model::Request::make("MCP", words[1]);
  env::Environment environment = env::Environment::make();
  // The user typed the command, so starting it needs no further approval.
  environment.allow_commands = true;
  std::error_code ec;
  // If the working directory cannot be read, the root stays as make() left it and the listing
  // still goes ahead.
  if (auto here = std::filesystem::current_path(ec); !ec) environment.root = here;
  auto listed = co_await mcp::tools(request, environment);
  if (!listed) co_return fail(std::move(listed).error());
  for (const mcp::Tool& tool : *listed) {
    std::string_view first = tool.description;
    // Without a newline, find gives npos and substr keeps the whole text. "Reads a file\r\nMore"
    // is cut to "Reads a file\r", then loses the carriage return.
    first = first.substr(0, first.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    fmt::print(stdout, "{}  {}\n", tool.name, first);
  }
  co_return Exit::Success;
}

}  // namespace kestov
