/*
 * Turns a parsed Postman collection into requests of the internal model. `import` checks the top
 * level, reads the variables and the collection's own scripts, and lets `Walk` go through the
 * nested items depth first. Folder path, nearest auth and gathered scripts travel down as
 * arguments, so one folder's settings do not reach its siblings. For each request `request_of`
 * fills in URL, headers, body and auth, after which `Walk` adds the joined scripts, the number and
 * the example. Warnings from each step land in the list of the collection being built.
 */
#include "interchange/postman.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/tree.hpp"
#include "interchange/importers.hpp"
#include "interchange/lenient.hpp"
#include "model/request.hpp"

namespace kestov::postman {
namespace {

using lenient::member;
using lenient::text;
using tree::Node;

// Script features the script engine does not offer; the script is kept, with a warning each.
constexpr std::array<std::string_view, 5> kUnsupported = {
    "pm.sendRequest", "require(", "CryptoJS", "setNextRequest", "pm.cookies"};

// The scripts that apply at one level of the item tree, outermost first.
struct Scripts {
  // Both lists keep the order in which they are later joined: a folder's script stands before that
  // of a request inside it.
  std::vector<std::string> pre_request;
  std::vector<std::string> tests;

  // Starts from a copy of the parent's scripts and appends those of this level, so the parent is
  // unchanged for the next sibling. Only the new scripts are searched for unsupported features; an
  // inherited one was reported at its own level and is not reported again for each request below.
  static Scripts with(const Scripts& parent, std::string_view label, const Node* events,
                      std::vector<std::string>& warnings) {
    Scripts out = parent;
    for (const Node& event : lenient::items(events)) {
      const Node* exec = member(member(&event, "script"), "exec");
      std::string script;
      // A script is stored as a list of lines or as one string: the lines `a` and `b` are joined
      // by one line break, with none at the end.
      if (lenient::is_array(exec)) {
        bool first = true;
        for (const Node& line : exec->items) {
          if (!first) script += '\n';
          first = false;
          script += text(&line);
        }
      } else if (lenient::is_string(exec)) {
        script = exec->text;
      } else {
        continue;
      }
      // Blank and disabled scripts are dropped before the marker search, so they cause no
      // warnings.
      if (text::trim(script).empty() || lenient::is_true(member(&event, "disabled"))) continue;
      for (std::string_view marker : kUnsupported) {
        // A plain text search: a marker inside a script's comment or string counts too, and a
        // script with two markers gives two warnings.
        if (script.find(marker) == std::string::npos) continue;
        warnings.push_back(
            fmt::format("{}: the script uses `{}`, which is not supported yet", label, marker));
      }
      const std::string listen = text(member(&event, "listen"));
      // A script for any other event is dropped here, after its warnings were recorded.
      if (listen == "prerequest") out.pre_request.push_back(std::move(script));
      if (listen == "test") out.tests.push_back(std::move(script));
    }
    return out;
  }

  // A lone script stays as written. Of several, each gets its own pair of braces, so that a `const
  // x` in the folder's script and another in the request's do not clash once they share one text.
  // No scripts gives no value rather than an empty text.
  static std::optional<std::string> join(const std::vector<std::string>& scripts) {
    if (scripts.empty()) return std::nullopt;
    if (scripts.size() == 1) return scripts.front();
    std::string out;
    for (const std::string& script : scripts) {
      if (!out.empty()) out += '\n';
      out += "{\n" + script + "\n}";
    }
    return out;
  }
};

// Appends a content type unless an enabled one exists (a disabled one does not count here).
void add_header(model::Request& request, std::string_view type) {
  for (const model::Header& header : request.headers) {
    if (header.enabled && text::equals_ignore_ascii_case(header.key, "content-type")) return;
  }
  request.headers.push_back(importers::header("Content-Type", type, true));
}

// Finds one setting in the list stored under the name of the auth type, whose elements are key and
// value pairs. The first element with the wanted key wins; a missing one gives an empty text and
// no warning.
std::string import_auth(const Node* auth, std::string_view type, std::string_view attribute) {
  for (const Node& element : lenient::items(member(auth, type))) {
    if (lenient::is_string(member(&element, "key")) && text(member(&element, "key")) == attribute) {
      return text(member(&element, "value"));
    }
  }
  return {};
}

void set_auth(model::Request& request, const Node* auth, std::string_view label,
              std::vector<std::string>& warnings) {
  const Node* type_node = member(auth, "type");
  if (!lenient::is_string(type_node)) return;
  const std::string& type = type_node->text;
  const auto get = [&](std::string_view attribute) { return import_auth(auth, type, attribute); };
  // `noauth` leaves the auth unset without a warning. Since the caller passes a request's own auth
  // object in place of the inherited one, it also stops inheritance.
  if (type == "noauth" || type.empty()) return;
  if (type == "basic") {
    request.auth = model::auth::Basic{get("username"), get("password")};
  } else if (type == "bearer") {
    request.auth = model::auth::Bearer{get("token")};
  } else if (type == "apikey") {
    request.auth = model::auth::ApiKey{get("key"), get("value"), get("in") == "query"};
  } else if (type == "oauth2" && get("grant_type") == "client_credentials") {
    request.auth = model::auth::OAuth2{get("accessTokenUrl"), get("clientId"),
                                       get("clientSecret"), get("scope")};
  } else if (type == "oauth2" && get("grant_type").starts_with("authorization_code")) {
    // The prefix test also admits longer grant names such as `authorization_code_with_pkce`. Any
    // other `oauth2` grant ends in the warning below.
    request.auth = model::auth::OAuth2Code{get("authUrl"),      get("accessTokenUrl"),
                                           get("clientId"),     get("clientSecret"),
                                           get("scope"),        ""};
  } else {
    warnings.push_back(fmt::format("{}: `{}` auth was not imported", label, type));
  }
}

// A file entry whose `src` is a list becomes one part per path, all with the same key and enabled
// state; an empty list gives no part. Disabled entries are kept as disabled parts, while the
// urlencoded body leaves them out.
void form_parts(model::Request& request, const Node* entries) {
  for (const Node& entry : lenient::items(entries)) {
    const std::string key = text(member(&entry, "key"));
    const bool enabled = !lenient::is_true(member(&entry, "disabled"));
    if (text(member(&entry, "type")) != "file") {
      request.form.push_back({key, text(member(&entry, "value")), false, enabled});
      continue;
    }
    const Node* src = member(&entry, "src");
    if (!lenient::is_array(src)) {
      request.form.push_back({key, text(src), true, enabled});
      continue;
    }
    for (const Node& path : src->items) request.form.push_back({key, text(&path), true, enabled});
  }
}

// Expects the request's headers to be in place already, because `add_header` looks through them
// before it adds a content type. A missing mode means no body and no warning.
void set_body(model::Request& request, const Node* body, std::string_view label,
              std::vector<std::string>& warnings) {
  const std::string mode = text(member(body, "mode"));
  if (mode.empty()) return;
  if (mode == "raw") {
    const std::string raw = text(member(body, "raw"));
    if (raw.empty()) return;
    request.body = raw;
    const Node* language = member(member(member(body, "options"), "raw"), "language");
    if (text(language) == "json") add_header(request, "application/json");
  } else if (mode == "file") {
    request.body_file = text(member(member(body, "file"), "src"));
  } else if (mode == "graphql") {
    const Node* graphql = member(body, "graphql");
    request.graphql = model::GraphQl{text(member(graphql, "query")),
                                     text(member(graphql, "variables"))};
  } else if (mode == "formdata") {
    form_parts(request, member(body, "formdata"));
  } else if (mode == "urlencoded") {
    // Key `a b` with value `{{x}}` gives `a+b={{x}}`. Even an entry with empty key and value adds
    // `=`, so an empty `joined` means that no entry has been written yet.
    std::string joined;
    for (const Node& entry : lenient::items(member(body, "urlencoded"))) {
      if (lenient::is_true(member(&entry, "disabled"))) continue;
      if (!joined.empty()) joined += '&';
      joined += encode(text(member(&entry, "key"))) + "=" + encode(text(member(&entry, "value")));
    }
    request.body = std::move(joined);
    add_header(request, "application/x-www-form-urlencoded");
  } else {
    warnings.push_back(fmt::format("{}: `{}` body was not imported", label, mode));
  }
}

// `value` is either a plain string, taken as the URL of a GET request, or an object whose fields
// then replace the method and URL given to `make`.
model::Request request_of(const std::string& name, std::string_view label, const Node& value,
                          const Node* inherited_auth, std::vector<std::string>& warnings) {
  auto request = model::Request::make("GET", text(&value));
  request.name = name;
  if (value.is_mapping()) {
    const Node* method = member(&value, "method");
    request.method = lenient::is_string(method) ? method->text : "GET";
    const Node* url = member(&value, "url");
    request.url = lenient::is_string(url) ? url->text : text(member(url, "raw"));
    if (lenient::is_object(url)) {
      for (const Node& variable : lenient::items(member(url, "variable"))) {
        const std::string key = text(member(&variable, "key"));
        const std::string filled = text(member(&variable, "value"));
        // A variable without a value leaves its `:key` segment in the URL.
        if (!key.empty() && !filled.empty()) request.url = fill_path(request.url, key, filled);
      }
    }
    for (const Node& header : lenient::items(member(&value, "header"))) {
      request.headers.push_back(importers::header(text(member(&header, "key")),
                                                  text(member(&header, "value")),
                                                  !lenient::is_true(member(&header, "disabled"))));
    }
    set_body(request, member(&value, "body"), label, warnings);
  }
  // An `auth` that is not an object counts as none, so the inherited one applies.
  const Node* own = member(&value, "auth");
  set_auth(request, lenient::is_object(own) ? own : inherited_auth, label, warnings);
  return request;
}

// The status stays 200 when the code is absent, negative or not an integer. Of several content
// type headers the first one counts.
model::Example example_of(const Node& response) {
  model::Example example;
  example.status = 200;
  if (const Node* code = member(&response, "code")) {
    // Only the low 16 bits of a non-negative integer count, as an unsigned 16-bit cast keeps.
    if (auto value = tree::integer_value(*code); value && !value->negative) {
      // 65736 is 65536 + 200 and so becomes 200.
      example.status = std::uint16_t(value->magnitude & 0xffff);
    }
  }
  for (const Node& header : lenient::items(member(&response, "header"))) {
    if (text::equals_ignore_ascii_case(text(member(&header, "key")), "content-type")) {
      example.content_type = text(member(&header, "value"));
      break;
    }
  }
  example.body = text(member(&response, "body"));
  return example;
}

struct Walk {
  // Held by reference: requests and warnings go straight into the caller's collection, which must
  // outlive the walk.
  model::Collection& collection;

  // `folder` is the slash-joined path of the enclosing folders, empty at the top; `auth` is the
  // nearest auth object above the list. A request `list` in folder `b` inside `a` is labelled
  // `a/b/list` in warnings but stored under the folder `a/b`.
  void items(const Node* list, const std::string& folder, const Node* auth,
             const Scripts& scripts) {
    for (const Node& item : lenient::items(list)) {
      const Node* name_node = member(&item, "name");
      const std::string name = lenient::is_string(name_node) ? name_node->text : "request";
      const std::string label = folder.empty() ? name : folder + "/" + name;
      const Scripts own =
          Scripts::with(scripts, label, member(&item, "event"), collection.warnings);
      // An item with an `item` list is a folder, even if it has a `request` as well. Its own auth
      // object replaces the inherited one for everything below it.
      if (lenient::is_array(member(&item, "item"))) {
        const Node* folder_auth = member(&item, "auth");
        items(member(&item, "item"), label, lenient::is_object(folder_auth) ? folder_auth : auth,
              own);
        continue;
      }
      const Node* value = member(&item, "request");
      if (!lenient::is_present(value)) continue;
      auto request = request_of(name, label, *value, auth, collection.warnings);
      request.pre_request = Scripts::join(own.pre_request);
      request.tests = Scripts::join(own.tests);
      // Counts from 1 over the whole collection, not per folder, and must be taken before the
      // request is appended. Items skipped above use up no number.
      request.seq = std::uint32_t(collection.requests.size() + 1);
      const auto responses = lenient::items(member(&item, "response"));
      if (!responses.empty()) request.example = example_of(responses.front());
      collection.requests.emplace_back(folder, std::move(request));
    }
  }
};

}  // namespace

Result<model::Collection> import(std::string_view json_text) {
  auto document = json::parse(json_text);
  if (!document) return fail(std::move(document).error());
  return import(*document);
}

Result<model::Collection> import(const tree::Node& document) {
  const Node* items = member(&document, "item");
  if (!lenient::is_array(items)) {
    return fail(Error::parse("not a Postman v2.x collection (no `item`)"));
  }
  model::Collection collection;
  const Node* name = member(member(&document, "info"), "name");
  collection.name = lenient::is_string(name) ? name->text : "Imported";
  for (const Node& variable : lenient::items(member(&document, "variable"))) {
    const Node* key = member(&variable, "key");
    const Node* value = member(&variable, "value");
    // A variable whose value is a number or a boolean is left out without a warning.
    if (lenient::is_string(key) && lenient::is_string(value)) {
      collection.variables.emplace_back(key->text, value->text);
    }
  }
  const Scripts scripts =
      Scripts::with(Scripts{}, "collection", member(&document, "event"), collection.warnings);
  Walk{collection}.items(items, "", member(&document, "auth"), scripts);
  return collection;
}

std::string fill_path(std::string_view url, std::string_view key, std::string_view value) {
  const std::size_t mark = url.find('?');
  const std::string_view base = url.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? "" : url.substr(mark);
  const std::string wanted = ":" + std::string(key);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = base.find('/', start);
    // For the last segment `slash` is npos; `substr` cuts the oversized count to what is left.
    const std::string_view segment = base.substr(start, slash - start);
    out += segment == wanted ? value : segment;
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  out += query;
  return out;
}

// Braces stay so that `{{name}}` placeholders can still be recognised in the encoded body. A
// percent sign is encoded like other bytes: `%20` becomes `%2520`.
std::string encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that fmt prints the byte as a number of two hex digits: the UTF-8 bytes of `é`
  // give `%C3%A9`.
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '_' ||
                       c == '{' || c == '}';
    if (plain) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace kestov::postman
