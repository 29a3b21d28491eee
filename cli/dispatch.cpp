#include "cli/dispatch.hpp"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "cli/code.hpp"
#include "cli/docs.hpp"
#include "cli/export.hpp"
#include "cli/flow.hpp"
#include "cli/import.hpp"
#include "cli/live.hpp"
#include "cli/load.hpp"
#include "cli/mcp.hpp"
#include "cli/mock.hpp"
#include "cli/monitor.hpp"
#include "cli/openapi.hpp"
#include "cli/run.hpp"
#include "cli/send.hpp"
#include "cli/server.hpp"
#include "cli/stream.hpp"
#include "cli/test.hpp"
#include "cli/tools.hpp"
#include "cli/usage.hpp"

namespace kestov {
namespace {

// Word-count rules; n counts the subcommand's own word.
template <std::size_t N>
bool at_least(Words words) { return words.size() >= N; }
template <std::size_t N>
bool exactly(Words words) { return words.size() == N; }
bool any(Words) { return true; }
// A folder alone, or a folder, --port and its value.
bool mock_words(Words words) {
  return words.size() == 2 || (words.size() == 4 && words[2] == "--port");
}

boost::asio::awaitable<Command> help(Words) {
  fmt::print(stdout, "{}", usage());
  co_return Exit::Success;
}

struct Subcommand {
  std::string_view word;
  bool (*fits)(Words words);
  Body body;
};

// One row per subcommand whose body exists, in the order of the usage text; a word missing
// here reads as unrecognised. Words compare byte for byte, so "Send" is not "send".
constexpr Subcommand kSubcommands[] = {
    {"send", &at_least<3>, &send_main},
    {"run", &at_least<2>, &run_main},
    {"test", &at_least<2>, &test_main},
    {"monitor", &at_least<2>, &monitor_main},
    {"mcp", &at_least<2>, &serve_mcp},
    {"mock", &mock_words, &mock_main},
    {"load", &at_least<2>, &load_main},
    {"flow", &at_least<3>, &flow_main},
    {"import", &exactly<3>, &import_main},
    {"ws", &at_least<2>, &ws_main},
    {"subscribe", &at_least<2>, &subscribe_main},
    {"tools", &exactly<2>, &tools_main},
    {"docs", &exactly<2>, &docs_main},
    {"export", &exactly<3>, &export_main},
    {"code", &exactly<3>, &code_main},
    {"openapi", &exactly<2>, &openapi_main},
    {"server", &at_least<3>, &server_main},
    {"live", &exactly<3>, &live_main},
    {"help", &any, &help},
    {"-h", &any, &help},
    {"--help", &any, &help},
};

const Subcommand* find(Words words) {
  for (const Subcommand& row : kSubcommands) {
    if (row.word == words.front() && row.fits(words)) return &row;
  }
  return nullptr;
}

}  // namespace

boost::asio::awaitable<Command> run(std::vector<std::string> words) {
  if (words.empty()) co_return co_await help(words);
  const Subcommand* row = find(words);
  if (row == nullptr) {
    co_return fail(Error::message(fmt::format("unrecognised command\n\n{}", usage())));
  }
  co_return co_await row->body(words);
}

}  // namespace kestov
