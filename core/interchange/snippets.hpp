#pragma once
// A saved HTTP request as a short program or text that sends it: curl, http, python
// (requests), javascript (fetch), php (curl extension) and go (net/http). Every value a
// program holds is written as a string literal of its language, so quotes, "$", backslashes
// and line breaks in it stay data. Variables are not filled in.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace kestov::model { struct Request; }

namespace kestov::snippets {

struct FormField {
  std::string key;
  std::string value;  // the text, or the file's path
  bool file = false;
};

struct NoBody {};
struct TextBody { std::string text; };
struct FormBody { std::vector<FormField> parts; };
struct FileBody { std::string path; };
using Body = std::variant<NoBody, TextBody, FormBody, FileBody>;

// What every template needs of a request.
struct Plain {
  Body body;
  std::string method;  // upper-cased
  std::string url;     // the address, with an API key added when it goes in the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::pair<std::string, std::string>> basic;
};

Plain plain(const model::Request& request);

// A JSON string literal (python, javascript and go read it as their own).
std::string q(std::string_view text);
// A PHP single-quoted literal: backslashes doubled, single quotes escaped.
std::string php(std::string_view text);

std::string http(const Plain& plain);
std::string python(const Plain& plain);
std::string javascript(const Plain& plain);
std::string php_code(const Plain& plain);
std::string go(const Plain& plain);

// "code is only written for HTTP requests, not <method>" for WS, MCP and GRPC requests;
// "unknown language <name>" for a name other than the six above (compared exactly).
[[nodiscard]] Result<std::string> generate(const model::Request& request, std::string_view language);

}  // namespace kestov::snippets
