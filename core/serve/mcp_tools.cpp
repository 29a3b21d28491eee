// What the MCP server offers: the tool and prompt tables, the two read-only tools, and one
// resource per saved request. Everything shown passes through redaction first.
#include <fmt/format.h>

#include "model/request.hpp"
#include "serve/mcp_server.hpp"
#include "workspace/leaks.hpp"
#include "workspace/storage.hpp"

namespace kestov::mcp_server {
namespace {

using nlohmann::json;

// Shared by get_request and send_request. It only tells the client what to pass; call still copes
// with a missing or mistyped path itself.
json path_schema() {
  return json{{"additionalProperties", false},
              {"properties",
               json{{"path", json{{"description", "The request's path, as list_requests gives it"},
                                  {"type", "string"}}}}},
              {"required", json::array({"path"})},
              {"type", "object"}};
}

// Returned as it stands, never passed through fmt, so braces here would be shown literally.
constexpr std::string_view kCheckApi =
    "Call list_requests, then send_request for each GET request. Report which failed or had "
    "failing tests, and the likely cause of each.";
// A format string: prompt fills the single {} with the path as a quoted JSON string.
constexpr std::string_view kExplain =
    "Call get_request with the path {} and explain what the request does, what it needs and "
    "what its tests check.";

// The request-path rule: a saved request's path ends with the request-file extension.
Result<void> request_path(std::string_view path) {
  // Server::prepared makes the same test for sends. Change both together, or get_request and
  // send_request will accept different paths.
  if (path.size() < 8 || !path.ends_with(storage::kExtension)) {
    return fail(Error::message("not a request path"));
  }
  return {};
}

// A request as an agent may see it: secrets and the URL's password blanked.
model::Request shown(model::Request request) {
  (void)leaks::redact(request);
  // The password inside the URL gets its own step after redact; list() shows the URL and depends
  // on this one.
  leaks::blank_password(request.url);
  return request;
}

// Checks the path before touching the disk, and passes on the error of whichever step failed.
Result<model::Request> shown(const std::filesystem::path& folder, std::string_view path) {
  if (auto checked = request_path(path); !checked) return fail(std::move(checked).error());
  auto request = storage::load_in(folder, path);
  if (!request) return fail(std::move(request).error());
  return shown(std::move(*request));
}

// Bytes that are not valid UTF-8 are written as the replacement character. The library's default
// is to throw, and one odd request name would then fail the whole listing.
std::string pretty(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// The names must match the comparisons in Server::call, or a listed tool is answered as unknown.
// send_request carries no readOnlyHint because a send may change data.
json tool_list() {
  return json::array({
      json{{"annotations", json{{"readOnlyHint", true}}},
           {"description", "List the saved requests: path, name, method and address."},
           {"inputSchema", json{{"additionalProperties", false},
                                {"properties", json::object()},
                                {"type", "object"}}},
           {"name", "list_requests"}},
      json{{"annotations", json{{"readOnlyHint", true}}},
           {"description", "Show one saved request as YAML, with secrets blanked."},
           {"inputSchema", path_schema()},
           {"name", "get_request"}},
      json{{"description",
            "Send one saved request with its scripts and return the response and test results."},
           {"inputSchema", path_schema()},
           {"name", "send_request"}},
  });
}

// The names and the "path" argument must match what prompt() looks for.
json prompt_list() {
  return json::array({
      json{{"description", "Send the saved requests that only read, and report what fails."},
           {"name", "check_api"}},
      json{{"arguments", json::array({json{{"description", "The request's path"},
                                           {"name", "path"},
                                           {"required", true}}})},
           {"description", "Explain what one saved request does and how to use it."},
           {"name", "explain_request"}},
  });
}

// A missing or non-string path is no error: the text then holds "" in its place.
std::optional<json> prompt(std::string_view name, const json& arguments) {
  std::string text;
  if (name == "explain_request") {
    std::string path;
    if (arguments.is_object()) {
      if (const auto found = arguments.find("path"); found != arguments.end() && found->is_string()) {
        path = found->get<std::string>();
      }
    }
    // Dumping the path as JSON quotes and escapes it, so a quote or line break in it cannot end
    // the string early: a"b becomes "a\"b".
    text = fmt::format(fmt::runtime(kExplain), json(path).dump(-1, ' ', false,
                                                              json::error_handler_t::replace));
  } else if (name == "check_api") {
    text = kCheckApi;
  } else {
    return std::nullopt;
  }
  return json{{"messages", json::array({json{{"content", json{{"text", text}, {"type", "text"}}},
                                             {"role", "user"}}})}};
}

// The one shape for every tool's outcome, success or failure; only isError tells them apart.
json text_result(std::string text, bool is_error) {
  return json{{"content", json::array({json{{"text", std::move(text)}, {"type", "text"}}})},
              {"isError", is_error}};
}

std::string uri(std::string_view path) {
  std::string out(kUriPrefix);
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case ' ': out += "%20"; break;
      case '#': out += "%23"; break;
      case '?': out += "%3F"; break;
      default: out += c;
    }
  }
  return out;
}

// Only undoes the escaping. Whether the result is a request path is checked later, in get. Escapes
// match exactly as uri writes them, so "%3f" in lower case stays as it is.
std::optional<std::string> path_of(std::string_view address) {
  if (!address.starts_with(kUriPrefix)) return std::nullopt;
  std::string path(address.substr(kUriPrefix.size()));
  const auto replace_all = [&path](std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    // The search resumes after each match in the old text, so a replacement is not itself searched
    // again in the same pass.
    for (std::size_t found; (found = path.find(from, at)) != std::string::npos; at = found + from.size()) {
      out.append(path, at, found - at);
      out += to;
    }
    out.append(path, at);
    path = std::move(out);
  };
  replace_all("%20", " ");
  replace_all("%23", "#");
  replace_all("%3F", "?");
  // Must come last. A path holding a literal "%20" is addressed as "%2520"; this order gives "%20"
  // back, while decoding "%25" first would leave a "%20" that the next pass turns into a space.
  replace_all("%25", "%");
  return path;
}

// Each request goes through shown() although only its URL is used, because the URL as saved may
// hold secrets. One failure to load the folder fails the whole list.
Result<std::string> Server::list() const {
  auto loaded = storage::load_all(folder);
  if (!loaded) return fail(std::move(loaded).error());
  json out = json::array();
  for (auto& [entry, request] : *loaded) {
    out.push_back(json{{"method", entry.method},
                       {"name", entry.name},
                       {"path", entry.path},
                       {"url", shown(std::move(request)).url}});
  }
  return pretty(out);
}

// Serves both the get_request tool and resources/read, so a change to what is blanked here reaches
// both.
Result<std::string> Server::get(std::string_view path) const {
  auto request = shown(folder, path);
  if (!request) return fail(std::move(request).error());
  request->example.reset();  // the saved body stays on this machine
  return storage::to_yaml(*request);
}

// Needs only the entries, not the loaded requests, and shows no URL, so nothing here goes through
// shown(). The resource's name is the path, not the request's own name.
Result<json> Server::resources() const {
  auto entries = storage::list(folder);
  if (!entries) return fail(std::move(entries).error());
  json out = json::array();
  for (const storage::Entry& entry : *entries) {
    out.push_back(json{{"description", fmt::format("{} request, with secrets blanked", entry.method)},
                       {"mimeType", "application/yaml"},
                       {"name", entry.path},
                       {"uri", uri(entry.path)}});
  }
  return out;
}

boost::asio::awaitable<std::optional<json>> Server::call(std::string_view name,
                                                         const json& arguments) {
  // A local copy that lives in the coroutine's frame, so the view handed to send stays valid while
  // the send is suspended. Left empty, it is turned down by the path check with "not a request
  // path".
  std::string path;
  if (arguments.is_object()) {
    if (const auto found = arguments.find("path"); found != arguments.end() && found->is_string()) {
      path = found->get<std::string>();
    }
  }
  // Puts the error text where the agent reads tool output. send needs no such step, as it already
  // returns a finished result.
  const auto result = [](const Result<std::string>& text) {
    return text ? text_result(*text, false) : text_result(to_string(text.error()), true);
  };
  if (name == "list_requests") co_return result(list());
  if (name == "get_request") co_return result(get(path));
  if (name == "send_request") co_return co_await send(path);
  co_return std::nullopt;
}

}  // namespace kestov::mcp_server
