#pragma once
// A saved request written as a curl command that sends the same request from a POSIX shell.
// Splitting command lines into words is in base/curl.hpp.

#include <string>
#include <string_view>

namespace kestov::model { struct Request; }

namespace kestov::curl {

// `text` in single quotes, each single quote written as '\'' : nothing inside is expanded.
std::string quote(std::string_view text);

// The body text of a GraphQL request: {"query":...} with ,"variables":... when there are any.
std::string graphql_body(std::string_view query, std::string_view variables);

// The command, one option per continuation line; variables are not filled in.
std::string export_command(const model::Request& request);

}  // namespace kestov::curl
