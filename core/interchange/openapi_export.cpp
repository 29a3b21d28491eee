// The OpenAPI document of a collection folder, and the file-name rule of OpenAPI files.

#include <algorithm>
#include <array>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "interchange/openapi.hpp"
#include "model/request.hpp"
#include "workspace/leaks.hpp"
#include "workspace/storage.hpp"

namespace kestov::openapi {
namespace {

using Value = nlohmann::json;

constexpr std::array<std::string_view, 7> kMethods = {"get",   "put",    "post",   "head",
                                                      "patch", "delete", "options"};

// The path pieces of a path text, without the empty and "." ones, which only spell the path.
std::vector<std::string_view> pieces(std::string_view path) {
  std::vector<std::string_view> out;
  for (auto piece : path | std::views::split('/')) {
    const std::string_view name(piece.begin(), piece.end());
    if (name.empty() || name == ".") continue;
    out.push_back(name);
  }
  return out;
}

// The last plain name of `path`; empty for "", "/", "." and a path ending in "..".
std::string_view last_name(std::string_view path) {
  const auto names = pieces(path);
  if (names.empty() || names.back() == "..") return {};
  return names.back();
}

std::string title_of(std::string_view folder) {
  const std::string_view name = last_name(folder);
  return name.empty() ? "API" : text::lossy_utf8(name);
}

// The path part of a saved address: query and fragment cut, scheme and host dropped.
std::string_view url_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  const auto slash = url.find('/');
  return slash == std::string_view::npos ? std::string_view() : url.substr(slash);
}

// The variable a path piece names (":id" or "{{id}}"); empty for a literal piece.
std::string_view variable(std::string_view piece) {
  if (piece.starts_with(':')) return piece.substr(1);
  if (piece.size() >= 4 && piece.starts_with("{{") && piece.ends_with("}}")) {
    return piece.substr(2, piece.size() - 4);
  }
  return {};
}

bool names_variable(std::string_view piece) {
  return piece.starts_with(':') ||
         (piece.size() >= 4 && piece.starts_with("{{") && piece.ends_with("}}"));
}

struct Template {
  std::string path;
  Value parameters = Value::array();
};

Template path_template(std::string_view path) {
  Template out;
  bool first = true;
  for (auto part : path | std::views::split('/')) {
    const std::string_view piece(part.begin(), part.end());
    if (!first) out.path += '/';
    first = false;
    if (!names_variable(piece)) {
      out.path += piece;
      continue;
    }
    const std::string name(variable(piece));
    out.path += "{" + name + "}";
    out.parameters.push_back(Value{{"in", "path"},
                                  {"name", name},
                                  {"required", true},
                                  {"schema", Value{{"type", "string"}}}});
  }
  if (!out.path.starts_with('/')) out.path.insert(0, "/");
  return out;
}

// The body as a JSON value, or nothing when it is no JSON text.
std::optional<Value> json_body(std::string_view body) {
  auto parsed = json::parse_value(body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Value operation(const model::Request& request, Value parameters) {
  Value out{{"summary", request.name}};
  Value response{{"description", "Response"}};
  std::string status = "200";
  if (request.example) {
    status = std::to_string(request.example->status);
    if (auto body = json_body(request.example->body)) {
      response["content"] = Value{{"application/json", Value{{"example", std::move(*body)}}}};
    }
  }
  out["responses"] = Value{{status, std::move(response)}};
  if (request.body) {
    if (auto body = json_body(*request.body)) {
      out["requestBody"] =
          Value{{"content", Value{{"application/json", Value{{"example", std::move(*body)}}}}}};
    }
  }
  if (!parameters.empty()) out["parameters"] = std::move(parameters);
  return out;
}

}  // namespace

Result<std::string> from_folder(const std::filesystem::path& folder) {
  auto loaded = storage::load_all(folder);
  if (!loaded) return fail(std::move(loaded).error());
  Value paths = Value::object();
  for (auto& [entry, request] : *loaded) {
    const std::string method = text::ascii_lower(entry.method);
    if (std::ranges::find(kMethods, method) == kMethods.end()) continue;
    leaks::redact(request);  // before anything of the request is read
    Template place = path_template(url_path(request.url));
    Value& item = paths[place.path];
    if (item.contains(method)) continue;  // the first request in list order wins
    item[method] = operation(request, std::move(place.parameters));
  }
  const Value document{{"info", Value{{"title", title_of(folder.string())}, {"version", "1.0.0"}}},
                      {"openapi", "3.0.3"},
                      {"paths", std::move(paths)}};
  return yaml::write(json::from_value(document));
}

Result<std::string> check_path(std::string_view path) {
  const std::string_view name = last_name(path);
  const auto dot = name.rfind('.');
  const std::string_view extension =
      dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1);
  if (extension != "yaml" && extension != "yml" && extension != "json") {
    return fail(Error::message(std::string(kPathRule)));
  }
  return std::string(path);
}

}  // namespace kestov::openapi
