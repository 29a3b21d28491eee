// The JSON side of a script run: the input written with its fixed key order, the output read
// back strictly. This is the one place where records meet their JSON forms for scripts.
#include "runs/script.hpp"

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/json_string.hpp"
#include "base/text.hpp"
#include "base/tree.hpp"
#include "model/forms.hpp"

namespace kestov::script {
namespace {

using Json = nlohmann::ordered_json;
using tree::Node;

// `text` as a JSON string, as nlohmann's compact writer puts it; like that writer it throws
// its own type error for text that is not UTF-8, so a refusal keeps its words.
void put_text(std::string& out, std::string_view text) {
  if (!text::is_valid_utf8(text)) (void)Json(std::string(text)).dump();
  json::write_string(out, text);
}

void put_values(std::string& out, const Values& values) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : values) {
    if (!std::exchange(first, false)) out += ',';
    put_text(out, name);
    out += ':';
    put_text(out, value);
  }
  out += '}';
}

// A record's tree as JSON text, as json::to_ordered would convert it and nlohmann write it.
// Record trees hold texts, booleans and integers under their fields' names, which a record
// never repeats; anything else takes that road itself.
void put_tree(std::string& out, const Node& node) {
  if (node.is_mapping()) {
    out += '{';
    for (std::size_t i = 0; i < node.entries.size(); ++i) {
      if (i > 0) out += ',';
      put_text(out, node.entries[i].key.text);
      out += ':';
      put_tree(out, node.entries[i].value);
    }
    out += '}';
    return;
  }
  if (node.is_sequence()) {
    out += '[';
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      if (i > 0) out += ',';
      put_tree(out, node.items[i]);
    }
    out += ']';
    return;
  }
  switch (node.type) {
    case tree::Type::String: put_text(out, node.text); return;
    case tree::Type::Null: out += "null"; return;
    case tree::Type::Bool: out += node.text == "true" ? "true" : "false"; return;
    case tree::Type::Integer:
      if (auto value = tree::integer_value(node); value && !value->negative) {
        fmt::format_to(std::back_inserter(out), "{}", value->magnitude);
        return;
      }
      break;
    case tree::Type::Float: break;
  }
  out += json::to_ordered(node).dump();
}

void put_response(std::string& out, const http::Response& response, bool with_body) {
  fmt::format_to(std::back_inserter(out), "{{\"status\":{},\"status_text\":", response.status);
  put_text(out, response.status_text);
  out += ",\"headers\":[";
  for (std::size_t i = 0; i < response.headers.size(); ++i) {
    out += i > 0 ? ",[" : "[";
    put_text(out, response.headers[i].first);
    out += ',';
    put_text(out, response.headers[i].second);
    out += ']';
  }
  out += "],\"body\":";
  put_text(out, with_body ? std::string_view(response.body) : std::string_view());
  fmt::format_to(std::back_inserter(out), ",\"time_ms\":{},\"size_bytes\":{}}}",
                 response.time_ms, response.size_bytes);
}

// A name-to-value mapping whose values `item` reads; a name given twice is refused, since one
// of the two values would be dropped unseen.
template <class T, class F>
Result<std::map<std::string, T>> mapping_of(const Node& node, std::string_view expected, F item) {
  if (auto mapping = decode::expect_mapping(node, expected); !mapping) {
    return kestov::fail(std::move(mapping).error());
  }
  std::map<std::string, T> out;
  for (const tree::Entry& entry : node.entries) {
    auto value = item(entry.value);
    if (!value) return kestov::fail(std::move(value).error());
    if (!out.emplace(entry.key.text, std::move(*value)).second) {
      return kestov::fail(decode::duplicate_field(entry.key.text, entry.key));
    }
  }
  return out;
}

Result<std::optional<std::string>> change_value(const Node& node) {
  if (node.is_null()) return std::optional<std::string>();
  auto text = decode::text(node);
  if (!text) return kestov::fail(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

Result<Changes> read_changes(const Node& node) {
  Changes changes;
  decode::Fields fields("struct Changes");
  const auto side = [](ChangeMap& out) {
    return [&out](const Node& value) -> Result<void> {
      auto map = mapping_of<std::optional<std::string>>(value, "a map", change_value);
      if (!map) return kestov::fail(std::move(map).error());
      out = std::move(*map);
      return {};
    };
  };
  fields.field("environment", side(changes.environment)).field("globals", side(changes.globals));
  if (auto read = fields.read(node); !read) return kestov::fail(std::move(read).error());
  return changes;
}

Result<TestResult> test_from_tree(const Node& node) {
  TestResult test;
  decode::Fields fields("struct TestResult");
  fields.text("name", test.name, decode::kRequired)
      .boolean("passed", test.passed, decode::kRequired)
      .optional_text("error", test.error);
  if (auto read = fields.read(node); !read) return kestov::fail(std::move(read).error());
  return test;
}

Result<Output> output_from_tree(const Node& node, const model::Request* given) {
  Output output;
  decode::Fields fields("struct Output");
  fields
      .field("request",
             [&output, given](const Node& value) -> Result<void> {
               if (given != nullptr && value.is_null()) {
                 output.request = *given;
                 return {};
               }
               auto request = model::request_from_tree(value);
               if (!request) return kestov::fail(std::move(request).error());
               output.request = std::move(*request);
               return {};
             },
             decode::kRequired)
      .field("variables",
             [&output](const Node& value) -> Result<void> {
               auto map = mapping_of<std::string>(value, "a map", decode::text);
               if (!map) return kestov::fail(std::move(map).error());
               output.variables = std::move(*map);
               return {};
             },
             decode::kRequired)
      .field("changes",
             [&output](const Node& value) -> Result<void> {
               auto changes = read_changes(value);
               if (!changes) return kestov::fail(std::move(changes).error());
               output.changes = std::move(*changes);
               return {};
             },
             decode::kRequired)
      .list("tests", output.tests, test_from_tree, decode::kRequired)
      .list("logs", output.logs, decode::text, decode::kRequired);
  if (auto read = fields.read(node); !read) return kestov::fail(std::move(read).error());
  return output;
}

// The value of a hexadecimal digit, or 16 for any other character.
unsigned hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

// The UTF-16 unit of a "\uXXXX" escape starting at `at`, or nothing.
std::optional<unsigned> escape_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const unsigned digit = hex_digit(text[i]);
    if (digit == 16) return std::nullopt;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Script texts are UTF-16 and may hold a lone surrogate (a console line cut through a pair,
// a "\uD800" in a test name); the engine writes one as an escape that no UTF-8 reader takes.
// Each becomes U+FFFD, so one odd character never costs the script its whole output.
std::string well_formed(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      continue;
    }
    if (c == '"') in_string = false;
    if (c != '\\') {
      out += c;
      continue;
    }
    const auto unit = escape_at(json, i);
    if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
      out.append(json.substr(i, 2));  // any other escape, kept as it is
      ++i;
      continue;
    }
    const auto low = *unit <= 0xDBFF ? escape_at(json, i + 6) : std::nullopt;
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      out.append(json.substr(i, 12));
      i += 11;
      continue;
    }
    out += "\\ufffd";
    i += 5;
  }
  return out;
}

}  // namespace

Result<Changes> changes_from_tree(const tree::Node& node) { return read_changes(node); }

Error fail(std::string_view message) { return Error::message(std::string(message)); }

void Changes::merge(const Changes& newer) {
  for (const auto& [name, value] : newer.environment) environment.insert_or_assign(name, value);
  for (const auto& [name, value] : newer.globals) globals.insert_or_assign(name, value);
}

Result<std::string> write_input(const Input& input, bool body_apart) {
  // Written piece by piece in the fixed order: building the whole document as nlohmann values
  // first and writing those out was most of a short script's own work on the calling thread.
  try {
    const Node request = model::to_tree(input.request);
    std::string out;
    out.reserve(512 + (input.response && !body_apart ? input.response->body.size() * 2 : 0));
    out += "{\"request\":";
    put_tree(out, request);
    out += ",\"response\":";
    if (input.response) {
      put_response(out, *input.response, !body_apart);
    } else {
      out += "null";
    }
    out += ",\"environment\":";
    put_values(out, input.environment);
    out += ",\"globals\":";
    put_values(out, input.globals);
    // The sorted document lists its members in byte order at every depth.
    out += ",\"data\":";
    out += input.data.is_object() ? input.data.dump() : "{}";
    out += ",\"variables\":";
    put_values(out, input.variables);
    out += ",\"env_name\":";
    if (input.env_name) {
      put_text(out, *input.env_name);
    } else {
      out += "null";
    }
    out += ",\"info\":{\"requestName\":";
    put_text(out, input.info.request_name);
    fmt::format_to(std::back_inserter(out), ",\"iteration\":{},\"iterationCount\":{},",
                   input.info.iteration, input.info.iteration_count);
    out += "\"eventName\":";
    put_text(out, input.info.event_name);
    out += "},\"cookies\":";
    put_values(out, input.cookies);
    out += '}';
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(fail(e.what()));
  }
}

Result<Output> read_output(std::string_view text, const model::Request* given) {
  auto root = json::parse(well_formed(text));
  if (!root) return std::unexpected(fail(root.error().payload()));
  auto output = output_from_tree(*root, given);
  if (!output) return std::unexpected(fail(output.error().payload()));
  return output;
}

}  // namespace kestov::script
