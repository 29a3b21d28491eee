// The JSON side of a script run: the input written with its fixed key order, the output read
// back strictly. This is the one place where records meet their JSON forms for scripts.
#include "runs/script.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/tree.hpp"
#include "model/forms.hpp"

namespace kestov::script {
namespace {

using Json = nlohmann::ordered_json;
using tree::Node;

Json values_json(const Values& values) {
  Json object = Json::object();
  for (const auto& [name, value] : values) object[name] = value;
  return object;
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
  Json info = Json::object();
  info["requestName"] = input.info.request_name;
  info["iteration"] = input.info.iteration;
  info["iterationCount"] = input.info.iteration_count;
  info["eventName"] = input.info.event_name;
  try {
    Json json = Json::object();
    json["request"] = model::to_json_value(input.request);
    json["response"] =
        input.response ? http::to_json_value(*input.response, !body_apart) : Json(nullptr);
    json["environment"] = values_json(input.environment);
    json["globals"] = values_json(input.globals);
    // Converting the sorted document visits its members in byte order at every depth.
    json["data"] = input.data.is_object() ? Json(input.data) : Json::object();
    json["variables"] = values_json(input.variables);
    json["env_name"] = input.env_name ? Json(*input.env_name) : Json(nullptr);
    json["info"] = std::move(info);
    json["cookies"] = values_json(input.cookies);
    return json.dump();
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
