#pragma once
// Saved requests and curl commands: a request written as a curl command that sends the same
// request from a POSIX shell, and a pasted curl command read back as a request. Splitting
// command lines into words is in base/shell_words.hpp.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/collection.hpp"
#include "model/request.hpp"

namespace kestov::curl {

// `text` in single quotes, each single quote written as '\'' : nothing inside is expanded.
std::string quote(std::string_view text);

// curl's own escaping for --data-urlencode and --url-query: ASCII letters, digits and "-._~"
// stay, every other byte is %XX with upper-case digits (a blank included).
std::string escape(std::string_view text);

// The body text of a GraphQL request: {"query":...} with ,"variables":... when there are any.
std::string graphql_body(std::string_view query, std::string_view variables);

// The command, one option per continuation line; variables are not filled in.
std::string export_command(const model::Request& request);

// A curl command read as a request, with a warning for each part that was not taken over.
struct Parsed {
  model::Request request;
  std::vector<std::string> warnings;
};

// Reads a curl command (the first word "curl", shell quoting, backslash-newline continuations):
// the URL, -X, -H, the -d family, --json, -F, -u, -A, -e, -b, -I, -G, -L and -m. Nothing named
// by the command is read: a body, form field or cookie file given as @FILE is left out with a
// warning, as are --insecure, options Kestov has no use for and extra arguments. Fails on a
// text whose first word is not curl, on an unclosed quote, on an option without its value and
// on a command without a URL.
[[nodiscard]] Result<Parsed> parse(std::string_view command);

// True when the text, past leading white space, starts with the word "curl": `kestov import`
// reads such a file as one curl command rather than as JSON or YAML.
bool looks_like_command(std::string_view text);

// The request of `parse` as an imported collection of one request at the top level.
[[nodiscard]] Result<model::Collection> import(std::string_view command);

}  // namespace kestov::curl
