/*
 * Turns a command line into one row of a constant table and awaits that row's body. The same
 * lookup by first word answers two questions: runs_of says how the runtime should serve the line,
 * and run executes it. Only run checks the word count, and it must do so before the body starts,
 * because bodies read words[1] or words[2] without testing the size. Notes are ordered by their
 * own place, 1 to 11 at present, and not by row, so a new note needs a place that is not taken.
 */
#include "cli/dispatch.hpp"

#include <algorithm>
#include <cstdio>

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
// For commands without options: exactly<3> takes `export folder file.json` and refuses a fourth
// word.
template <std::size_t N>
bool exactly(Words words) { return words.size() == N; }
// Lets help ignore what follows it: `help send` prints the whole usage text.
bool any(Words) { return true; }
// A folder alone, or a folder, --port and its value.
bool mock_words(Words words) {
  // The size is tested before words[2] is read. `mock api --port` has three words and is refused;
  // `mock api --port x` passes, since the value itself is not looked at here.
  return words.size() == 2 || (words.size() == 4 && words[2] == "--port");
}

// Asked-for usage goes to standard output and counts as success, while run puts the same text into
// an error when a line is not recognised.
boost::asio::awaitable<Command> help(Words) {
  fmt::print(stdout, "{}", usage());
  co_return Exit::Success;
}

constexpr Section kUsage = Section::Usage;
constexpr Section kLive = Section::Collaboration;

// A word missing here reads as unrecognised. The usage lines keep their runs of spaces: the
// columns line up with them, and scripts compare the text.
constexpr Subcommand kSubcommands[] = {
    {"send", &at_least<3>, kUsage,
     "  kestov send <METHOD> <URL> [-H 'Key: Value']... [-d BODY] [-e name=value]...\n", "", 0,
     Runs::InLine, &send_main},
    {"run", &at_least<2>, kUsage,
     "  kestov run <request.kv.yaml> [--env NAME] [-e name=value]...\n", "", 0, Runs::InLine,
     &run_main},
    {"test", &at_least<2>, kUsage,
     "  kestov test <folder> [--env NAME] [-e name=value]... [--data FILE.csv|json]\n"
     "                         [--junit FILE.xml] [--bail]\n",
     "`test` can write `--junit out.xml` and `--html out.html`.\n", 4, Runs::InLine, &test_main},
    {"mcp", &at_least<2>, kUsage,
     "  kestov mcp <folder> [--env NAME] [--allow-writes]    serve the folder to AI agents\n",
     "", 0, Runs::Pooled, &serve_mcp},
    {"tools", &exactly<2>, kUsage,
     "  kestov tools <url | 'command args'>                  list an MCP server's tools\n", "",
     0, Runs::Pooled, &tools_main},
    {"import", &exactly<3>, kUsage,
     "  kestov import <export file | bruno folder> <output_dir>\n",
     "`import` reads Postman (collections and environments), OpenAPI, Insomnia, HAR, or a Bruno "
     "folder.\n",
     1, Runs::Whole, &import_main},
    {"docs", &exactly<2>, kUsage, "  kestov docs <folder>\n",
     "`docs <folder>` writes API.md and api-docs.html, a page you can host anywhere.\n", 9,
     Runs::Whole, &docs_main},
    {"mock", &mock_words, kUsage, "  kestov mock <folder> [--port 4010]\n", "", 0, Runs::Pooled,
     &mock_main},
    {"ws", &at_least<2>, kUsage,
     "  kestov ws <ws-url> [-H 'Key: Value']... [-d MESSAGE]... [--wait SECONDS]\n",
     "`ws <url> [-d text] [-b base64]` sends messages and prints replies.\n", 7, Runs::Pooled,
     &ws_main},
    {"server", &at_least<3>, kLive,
     "  kestov server add <data_dir> <name> <owner|editor|viewer>    prints their token once\n"
     "  kestov server remove <data_dir> <name>\n"
     "  kestov server members <data_dir>\n"
     "  kestov server start <data_dir> [--port 4455] [--host 127.0.0.1]\n",
     "", 0, Runs::Pooled, &server_main},
    {"live", &exactly<3>, kLive,
     "  KESTOV_TOKEN=... kestov live <folder> <ws-url>             sync a folder until Ctrl-C\n",
     "", 0, Runs::Pooled, &live_main},
    {"export", &exactly<3>, kUsage, "",
     "`export <folder> <file.json>` writes a Postman collection.\n", 2, Runs::Whole,
     &export_main},
    {"code", &exactly<3>, kUsage, "",
     "`code <request.kv.yaml> <curl|javascript|python|go|php|http>` prints a request as code.\n",
     3, Runs::Whole, &code_main},
    {"monitor", &at_least<2>, kUsage, "",
     "`monitor <folder> --every 5m [--webhook URL]` repeats `test` and reports changes.\n", 5,
     Runs::InLine, &monitor_main},
    {"subscribe", &at_least<2>, kUsage, "",
     "`subscribe <request.kv.yaml> [--seconds 30]` listens to a GraphQL subscription.\n", 6,
     Runs::Pooled, &subscribe_main},
    {"flow", &at_least<3>, kUsage, "", "`flow <folder> <name>` runs a saved flow.\n", 8,
     Runs::Pooled, &flow_main},
    {"openapi", &exactly<2>, kUsage, "", "`openapi <file>` checks an OpenAPI description.\n", 10,
     Runs::Whole, &openapi_main},
    {"load", &at_least<2>, kUsage, "",
     "`load <request.kv.yaml> [--users 10] [--seconds 30]` load tests one request.\n", 11,
     Runs::Pooled, &load_main},
    {"help", &any, kUsage, "", "", 0, Runs::InLine, &help},
    {"-h", &any, kUsage, "", "", 0, Runs::InLine, &help},
    {"--help", &any, kUsage, "", "", 0, Runs::InLine, &help},
};

// Returns a pointer into the static table, valid for the whole program, or nullptr when no row has
// this word. The search stops at the first match, so a second row with the same word would never
// be reached.
const Subcommand* named(std::string_view word) {
  const auto row = std::ranges::find(kSubcommands, word, &Subcommand::word);
  return row == std::end(kSubcommands) ? nullptr : &*row;
}

}  // namespace

// A view of the static table: nothing is copied, and callers may keep it.
std::span<const Subcommand> subcommands() { return kSubcommands; }

Runs runs_of(const std::vector<std::string>& words) {
  // No words print the usage text, as help does.
  if (words.empty()) return Runs::InLine;
  const Subcommand* row = named(words.front());
  // An unknown word such as "Send" has no row to ask and gets Pooled; run then refuses the line
  // whatever the runtime.
  return row == nullptr ? Runs::Pooled : row->runs;
}

// The words are taken by value so that the coroutine's frame owns the strings. Bodies receive only
// a span over them, and that span must stay valid each time a body suspends. Taking a reference
// here would tie it to the caller's vector instead.
boost::asio::awaitable<Command> run(std::vector<std::string> words) {
  if (words.empty()) co_return co_await help(words);
  const Subcommand* row = named(words.front());
  // The null test comes first because fits is read from the row. An unknown word and a wrong count
  // end alike: `export folder` has two words where its row wants three, so it gets the same
  // message as a misspelt command.
  if (row == nullptr || !row->fits(words)) {
    co_return fail(Error::message(fmt::format("unrecognised command\n\n{}", usage())));
  }
  // Awaited here and not handed back unawaited, so the frame that owns the words outlives the
  // body.
  co_return co_await row->body(words);
}

}  // namespace kestov
