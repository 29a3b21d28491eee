#pragma once
// Splitting a command line typed in shell syntax into its words, as a POSIX shell would before
// running it, but without expanding variables, globs or substitutions: the command of a local
// MCP server, or a pasted curl command. It keeps the name `curl::words`, the splitter of curl
// commands that the MCP client shares; writing requests as curl commands is in
// interchange/curl.hpp.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kestov::curl {

// The words of `command`: white space separates them, single quotes keep everything, double
// quotes keep all but the escapes \" \$ \\ \` and a backslash-newline, $'...' knows \n \r \t
// \uXXXX, and a backslash outside quotes escapes the next character (a backslash-newline
// continues the line). Quotes never end a word: a'b c'd is one word. The only failure is the
// parse error "the command has an unclosed quote".
[[nodiscard]] Result<std::vector<std::string>> words(std::string_view command);

}  // namespace kestov::curl
