#pragma once
// The MCP client: a saved request of method "MCP" calls a tool, gets a prompt or reads a
// resource on an MCP server, a local program speaking JSON lines on its standard input and
// output or a server over HTTP, and the answer becomes the response record every send returns.
// Every operation opens its own connection and closes it before it returns.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "engine/response.hpp"

namespace kestov::env { struct Environment; }
namespace kestov::model { struct Request; }

namespace kestov::mcp {

namespace asio = boost::asio;

// Time limits of the calls made over an open connection; variables so tests can shorten them.
struct Limits {
  std::chrono::milliseconds call{60'000};         // tools/call, prompts/get, resources/read
  std::chrono::milliseconds list_page{60'000};    // each tools/list page
  std::chrono::milliseconds extras{10'000};       // resources/list, prompts/list
};
Limits& limits();

inline constexpr std::size_t kMaxToolPages = 50;
inline constexpr std::size_t kMaxTools = 1000;
inline constexpr std::size_t kMaxExtras = 1000;  // items examined of resources and prompts
inline constexpr unsigned kMaxSampleDepth = 3;

// One entry of a server's offer: a tool, a resource (its URI as name) or a prompt.
struct Tool {
  std::string name;
  std::string description;
  std::string sample;     // argument skeleton as indented JSON ("" for a resource)
  nlohmann::json schema;  // a tool's inputSchema; null otherwise
  std::string kind;       // "tool", "resource" or "prompt"
  std::vector<std::string> arguments;  // a prompt's argument names, in the server's order
};

// "MCP: " and the text, of the plain kind.
Error fail(std::string_view text);

// Sends one "MCP" request and turns the answer into a response record.
[[nodiscard]] asio::awaitable<Result<http::Response>> call(const model::Request& request,
                                                           const env::Environment& context);
// The server's tools, then its resources and prompts when it declares them.
[[nodiscard]] asio::awaitable<Result<std::vector<Tool>>> tools(const model::Request& request,
                                                               const env::Environment& context);

// A header value that is always safe on the wire: printable ASCII without white space at
// either end goes unchanged, anything else as "=?base64?…?=".
std::string header_value(std::string_view text);
// "mcp-param-…" headers for the arguments whose schema property names one by "x-mcp-header".
http::Headers argument_headers(const nlohmann::json& schema, const nlohmann::json& arguments);
// An argument skeleton from a JSON schema; objects deeper than kMaxSampleDepth stay empty.
nlohmann::json sample(const nlohmann::json& schema, unsigned depth = 0);
// The status an error code of an answer maps to: 400, 404 or 500.
std::uint16_t status_for(std::int64_t code);

}  // namespace kestov::mcp
