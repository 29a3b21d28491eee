/*
 * Builds the help text from the subcommand table and the fixed passages around it. The table is
 * read once per section and once more for the notes, so a new row shows up here without a change
 * to this code.
 */
#include "cli/usage.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "cli/dispatch.hpp"

namespace kestov {
namespace {

constexpr std::string_view kTitle = "Kestov CLI\n\nUSAGE:\n";
constexpr std::string_view kCollaboration = "\nLive collaboration (host a server yourself):\n";
// What holds for several subcommands: before the subcommands' own notes, and after them.
constexpr std::string_view kNotesBefore =
    "\n"
    "`run` and `test` run pre-request and test scripts. Only run collections you trust.\n"
    "MCP requests that start a local program also need `--allow-commands`.\n"
    "Uploading a file from outside the collection folder needs `--allow-files`.\n";
constexpr std::string_view kNotesAfter =
    "Network: `--insecure`, `--proxy URL`, `--client-cert host=cert.pem,key.pem`.\n"
    "`--env` reads environments/NAME.env.yaml from the collection. Secrets come from this\n"
    "machine's keychain; in CI, pass them with -e name=value.\n"
    "\n"
    "Exit status 1 means a request failed: no response, a failed test or script, or (for a\n"
    "request with no tests) an HTTP status of 400+.\n";

std::string compose() {
  const std::span<const Subcommand> rows = subcommands();
  std::string text(kTitle);
  // Keeps table order within a section; a row of another section is passed over.
  const auto section = [&](Section which) {
    for (const Subcommand& row : rows) {
      if (row.section == which) text += row.lines;
    }
  };
  section(Section::Usage);
  text += kCollaboration;
  section(Section::Collaboration);
  text += kNotesBefore;
  // Notes have an order of their own, so pointers are sorted and the table stays as it is. The
  // sort is not stable: two rows with equal note_place may come out either way round.
  std::vector<const Subcommand*> noted;
  for (const Subcommand& row : rows) {
    if (!row.note.empty()) noted.push_back(&row);
  }
  std::ranges::sort(noted, {}, &Subcommand::note_place);
  for (const Subcommand* row : noted) text += row->note;
  text += kNotesAfter;
  return text;
}

}  // namespace

std::string_view usage() {
  // A function-local static is initialised once even when threads race, and the returned view
  // stays valid because the string is never changed afterwards.
  static const std::string text = compose();
  return text;
}

}  // namespace kestov
