/*
 * Turns an OpenAPI or Swagger description into a request collection, or checks one and lists its
 * problems. `parse` reads JSON or YAML into one JSON value; `import` walks its paths and builds a
 * request per operation, while `check` runs that import first and then walks the paths again for
 * itself. A `Doc` serves one import: it follows `$ref`s, makes sample bodies under a budget and
 * gathers the warnings that end up in the collection. Missing or mistyped members mostly read as
 * null through `at`, so a partial description still imports; unreadable text, no version key or no
 * `paths` object is an error.
 */
#include "interchange/openapi.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/tree.hpp"
#include "base/yaml.hpp"
#include "model/request.hpp"

namespace kestov::openapi {
namespace {

using nlohmann::json;

// The shared null that `at` and `Doc::resolve` return by reference for "nothing there". It has to
// be a namespace-scope object, since callers keep those references.
const json kNull;

// The order counts: requests are numbered in it within a path, so a path's get comes before its
// post however the document lists them.
constexpr std::array<std::string_view, 7> kOperations = {"get",    "post", "put",    "patch",
                                                         "delete", "head", "options"};

// Lookups nest without checks, because the null returned for a missing member is itself no object
// and gives null again. The result points into `value`, so a temporary must not be passed if the
// reference is kept.
const json& at(const json& value, std::string_view key) {
  if (!value.is_object()) return kNull;
  auto found = value.find(key);
  return found == value.end() ? kNull : *found;
}

// Unlike `at`, tells a member that is present but null from one that is missing. The callers use
// it where mere presence decides, such as an explicit `example` of null.
bool has(const json& value, std::string_view key) {
  return value.is_object() && value.contains(key);
}

// Only a value of another type, null included, gives the fallback; an empty string is a string and
// is returned as it stands.
std::string string_or(const json& value, std::string_view fallback = {}) {
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

std::string pretty(const json& value) {
  // The `replace` handler matters: by default `dump` throws on invalid UTF-8, and text from a
  // foreign document may hold some. Bad bytes come out as the replacement character instead.
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, so the loop below would not end.
  if (from.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Continues after the inserted text, so a replacement that itself contains `from` is not
    // replaced again.
    at += to.size();
  }
  return text;
}

// RFC 6901 pointer (the text after "#") into `root`; nullptr when it names nothing.
const json* pointer(const json& root, std::string_view text) {
  const json* node = &root;
  if (text.empty()) return node;
  if (text.front() != '/') return nullptr;
  text.remove_prefix(1);
  while (true) {
    // Each round takes one token up to the next slash and steps into that member. With no slash
    // left, `substr` takes the rest and the loop returns at its end.
    const std::size_t slash = text.find('/');
    const std::string_view raw = text.substr(0, slash);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Both escapes are undone in one pass, so a decoded character is never read as the start of
      // another: "a~1b" names the member "a/b", and "~01" gives "~1", not "/". A "~" followed by
      // anything else makes the pointer invalid.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else if (raw[i] == '~') {
        return nullptr;
      } else {
        token += raw[i];
      }
    }
    if (node->is_object()) {
      auto found = node->find(token);
      if (found == node->end()) return nullptr;
      node = &*found;
    } else if (node->is_array()) {
      // An index is plain decimal without leading zeros: "0" and "10" pass, "01" does not. The
      // limit of 18 digits keeps `stoull` within 64 bits, so it cannot throw.
      if (token.empty() || (token.size() > 1 && token[0] == '0') ||
          !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          token.size() > 18) {
        return nullptr;
      }
      const std::size_t index = std::stoull(token);
      if (index >= node->size()) return nullptr;
      node = &(*node)[index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return node;
    text.remove_prefix(slash + 1);
  }
}

// An unsigned 16-bit status key: an optional "+" then digits only.
std::optional<std::uint16_t> status_code(std::string_view key) {
  if (key.starts_with('+')) key.remove_prefix(1);
  // Five digits are enough for 65535 and keep the sum at 99999 or less, which fits 32 bits; the
  // range test after the loop then turns away 65536 and up. Keys such as "default" or "2XX" fail
  // at their first letter.
  if (key.empty() || key.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint32_t(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return std::uint16_t(value);
}

// Fixed values, so importing the same description twice gives the same bodies. Formats not listed
// here get the plain word.
std::string sample_string(const json& schema) {
  const std::string format = string_or(at(schema, "format"));
  if (format == "date") return "2026-01-01";
  if (format == "date-time") return "2026-01-01T00:00:00Z";
  if (format == "uuid") return "00000000-0000-0000-0000-000000000000";
  if (format == "email") return "user@example.com";
  return "string";
}

// A string goes out without quotes, so an example written as JSON text inside a string becomes the
// body as it is instead of being quoted a second time.
std::string text_of_sample(const json& value) {
  return value.is_string() ? value.get<std::string>() : pretty(value);
}

std::string base_url(const json& root) {
  std::string url;
  const json& servers = at(root, "servers");
  if (servers.is_array() && !servers.empty()) {
    const json& server = servers.front();
    url = string_or(at(server, "url"));
    const json& variables = at(server, "variables");
    if (variables.is_object()) {
      for (const auto& [name, variable] : variables.items()) {
        // The format string yields the name in single braces. With the default "v2" for `version`,
        // "/api/{version}/" becomes "/api/v2/" here and "/api/v2" after the slashes are trimmed.
        url = replace_all(std::move(url), fmt::format("{{{}}}", name),
                          string_or(at(variable, "default")));
      }
    }
  } else {
    const json& schemes = at(root, "schemes");
    const std::string scheme = schemes.is_array() && !schemes.empty() && schemes[0].is_string()
                                   ? schemes[0].get<std::string>()
                                   : "https";
    url = fmt::format("{}://{}{}", scheme, string_or(at(root, "host"), "localhost"),
                      string_or(at(root, "basePath")));
  }
  while (url.ends_with('/')) url.pop_back();
  return url;
}

model::Header header(std::string key, std::string value) {
  return model::Header{std::move(key), std::move(value), true};
}

// Maps the first security requirement to an auth kind whose credentials are variable references,
// or to none. A scheme that has no counterpart here adds a warning and the request is imported
// without auth.
std::optional<model::Auth> auth_of(Doc& doc, const json& operation,
                                   std::vector<std::string>& warnings) {
  // Presence decides, not content: an operation with `security: []` switches off the document-wide
  // requirement and gets no auth, while one without the member inherits it.
  const json& security = has(operation, "security") ? at(operation, "security")
                                                      : at(doc.root(), "security");
  if (!security.is_array() || security.empty() || !security[0].is_object() ||
      security[0].empty()) {
    return std::nullopt;
  }
  // A requirement may name several schemes that apply together; only the first key is used.
  // Objects iterate in key order, so of "b" and "a" it is "a".
  const std::string name = security[0].begin().key();
  const json& components = at(doc.root(), "components");
  const json& schemes = has(components, "securitySchemes") ? at(components, "securitySchemes")
                                                           : at(doc.root(), "securityDefinitions");
  const json& scheme = doc.resolve(at(schemes, name));
  const std::string type = string_or(at(scheme, "type"));
  const std::string http = text::ascii_lower(string_or(at(scheme, "scheme")));
  const bool is_string_scheme = at(scheme, "scheme").is_string();
  // A key sent in a cookie falls through to the warning at the end, as does an `oauth2` scheme
  // with neither of the two flows handled below.
  if (type == "apiKey" && string_or(at(scheme, "in")) != "cookie") {
    return model::auth::ApiKey{string_or(at(scheme, "name")), "{{apiKey}}",
                               string_or(at(scheme, "in")) == "query"};
  }
  if (type == "oauth2") {
    const json& flows = at(scheme, "flows");
    if (at(flows, "clientCredentials").is_object()) {
      return model::auth::OAuth2{string_or(at(at(flows, "clientCredentials"), "tokenUrl")),
                                 "{{clientId}}", "{{clientSecret}}", ""};
    }
    if (at(flows, "authorizationCode").is_object()) {
      const json& flow = at(flows, "authorizationCode");
      return model::auth::OAuth2Code{string_or(at(flow, "authorizationUrl")),
                                     string_or(at(flow, "tokenUrl")), "{{clientId}}", "", "", ""};
    }
  }
  // Swagger has a type of its own for basic auth, OpenAPI writes `http` with a scheme name. That
  // name was lower-cased above, so "Basic" matches too.
  if (type == "basic" || (type == "http" && is_string_scheme && http == "basic")) {
    return model::auth::Basic{"{{username}}", "{{password}}"};
  }
  if (type == "http" && is_string_scheme && http == "bearer") {
    return model::auth::Bearer{"{{token}}"};
  }
  std::string warning = fmt::format("`{}` auth was not imported", name);
  // The list is shared by all operations of an import, so a scheme used by fifty of them is
  // reported once.
  if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) {
    warnings.push_back(std::move(warning));
  }
  return std::nullopt;
}

// The parameters of a path item and an operation, a later one replacing an earlier one of
// the same `name` and `in`.
std::vector<const json*> parameters(Doc& doc, const json& item, const json& operation) {
  // Pointers into the document, or to the shared null for a reference that could not be followed;
  // nothing is copied.
  std::vector<const json*> gathered;
  // The path item goes first so that the operation's own entries replace the shared ones.
  for (const json* list : {&at(item, "parameters"), &at(operation, "parameters")}) {
    if (!list->is_array()) continue;
    for (const json& entry : *list) {
      // Resolved before the comparison, so a `$ref` and an inline entry for the same parameter
      // count as the same.
      const json& resolved = doc.resolve(entry);
      std::erase_if(gathered, [&](const json* old) {
        return at(*old, "name") == at(resolved, "name") && at(*old, "in") == at(resolved, "in");
      });
      gathered.push_back(&resolved);
    }
  }
  return gathered;
}

// Fills in the body, preferring JSON over multipart over urlencoded when several are offered.
// `json_body` is written only when one of these is found; otherwise it keeps what the caller set
// for a Swagger body parameter.
void request_body(Doc& doc, const json& operation, const std::string& label,
                  model::Request& request, bool& json_body) {
  if (!has(operation, "requestBody")) return;
  const json& content = at(doc.resolve(at(operation, "requestBody")), "content");
  if (has(content, "application/json")) {
    request.body = text_of_sample(doc.media(at(content, "application/json")));
    json_body = true;
    return;
  }
  const bool multipart = has(content, "multipart/form-data");
  if (multipart || has(content, "application/x-www-form-urlencoded")) {
    const json& media_type =
        at(content, multipart ? "multipart/form-data" : "application/x-www-form-urlencoded");
    // A copy held in a local: `member` below refers into it during the loop.
    const json example = doc.media(media_type);
    const json& properties = at(doc.resolve(at(media_type, "schema")), "properties");
    std::vector<std::string> fields;
    if (properties.is_object()) {
      for (const auto& [name, property] : properties.items()) {
        const json* schema = &doc.resolve(property);
        // A list of files is an array whose items carry the binary format, so the item schema
        // decides whether the field is a file.
        if (string_or(at(*schema, "type")) == "array") schema = &doc.resolve(at(*schema, "items"));
        const bool file = multipart && (string_or(at(*schema, "format")) == "binary" ||
                                        at(*schema, "contentMediaType").is_string());
        std::string value;
        const json& member = at(example, name);
        // File parts stay empty, since an example cannot name a local file. Other members that are
        // no strings are written as compact JSON: 3 becomes "3".
        if (!file && !member.is_null()) {
          value = member.is_string() ? member.get<std::string>() : kestov::json::dump(member);
        }
        if (multipart) {
          request.form.push_back(model::FormPart{name, std::move(value), file, true});
        } else {
          fields.push_back(fmt::format("{}={}", name, value));
        }
      }
    }
    if (!multipart) {
      request.body = fmt::format("{}", fmt::join(fields, "&"));
      request.headers.push_back(header("Content-Type", "application/x-www-form-urlencoded"));
    }
    // Overrides a body parameter seen earlier; otherwise the caller would add a JSON Content-Type
    // to a form.
    json_body = false;
    return;
  }
  if (content.is_object()) {
    doc.warnings().push_back(
        fmt::format("{}: only JSON and form request bodies are imported", label));
  }
}

// Builds the example from the lowest 2xx response, trying in turn the OpenAPI `content`, the
// Swagger `examples` and the Swagger `schema`. A response with none of them, such as a bare 204,
// gives no example.
std::optional<model::Example> example_of(Doc& doc, const json& operation) {
  auto success = doc.response(at(operation, "responses"));
  if (!success) return std::nullopt;
  const json& response = doc.resolve(*success->second);
  json value;
  if (has(at(response, "content"), "application/json")) {
    value = doc.media(at(at(response, "content"), "application/json"));
  } else if (has(at(response, "examples"), "application/json")) {
    value = at(at(response, "examples"), "application/json");
  } else if (has(response, "schema")) {
    // `media` starts a new budget itself; a direct call to `sample` has to do it first, or it
    // would run on what the previous sample left over.
    doc.reset_budget();
    value = doc.sample(at(response, "schema"), 0);
  } else {
    return std::nullopt;
  }
  return model::Example{success->first, "application/json", pretty(value)};
}

// Builds one request from an operation and its path item. For "get" on "/pets/{id}" with a
// required query parameter `limit`, the URL becomes "{{baseUrl}}/pets/{{id}}?limit={{limit}}".
// Optional query and header parameters are left out.
model::Request operation_request(Doc& doc, const json& item, const json& operation,
                                 std::string_view key, const std::string& path,
                                 std::vector<std::string>& auth_warnings) {
  const std::string method = text::ascii_upper(key);
  const std::string label = fmt::format("{} {}", method, path);
  // Each template brace doubled, so a path parameter becomes a variable of the same name.
  std::string url = "{{baseUrl}}";
  for (char c : path) {
    if (c == '{') {
      url += "{{";
    } else if (c == '}') {
      url += "}}";
    } else {
      url += c;
    }
  }
  model::Request request = model::Request::make(method, "");
  request.name = string_or(at(operation, "summary"), string_or(at(operation, "operationId"), label));
  std::vector<std::string> query;
  bool json_body = false;
  for (const json* parameter : parameters(doc, item, operation)) {
    const std::string name = string_or(at(*parameter, "name"));
    const std::string in = string_or(at(*parameter, "in"));
    // Compared with the boolean itself, so a missing member or the string "true" does not make a
    // parameter required.
    const bool required = at(*parameter, "required") == json(true);
    if (in == "header" && required) {
      // In a format string each doubled brace prints one, so the five on either side leave
      // "{{name}}".
      request.headers.push_back(header(name, fmt::format("{{{{{}}}}}", name)));
    } else if (in == "query" && required) {
      query.push_back(fmt::format("{}={{{{{}}}}}", name, name));
    } else if (in == "body") {
      doc.reset_budget();
      request.body = text_of_sample(doc.sample(at(*parameter, "schema"), 0));
      json_body = true;
    }
  }
  if (!query.empty()) url += fmt::format("?{}", fmt::join(query, "&"));
  request.url = std::move(url);
  request_body(doc, operation, label, request, json_body);
  // Added only now because either source may have set the JSON body.
  if (json_body && request.body) request.headers.push_back(header("Content-Type", "application/json"));
  request.auth = auth_of(doc, operation, auth_warnings);
  request.example = example_of(doc, operation);
  return request;
}

// Only the first tag counts, and "a/b" becomes "a-b" so that one tag stays one folder name without
// separators. Untagged operations get the empty folder.
std::string folder_of(const json& operation) {
  const json& tags = at(operation, "tags");
  if (!tags.is_array() || tags.empty() || !tags[0].is_string()) return {};
  return replace_all(tags[0].get<std::string>(), "/", "-");
}

}  // namespace

// Converts recursively. Assigning by key makes the last of duplicate keys win.
nlohmann::json to_json(const tree::Node& node) {
  switch (node.kind) {
    case tree::Kind::Sequence: {
      json out = json::array();
      for (const tree::Node& item : node.items) out.push_back(to_json(item));
      return out;
    }
    case tree::Kind::Mapping: {
      json out = json::object();
      for (const tree::Entry& entry : node.entries) {
        // YAML keys need not be strings: a plain 200 under `responses` is a number, and its JSON
        // text "200" lets it match like a quoted key. `kestov::json` is spelled out because `json`
        // alone means the nlohmann type here.
        std::string key = entry.key.is_scalar() && entry.key.type == tree::Type::String
                              ? entry.key.text
                              : kestov::json::dump(to_json(entry.key));
        out[std::move(key)] = to_json(entry.value);
      }
      return out;
    }
    case tree::Kind::Scalar: break;
  }
  return kestov::json::to_value(node);
}

Result<nlohmann::json> parse(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // JSON is tried first and its error dropped; when both readers fail, the message is the YAML
  // reader's.
  if (auto document = kestov::json::parse(text)) return to_json(*document);
  auto document = yaml::parse(text);
  if (!document) {
    return fail(Error::parse(fmt::format("not valid JSON or YAML: {}", document.error().payload())));
  }
  return to_json(*document);
}

void Doc::warn_once(std::string text) {
  if (std::find(warnings_.begin(), warnings_.end(), text) == warnings_.end()) {
    warnings_.push_back(std::move(text));
  }
}

// Follows `$ref` from node to node until one has none; members beside a `$ref` are not looked at.
// A reference that leads nowhere gives the shared null, which callers then read like a missing
// member.
const nlohmann::json& Doc::resolve(const nlohmann::json& value) {
  const json* current = &value;
  // The bound ends chains that lead back to themselves. The node reached by then is returned with
  // its `$ref` still in place.
  for (std::size_t lookups = 0; lookups < kMaxLookups; ++lookups) {
    const json& reference = at(*current, "$ref");
    if (!reference.is_string()) return *current;
    const std::string& text = reference.get_ref<const std::string&>();
    // Drops the "#", so "#/components/x" is looked up as "/components/x" and "#" alone is the
    // whole document.
    const json* target = text.starts_with('#') ? pointer(root_, std::string_view(text).substr(1))
                                               : nullptr;
    if (target == nullptr) {
      // Another file or a URL: never read nor fetched, whatever the document asks.
      warn_once(fmt::format("`{}` is outside this file and was skipped", text));
      return kNull;
    }
    current = target;
  }
  return *current;
}

// A written example comes first, then the first entry of `examples` in key order if it has a
// `value`, and only then a sample made from the schema, with a fresh budget.
nlohmann::json Doc::media(const nlohmann::json& media_type) {
  if (has(media_type, "example")) return at(media_type, "example");
  const json& examples = at(media_type, "examples");
  if (examples.is_object() && !examples.empty()) {
    const json& first = resolve(examples.begin().value());
    if (has(first, "value")) return at(first, "value");
  }
  reset_budget();
  return sample(at(media_type, "schema"), 0);
}

// Makes a value that fits the schema, recursing into its parts. Depth stops schemas that contain
// themselves; the budget, shared by all branches of one sample, stops wide ones whose parts
// multiply at each level.
nlohmann::json Doc::sample(const nlohmann::json& raw, std::size_t depth) {
  // The count before this call is what is tested, so a budget of 3 lets two schemas be worked out
  // and turns the third and later ones into null.
  const std::uint64_t budget = budget_;
  if (budget_ > 0) --budget_;
  if (depth > kMaxSampleDepth || budget < 2) return nullptr;
  const json& schema = resolve(raw);
  // Values given by the schema win over made-up ones and are returned unchecked, even when they do
  // not match its `type`.
  for (std::string_view key : {"example", "default", "const"}) {
    if (has(schema, key)) return at(schema, key);
  }
  for (std::string_view key : {"examples", "enum"}) {
    const json& list = at(schema, key);
    if (list.is_array() && !list.empty()) return list.front();
  }
  // Merges the members of the parts into one object, a later part replacing a name set by an
  // earlier one. Parts whose sample is no object add nothing.
  if (at(schema, "allOf").is_array()) {
    json out = json::object();
    for (const json& member : at(schema, "allOf")) {
      json part = sample(member, depth + 1);
      if (!part.is_object()) continue;
      for (auto& [name, value] : part.items()) out[name] = std::move(value);
    }
    return out;
  }
  for (std::string_view key : {"oneOf", "anyOf"}) {
    const json& list = at(schema, key);
    if (list.is_array() && !list.empty()) return sample(list.front(), depth + 1);
  }
  const json& type = at(schema, "type");
  std::string name;
  // `type` may be a list such as ["string", "null"]; its first entry is used.
  if (type.is_string()) {
    name = type.get<std::string>();
  } else if (type.is_array() && !type.empty() && type[0].is_string()) {
    name = type[0].get<std::string>();
  }
  const json& properties = at(schema, "properties");
  auto object = [&]() {
    json out = json::object();
    for (const auto& [key, property] : properties.items()) out[key] = sample(property, depth + 1);
    return out;
  };
  // Without a type, `properties` alone is enough to treat the schema as an object; with neither,
  // the sample is null.
  if (name.empty()) return properties.is_object() ? object() : json();
  if (name == "array") return json::array({sample(at(schema, "items"), depth + 1)});
  if (name == "integer" || name == "number") return 0;
  if (name == "boolean") return false;
  if (name == "string") return sample_string(schema);
  if (name == "object") return properties.is_object() ? object() : json::object();
  return nullptr;
}

// Picks the lowest status from 200 to 299: of "404", "201" and "200" it is 200. The response is
// returned unresolved, so the caller still has to follow a `$ref`.
std::optional<std::pair<std::uint16_t, const nlohmann::json*>> Doc::response(
    const nlohmann::json& responses) const {
  if (!responses.is_object()) return std::nullopt;
  std::optional<std::pair<std::uint16_t, const json*>> best;
  for (const auto& [key, value] : responses.items()) {
    auto code = status_code(key);
    if (!code || *code < 200 || *code > 299) continue;
    if (!best || *code < best->first) best = std::pair{*code, &value};
  }
  return best;
}

Result<model::Collection> import(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return fail(std::move(parsed).error());
  return import(*parsed);
}

// Either version key is enough, and its value is not looked at. The `paths` test must come before
// the loop, which relies on an object there.
Result<model::Collection> import(const nlohmann::json& root) {
  if (!has(root, "openapi") && !has(root, "swagger")) {
    return fail(Error::parse("not an OpenAPI or Swagger description"));
  }
  if (!at(root, "paths").is_object()) return fail(Error::parse("the description has no `paths`"));
  Doc doc(root);
  model::Collection collection;
  collection.name = string_or(at(at(root, "info"), "title"), "API");
  collection.variables.emplace_back("baseUrl", base_url(root));
  // Counts through the whole collection, not per folder, starting at 1.
  std::uint32_t seq = 0;
  for (const auto& [path, raw_item] : at(root, "paths").items()) {
    const json& item = doc.resolve(raw_item);
    for (std::string_view key : kOperations) {
      if (!has(item, key)) continue;
      const json& operation = at(item, key);
      model::Request request =
          operation_request(doc, item, operation, key, path, doc.warnings());
      request.seq = ++seq;
      collection.requests.emplace_back(folder_of(operation), std::move(request));
    }
  }
  // Moved out last, as operations add to this list until the loop ends.
  collection.warnings = std::move(doc.warnings());
  return collection;
}

// A description that cannot be read or imported yields that one problem and nothing else. After a
// successful import `paths` is known to be an object, so the walk below does not test it again.
Check check(std::string_view text) {
  Check out;
  auto parsed = parse(text);
  if (!parsed) {
    out.problems.push_back(to_string(parsed.error()));
    return out;
  }
  // One read serves both the import and the walk below.
  auto imported = import(*parsed);
  if (!imported) {
    out.problems.push_back(to_string(imported.error()));
    return out;
  }
  out.title = imported->name;
  out.warnings = std::move(imported->warnings);
  const json& root = *parsed;
  for (std::string_view key : {"title", "version"}) {
    const json& value = at(at(root, "info"), key);
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
      out.problems.push_back(fmt::format("info.{} is missing", key));
    }
  }
  std::vector<std::string> identifiers;
  for (const auto& [path, item] : at(root, "paths").items()) {
    if (!path.starts_with('/')) out.problems.push_back(fmt::format("{}: a path starts with /", path));
    for (std::string_view key : kOperations) {
      if (!has(item, key)) continue;
      const json& operation = at(item, key);
      const std::string label = fmt::format("{} {}", text::ascii_upper(key), path);
      const std::string about = string_or(at(operation, "summary"),
                                          string_or(at(operation, "operationId")));
      // An operation with neither summary nor operationId leaves "GET /pets" with two spaces
      // behind it, which the loop trims. The cast keeps `isspace` defined for bytes above 127.
      std::string line = fmt::format("{}  {}", label, about);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
      out.operations.push_back(std::move(line));
      const json& responses = at(operation, "responses");
      if (!responses.is_object() || responses.empty()) {
        out.problems.push_back(fmt::format("{}: no responses are described", label));
      }
      if (at(operation, "operationId").is_string()) {
        const std::string id = at(operation, "operationId").get<std::string>();
        // Identifiers are compared across the whole document; the first use is accepted and each
        // later one is reported under its own operation.
        if (std::find(identifiers.begin(), identifiers.end(), id) != identifiers.end()) {
          out.problems.push_back(fmt::format("{}: the operationId {} is used twice", label, id));
        } else {
          identifiers.push_back(id);
        }
      }
      // Entries are read unresolved here, so a `$ref` could stand for any name. One is enough to
      // skip the path parameter test for this operation rather than report a parameter it may
      // describe.
      bool referenced = false;
      std::vector<std::string> declared;
      for (const json* list : {&at(item, "parameters"), &at(operation, "parameters")}) {
        if (!list->is_array()) continue;
        for (const json& entry : *list) {
          if (has(entry, "$ref")) referenced = true;
          if (at(entry, "in") == "path" && at(entry, "name").is_string()) {
            declared.push_back(at(entry, "name").get<std::string>());
          }
        }
      }
      if (referenced) continue;
      // Takes each name between braces: for "/a/{x}/{y}" with only `x` declared, `y` is reported.
      // Without a closing brace the name runs to the end of the path.
      for (std::size_t open = path.find('{'); open != std::string::npos;
           open = path.find('{', open + 1)) {
        const std::size_t close = path.find('}', open + 1);
        const std::string name = path.substr(open + 1, close == std::string::npos
                                                           ? std::string::npos
                                                           : close - open - 1);
        if (std::find(declared.begin(), declared.end(), name) == declared.end()) {
          out.problems.push_back(
              fmt::format("{}: the path parameter {} is not described", label, name));
        }
      }
    }
  }
  return out;
}

}  // namespace kestov::openapi
