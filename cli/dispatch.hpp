#pragma once
// The subcommands, one row each: the word that picks it and the word counts it takes, its
// lines of the usage text, how it uses the runtime, and its body. `run` picks a row by the
// first word and the word count and runs its body.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"

namespace kestov {

// How a command line's body uses the runtime the program builds for it.
enum class Runs {
  // Starts tasks side by side (load test users, connections, socket sessions): a pool of
  // threads beside the main thread.
  Pooled,
  // Runs one task at a time (a request, then the next; scripts in line): the main thread
  // alone, so no pool is started and joined for nothing.
  InLine,
  // In line, and reads or writes a whole collection or document and ends: the memory it frees
  // is kept for its own later allocations.
  Whole,
};

// Where a row's usage lines stand in the usage text.
enum class Section { Usage, Collaboration };

struct Subcommand {
  std::string_view word;        // compared byte for byte: "Send" is not "send"
  bool (*fits)(Words words);    // the word counts it takes, its own word counted
  Section section;
  std::string_view lines;       // its lines in `section`, each ending with a newline; may be ""
  std::string_view note;        // its line among the notes after the sections; may be ""
  int note_place;               // the note's place among the notes, from 1; 0 without a note
  Runs runs;
  Body body;
};

// Every row, in the order of their lines in the usage text.
std::span<const Subcommand> subcommands();

// How the runtime serves the command line `words`: by its first word alone, so a word count a
// row refuses still gets that row's runtime (the usage text it prints needs none).
Runs runs_of(const std::vector<std::string>& words);

// `words` are the process arguments without the program name.
boost::asio::awaitable<Command> run(std::vector<std::string> words);

}  // namespace kestov
