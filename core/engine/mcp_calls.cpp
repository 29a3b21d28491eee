// What the rest of the system asks of an MCP server: one call made into a response record,
// and the list of what the server offers. Each operation owns its connection throughout.
#include "engine/mcp.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "engine/mcp_connection.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov::mcp {
namespace {

using nlohmann::json;

// A missing member, or an `object` that is no object, gives a shared null, so lookups can be
// nested without checks between them. The result refers into `object` and must not outlive it.
const json& member(const json& object, std::string_view name) {
  static const json null;
  if (!object.is_object()) return null;
  const auto found = object.find(name);
  return found == object.end() ? null : *found;
}

// Bytes that are not valid UTF-8 come out as the replacement character. The default handler would
// throw instead, and a server's text could then end the call.
std::string indented(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

// An "error" member decides the outcome even when a "result" stands beside it. `connection` must
// still be open, as its version and server name go into the headers.
http::Response response(const Connection& connection, const json& answer,
                        std::chrono::steady_clock::time_point started) {
  http::Response out;
  if (answer.is_object() && answer.contains("error")) {
    const json& error = answer.at("error");
    const json& code = member(error, "code");
    // Stays 0 when the code is missing, no integer or above INT64_MAX, which yields status 500 and
    // the text "MCP error 0".
    std::int64_t number = 0;
    // The unsigned case is tested first because is_number_integer() is also true for unsigned
    // values, and a huge one would wrap to a negative code there.
    if (code.is_number_unsigned()) {
      const auto value = code.get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(INT64_MAX)) number = static_cast<std::int64_t>(value);
    } else if (code.is_number_integer()) {
      number = code.get<std::int64_t>();
    }
    out.status = status_for(number);
    out.status_text = fmt::format("MCP error {}", number);
    out.body = indented(error);
  } else {
    const json& result = member(answer, "result");
    // Equal only for the JSON boolean true; a missing member, 1 or "true" counts as success.
    const bool tool_error = member(result, "isError") == true;
    out.status = tool_error ? 422 : 200;
    out.status_text = tool_error ? "MCP tool error" : "OK";
    out.body = indented(result);
  }
  out.headers = {{"content-type", "application/json"},
                 {"mcp-protocol-version", connection.version()},
                 {"mcp-server", std::string(text::trim(connection.server()))}};
  // Counts the re-indented body shown to the user, not the bytes the server sent.
  out.size_bytes = out.body.size();
  out.time_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            started)
          .count());
  return out;
}

struct Planned {
  std::string name;
  std::string method;
  json arguments;
};

// Everything here is checked before a connection is opened, so a missing name or malformed
// arguments never start a program or contact a server.
Result<Planned> plan(const model::Request& request, const env::Environment& context) {
  const model::Mcp part = request.mcp.value_or(model::Mcp{});
  Planned out;
  out.name = context.interpolate(text::trim(part.tool));
  if (out.name.empty()) return kestov::fail(mcp::fail("choose a tool: load them under Tools"));
  // Any kind other than "prompt" and "resource" is treated as a tool call.
  out.method = part.kind == "prompt"     ? "prompts/get"
               : part.kind == "resource" ? "resources/read"
                                         : "tools/call";
  const std::string arguments = context.interpolate(text::trim(part.arguments));
  if (arguments.empty()) {
    out.arguments = json::object();
    return out;
  }
  auto parsed = kestov::json::parse(arguments);
  if (!parsed) {
    return kestov::fail(
        mcp::fail(fmt::format("the arguments are not JSON: {}", parsed.error().payload())));
  }
  out.arguments = kestov::json::to_value(*parsed);
  // Valid JSON is not enough: [1, 2] or 5 parses but is refused here, since arguments are passed
  // by name.
  if (!out.arguments.is_object()) {
    return kestov::fail(mcp::fail("the arguments must be a JSON object"));
  }
  return out;
}

}  // namespace

// One instance serves the whole process and is handed out by reference, so a changed limit applies
// to exchanges begun afterwards.
Limits& limits() {
  static Limits values;
  return values;
}

// The codes are JSON-RPC's: a parse error, invalid request or invalid parameters give 400, an
// unknown method 404. Everything else gives 500, including the 0 that response() uses for an
// unusable code.
std::uint16_t status_for(std::int64_t code) {
  if (code == -32700 || code == -32600 || code == -32602) return 400;
  if (code == -32601) return 404;
  return 500;
}

// Takes the first that exists of the schema's default, its first example, its first enum value and
// an empty value of its type.
// {"type":"object","properties":{"n":{"type":"integer"},"s":{"default":"x"}}} gives
// {"n":0,"s":"x"}.
json sample(const json& schema, unsigned depth) {
  if (schema.is_object()) {
    if (const auto found = schema.find("default"); found != schema.end()) return *found;
    for (const char* list : {"examples", "enum"}) {
      const json& values = member(schema, list);
      if (values.is_array() && !values.empty()) return values.front();
    }
  }
  // The type may be a list, of which the first entry alone counts: ["string","null"] gives "".
  const json& type_member = member(schema, "type");
  std::string type;
  if (type_member.is_string()) {
    type = type_member.get<std::string>();
  } else if (type_member.is_array() && !type_member.empty() && type_member.front().is_string()) {
    type = type_member.front().get<std::string>();
  }
  if (type == "string") return "";
  if (type == "number" || type == "integer") return 0;
  if (type == "boolean") return false;
  if (type == "array") return json::array();
  // A missing or unrecognised type also ends here, so a schema with properties but no type is
  // still expanded.
  json out = json::object();
  // The root has depth 0, so objects at depths 0 to 3 are filled and one at depth 4 stays {}. This
  // also bounds the recursion.
  if (depth > kMaxSampleDepth) return out;
  const json& properties = member(schema, "properties");
  if (!properties.is_object()) return out;
  for (const auto& [name, property] : properties.items()) out[name] = sample(property, depth + 1);
  return out;
}

// Follows the server's cursors page by page. The page limit ends the loop even if the server keeps
// handing out cursors, and a failed exchange on a later page discards the tools gathered before
// it.
asio::awaitable<Result<std::vector<Tool>>> Connection::tools() {
  std::vector<Tool> out;
  std::optional<std::string> cursor;
  for (std::size_t page = 0; page < kMaxToolPages; ++page) {
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    auto answer = co_await exchange("tools/list", std::move(params), limits().list_page);
    if (!answer) co_return kestov::fail(std::move(answer).error());
    const json& message = member(member(*answer, "error"), "message");
    if (message.is_string()) co_return kestov::fail(mcp::fail(message.get<std::string>()));
    const json& result = member(*answer, "result");
    const json& listed = member(result, "tools");
    if (listed.is_array()) {
      for (const json& element : listed) {
        const json& name = member(element, "name");
        if (!name.is_string() || out.size() >= kMaxTools) continue;
        const json& description = member(element, "description");
        const json& schema = member(element, "inputSchema");
        // The whole schema is kept beside the sample because call() later reads the header names
        // out of it.
        out.push_back(Tool{name.get<std::string>(),
                           description.is_string() ? description.get<std::string>() : "",
                           indented(sample(schema, 0)), schema, "tool", {}});
      }
    }
    const json& next = member(result, "nextCursor");
    if (!next.is_string() || out.size() >= kMaxTools) break;
    // Copied, because `next` refers into `answer`, which is destroyed at the end of this round.
    cursor = next.get<std::string>();
  }
  co_return out;
}

// Failure gives an empty list rather than an error, so these optional lists cannot spoil the tool
// list. One page is read; no cursor is followed.
asio::awaitable<std::vector<Tool>> Connection::extras(std::string_view method,
                                                      std::string_view list_member,
                                                      std::string_view kind) {
  std::vector<Tool> out;
  auto answer = co_await exchange(method, json::object(), limits().extras);
  if (!answer) co_return out;
  const json& listed = member(member(*answer, "result"), list_member);
  if (!listed.is_array()) co_return out;
  const std::size_t count = std::min(listed.size(), kMaxExtras);
  for (std::size_t i = 0; i < count; ++i) {
    const json& element = listed[i];
    // A resource is identified by its URI because resources/read asks for it by "uri"; call()
    // sends the entry's name back in that member.
    const json& id = member(element, kind == "resource" ? "uri" : "name");
    if (!id.is_string()) continue;
    Tool entry{id.get<std::string>(), "", "", nullptr, std::string(kind), {}};
    if (const json& d = member(element, "description"); d.is_string()) {
      entry.description = d.get<std::string>();
    } else if (const json& n = member(element, "name"); n.is_string()) {
      entry.description = n.get<std::string>();
    }
    if (kind == "prompt") {
      // The JSON object sorts its keys, so the server's argument order survives only in
      // `entry.arguments`.
      json names = json::object();
      const json& arguments = member(element, "arguments");
      if (arguments.is_array()) {
        for (const json& argument : arguments) {
          const json& n = member(argument, "name");
          if (!n.is_string()) continue;
          names[n.get<std::string>()] = "";
          entry.arguments.push_back(n.get<std::string>());
        }
      }
      entry.sample = indented(names);
    }
    out.push_back(std::move(entry));
  }
  co_return out;
}

asio::awaitable<Result<http::Response>> call(const model::Request& request,
                                             const env::Environment& context) {
  auto planned = plan(request, context);
  if (!planned) co_return kestov::fail(std::move(planned).error());
  auto opened = co_await Connection::open(request, context);
  if (!opened) co_return kestov::fail(std::move(opened).error());
  Connection& connection = **opened;
  // Taken after the handshake, so the reported time leaves that out but includes the tool listing
  // below.
  const auto started = std::chrono::steady_clock::now();
  http::Headers extra;
  // The tool's schema says which arguments must also travel as headers, so it is fetched first. If
  // the listing fails or lacks the tool, the call goes out without those headers.
  if (planned->method == "tools/call" && connection.web() && connection.modern()) {
    if (auto listed = co_await connection.tools()) {
      for (const Tool& tool : *listed) {
        if (tool.name != planned->name) continue;
        extra = argument_headers(tool.schema, planned->arguments);
        break;
      }
    }
  }
  json params = planned->method == "resources/read"
                    ? json{{"uri", planned->name}}
                    : json{{"arguments", planned->arguments}, {"name", planned->name}};
  auto answer =
      co_await connection.exchange(planned->method, std::move(params), limits().call, extra);
  // Success and failure are both gathered into one value, so that every path from here passes
  // through close(). The response is built before that, while the connection is intact.
  Result<http::Response> out = [&]() -> Result<http::Response> {
    if (!answer) return kestov::fail(std::move(answer).error());
    if (member(member(*answer, "result"), "resultType") == "input_required") {
      return kestov::fail(
          mcp::fail("the server asks for more input, which is not supported yet"));
    }
    return response(connection, *answer, started);
  }();
  co_await connection.close();
  co_return out;
}

asio::awaitable<Result<std::vector<Tool>>> tools(const model::Request& request,
                                                 const env::Environment& context) {
  auto opened = co_await Connection::open(request, context);
  if (!opened) co_return kestov::fail(std::move(opened).error());
  Connection& connection = **opened;
  // A failure is kept rather than returned at once: a server may offer only resources or prompts
  // and reject tools/list, and those are still worth showing.
  auto listed = co_await connection.tools();
  std::vector<Tool> found;
  const json& capabilities = connection.capabilities();
  if (capabilities.is_object() && capabilities.contains("resources")) {
    auto resources = co_await connection.extras("resources/list", "resources", "resource");
    found.insert(found.end(), resources.begin(), resources.end());
  }
  if (capabilities.is_object() && capabilities.contains("prompts")) {
    auto prompts = co_await connection.extras("prompts/list", "prompts", "prompt");
    found.insert(found.end(), prompts.begin(), prompts.end());
  }
  co_await connection.close();
  if (listed) {
    listed->insert(listed->end(), found.begin(), found.end());
    co_return std::move(*listed);
  }
  // The tool error surfaces only when nothing else was found.
  if (!found.empty()) co_return found;
  co_return kestov::fail(std::move(listed).error());
}

}  // namespace kestov::mcp
