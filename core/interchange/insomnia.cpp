/*
 * Converts two shapes of Insomnia export into the same collection model. The flat resource list is
 * read in two passes, because a request names only its parent's id and the groups must be indexed
 * before a path can be built; the nested form is walked recursively with the path handed down.
 * Both pass each request node to `insomnia_request`, which fills in headers, query, body and auth
 * in that order. `plain_variables` rewrites the references in URLs, headers and body text along
 * the way.
 */
#include "interchange/insomnia.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/tree.hpp"
#include "interchange/importers.hpp"
#include "interchange/lenient.hpp"
#include "model/request.hpp"

namespace kestov::importers {
namespace {

using lenient::member;
using lenient::text;
using tree::Node;

// A member's text with Insomnia's variable references rewritten.
std::string plain(const Node* node) { return plain_variables(text(node)); }

bool disabled(const Node& node) { return lenient::is_true(member(&node, "disabled")); }

// A slash separates folders in the collection's paths, so a group named `A/B` becomes `A-B`;
// otherwise it would turn into two nested folders.
std::string folder_name(const Node* name) {
  std::string out = text(name);
  std::replace(out.begin(), out.end(), '/', '-');
  return out;
}

// Appends the enabled, named parameters to the URL as written, without percent-encoding. With
// `y=2`, a URL ending in `/a` becomes `/a?y=2`, and one ending in `/a?x=1` becomes `/a?x=1&y=2`.
// The URL stays untouched when no parameter remains.
void add_query(model::Request& request, const Node* parameters) {
  std::string joined;
  for (const Node& parameter : lenient::items(parameters)) {
    if (disabled(parameter) || text(member(&parameter, "name")).empty()) continue;
    if (!joined.empty()) joined += '&';
    joined += plain(member(&parameter, "name")) + "=" + plain(member(&parameter, "value"));
  }
  if (joined.empty()) return;
  request.url += request.url.find('?') == std::string::npos ? '?' : '&';
  request.url += joined;
}

// Picks the body form by MIME type. Must run after the headers are filled in, because
// `content_type` adds nothing when the request already has such a header.
void set_body(model::Request& request, const Node* body) {
  const std::string mime = text(member(body, "mimeType"));
  const Node* params = member(body, "params");
  if (mime == "application/x-www-form-urlencoded") {
    std::string joined;
    bool first = true;
    for (const Node& param : lenient::items(params)) {
      if (disabled(param)) continue;
      if (!first) joined += '&';
      first = false;
      joined += plain(member(&param, "name")) + "=" + plain(member(&param, "value"));
    }
    request.body = std::move(joined);
    content_type(request, mime);
  } else if (mime == "multipart/form-data") {
    // Disabled parts are kept with their flag off, unlike the URL-encoded form, which has no place
    // for them. No Content-Type is added here: a bare `multipart/form-data` would lack the
    // boundary that type needs.
    for (const Node& param : lenient::items(params)) {
      const bool file = text(member(&param, "type")) == "file";
      request.form.push_back({plain(member(&param, "name")),
                              plain(member(&param, file ? "fileName" : "value")), file,
                              !disabled(param)});
    }
  } else if (mime == "application/graphql") {
    auto parsed = json::parse(text(member(body, "text")));
    // `document` points into `parsed`, so it is valid only inside this branch. It is null when the
    // text is not JSON, and `request.graphql` is set even then.
    const Node* document = parsed ? &*parsed : nullptr;
    const Node* variables = member(document, "variables");
    request.graphql = model::GraphQl{plain(member(document, "query")),
                                     lenient::is_present(variables) ? lenient::compact(*variables)
                                                                    : std::string()};
  } else if (const std::string raw = text(member(body, "text")); !raw.empty()) {
    request.body = plain_variables(raw);
    content_type(request, mime);
  }
}

// Expects `request.name` to be set already, since the warning for an unsupported type starts with
// it. Absent, `none` and disabled auth leave the request as it is, without a warning.
void set_auth(model::Request& request, const Node* auth, std::vector<std::string>& warnings) {
  const std::string type = text(member(auth, "type"));
  if (type.empty() || type == "none" || lenient::is_true(member(auth, "disabled"))) return;
  if (type == "basic") {
    request.auth = model::auth::Basic{plain(member(auth, "username")),
                                      plain(member(auth, "password"))};
  } else if (type == "bearer") {
    request.auth = model::auth::Bearer{plain(member(auth, "token"))};
  } else if (type == "apikey") {
    // The last field is true only for `queryParams`; any other or missing `addTo` gives false.
    request.auth = model::auth::ApiKey{plain(member(auth, "key")), plain(member(auth, "value")),
                                       text(member(auth, "addTo")) == "queryParams"};
  } else {
    warnings.push_back(fmt::format("{}: `{}` auth was not imported", request.name, type));
  }
}

}  // namespace

// Copies the input while trimming each reference and removing a leading `_.`: `{{ _.host }}/x`
// becomes `{{host}}/x`. Each round cuts at least the four brace characters off the front of
// `input`, so the loop ends. An opening `{{` without a closing pair ends it too, and the rest is
// copied unchanged.
std::string plain_variables(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (;;) {
    const std::size_t open = input.find("{{");
    if (open == std::string_view::npos) break;
    const std::size_t close = input.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out += input.substr(0, open);
    std::string_view inner = text::trim(input.substr(open + 2, close - open - 2));
    if (inner.starts_with("_.")) inner.remove_prefix(2);
    out += "{{";
    out += inner;
    out += "}}";
    input.remove_prefix(close + 2);
  }
  out += input;
  return out;
}

model::Request insomnia_request(const Node& item, std::vector<std::string>& warnings) {
  auto request = model::Request::make(text(member(&item, "method")), plain(member(&item, "url")));
  request.name = text(member(&item, "name"));
  for (const Node& header : lenient::items(member(&item, "headers"))) {
    if (text(member(&header, "name")).empty()) continue;
    // Qualified because the loop variable `header` hides the function of that name.
    request.headers.push_back(importers::header(plain(member(&header, "name")),
                                        plain(member(&header, "value")), !disabled(header)));
  }
  add_query(request, member(&item, "parameters"));
  set_body(request, member(&item, "body"));
  set_auth(request, member(&item, "authentication"), warnings);
  return request;
}

model::Collection insomnia4(const Node& document) {
  model::Collection collection;
  collection.name = "Insomnia";
  const auto resources = lenient::items(member(&document, "resources"));
  // The first request group of each id, so walking up a parent chain is a lookup per level
  // instead of a scan of every resource.
  std::unordered_map<std::string, const Node*> groups;
  bool named = false;
  // First pass: the first workspace names the collection, and groups are indexed wherever they
  // stand in the list, so a request may come before its own group.
  for (const Node& resource : resources) {
    const std::string type = text(member(&resource, "_type"));
    if (type == "workspace" && !named) {
      collection.name = text(member(&resource, "name"));
      named = true;
    }
    const Node* id = member(&resource, "_id");
    if (type == "request_group" && lenient::is_string(id)) groups.try_emplace(id->text, &resource);
  }
  for (const Node& resource : resources) {
    const std::string type = text(member(&resource, "_type"));
    if (type == "request") {
      std::vector<std::string> names;
      std::string parent = text(member(&resource, "parentId"));
      // Climbs from the request to the outermost group and stops at a parent that is no known
      // group, such as the workspace. The depth limit also ends the climb when groups name each
      // other as parents; past it, the outer levels are left off the path.
      while (names.size() < kMaxFolderDepth) {
        const auto group = groups.find(parent);
        if (group == groups.end()) break;
        names.push_back(folder_name(member(group->second, "name")));
        parent = text(member(group->second, "parentId"));
      }
      std::string folder;
      // The names were gathered innermost first, so `v1`, `API` is read backwards to give
      // `API/v1`.
      for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!folder.empty()) folder += '/';
        folder += *name;
      }
      collection.requests.emplace_back(std::move(folder),
                                       insomnia_request(resource, collection.warnings));
    } else if (type == "environment") {
      const Node* data = member(&resource, "data");
      if (!lenient::is_object(data)) continue;
      std::vector<std::pair<std::string, std::string>> values;
      for (const tree::Entry& entry : data->entries) {
        // Only string values become variables; numbers, lists and nested objects are passed over.
        if (lenient::is_string(&entry.value)) values.emplace_back(entry.key.text, entry.value.text);
      }
      // Sorted by key within this environment only; the environments themselves follow in resource
      // order. The stable sort keeps entries with equal keys in their stored order.
      std::stable_sort(values.begin(), values.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& value : values) collection.variables.push_back(std::move(value));
    } else if (type == "grpc_request" || type == "websocket_request") {
      collection.warnings.push_back(fmt::format("{}: this request type was not imported",
                                                text(member(&resource, "name"))));
    }
  }
  return collection;
}

}  // namespace kestov::importers

namespace kestov::insomnia5 {

// The caller starts with an empty folder and depth 0. An item with a `children` array counts as a
// folder even if it also has a URL; an item that is neither folder nor request is passed over.
void walk(std::span<const tree::Node> items, const std::string& folder, std::size_t depth,
          model::Collection& collection) {
  using lenient::member;
  for (const tree::Node& item : items) {
    if (lenient::is_array(member(&item, "children"))) {
      std::string name = lenient::text(member(&item, "name"));
      std::replace(name.begin(), name.end(), '/', '-');
      const std::string path = folder.empty() ? name : folder + "/" + name;
      // Entering at depth d gives a path of d + 1 names, so paths hold at most kMaxFolderDepth
      // names and the recursion is bounded. Whatever lies deeper is not imported.
      if (depth < importers::kMaxFolderDepth) {
        walk(member(&item, "children")->items, path, depth + 1, collection);
      }
      continue;
    }
    if (lenient::is_string(member(&item, "url")) && lenient::is_string(member(&item, "method"))) {
      collection.requests.emplace_back(folder,
                                       importers::insomnia_request(item, collection.warnings));
    }
  }
}

}  // namespace kestov::insomnia5
