/*
 * Turns recorded browser traffic into saved requests in one pass over the entries. For each entry
 * it builds the request from method and URL, filters the headers, then attaches the body, because
 * the content type step looks at the headers already present. One `changed` flag is shared by the
 * whole loop, so however many values are removed or replaced, the collection carries a single
 * warning.
 */
#include "interchange/har.hpp"

#include <array>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "base/tree.hpp"
#include "interchange/importers.hpp"
#include "interchange/lenient.hpp"
#include "model/request.hpp"
#include "workspace/leaks.hpp"

namespace kestov::importers {
namespace {

using lenient::member;

// Headers the sender makes itself, or that would replay a browser session.
constexpr std::array<std::string_view, 5> kDropped = {"host", "cookie", "connection",
                                                      "content-length", "accept-encoding"};

// "GET 42" for .../users/42/?x=1: the last path segment, or the host for a bare origin.
std::string name_of(std::string_view method, std::string_view url) {
  // Without a query or fragment, find_first_of gives npos and substr keeps the whole URL. Cutting
  // first keeps a slash inside a query from being taken for a path separator.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(method) + " " + std::string(last);
}

}  // namespace

model::Collection har(const tree::Node& document) {
  model::Collection collection;
  collection.name = "HAR";
  bool changed = false;
  for (const tree::Node& entry : lenient::items(member(member(&document, "log"), "entries"))) {
    const tree::Node* request_node = member(&entry, "request");
    auto request = model::Request::make(lenient::text(member(request_node, "method")),
                                        lenient::text(member(request_node, "url")));
    request.name = name_of(request.method, request.url);
    for (const tree::Node& header : lenient::items(member(request_node, "headers"))) {
      const std::string name = lenient::text(member(&header, "name"));
      const std::string lower = text::ascii_lower(name);
      // HTTP/2 pseudo-headers such as `:authority` describe the request line and are not ordinary
      // header fields.
      bool dropped = name.starts_with(':');
      for (std::string_view word : kDropped) dropped = dropped || lower == word;
      if (dropped) {
        // Of the dropped headers, only a cookie leads to the warning.
        changed = changed || lower == "cookie";
        continue;
      }
      std::string value = lenient::text(member(&header, "value"));
      if (leaks::sensitive(name)) {
        // The reference takes the lower-case header name: a sensitive `X-Key` becomes `{{x-key}}`.
        value = "{{" + lower + "}}";
        changed = true;
      }
      // Qualified because the loop variable `header` hides the function.
      request.headers.push_back(importers::header(name, value, true));
    }
    const tree::Node* post = member(request_node, "postData");
    const std::string body = lenient::text(member(post, "text"));
    // An empty body also skips the MIME type, so no Content-Type is added for it.
    if (!body.empty()) {
      request.body = body;
      content_type(request, lenient::text(member(post, "mimeType")));
    }
    collection.requests.emplace_back("", std::move(request));
  }
  if (changed) {
    collection.warnings.push_back(
        "cookies were left out and credentials replaced with {{variables}}; check URLs and "
        "bodies for others");
  }
  return collection;
}

}  // namespace kestov::importers
