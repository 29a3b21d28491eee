#pragma once
// One saved request and its parts: the record the whole system passes around.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/auth.hpp"

namespace kestov::model {

// A header, or a path variable (key without the colon).
struct Header {
  std::string key;
  std::string value;
  bool enabled = true;
  friend bool operator==(const Header&, const Header&) = default;
};

struct FormPart {
  std::string key;
  std::string value;     // the text, or the path of the file to upload when `file` is set
  bool file = false;
  bool enabled = true;
  friend bool operator==(const FormPart&, const FormPart&) = default;
};

struct Settings {
  std::optional<std::uint64_t> timeout_ms;  // 0: no limit; absent: the engine's default
  std::optional<bool> follow_redirects;
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct GraphQl {
  std::string query;
  std::string variables;  // a JSON object as text; empty means none
  friend bool operator==(const GraphQl&, const GraphQl&) = default;
};

struct Grpc {
  std::string method;  // "package.Service/Method"
  std::string proto;   // collection-relative .proto path; empty: reflection
  friend bool operator==(const Grpc&, const Grpc&) = default;
};

struct Mcp {
  std::string kind;  // "prompt", "resource", anything else calls a tool
  std::string tool;
  std::string arguments;
  friend bool operator==(const Mcp&, const Mcp&) = default;
};

struct Example {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;
  std::string body;
  friend bool operator==(const Example&, const Example&) = default;
};

// The fields stand in the order the file forms write them.
struct Request {
  std::string name;
  std::string method;  // "GRPC", "MCP" and "WS" (exact) mark those kinds; else an HTTP method
  std::string url;
  std::vector<Header> headers;
  std::optional<Auth> auth;
  std::optional<std::string> body;
  std::vector<FormPart> form;
  std::optional<std::string> body_file;
  std::vector<Header> path_vars;
  std::optional<Settings> settings;
  std::optional<GraphQl> graphql;
  std::optional<Grpc> grpc;
  std::optional<Mcp> mcp;
  std::optional<Example> example;
  std::optional<std::string> pre_request;
  std::optional<std::string> tests;
  std::optional<std::uint32_t> seq;

  // A request with the given method and URL (as given) and nothing else.
  static Request make(std::string method, std::string url);

  // The URL, trimmed, with each ":name" path segment filled from the first enabled path
  // variable of that name with a non-empty value. Double-brace references are left alone.
  std::string address() const;

  // Uploads (form parts or a body file) get longer time limits and never follow redirects.
  bool is_upload() const { return !form.empty() || body_file.has_value(); }

  friend bool operator==(const Request&, const Request&) = default;
};

// The sort key of a request in its folder: `seq`, or the largest value when it has none.
inline std::uint32_t order_key(const Request& request) {
  return request.seq.value_or(UINT32_MAX);
}

}  // namespace kestov::model
