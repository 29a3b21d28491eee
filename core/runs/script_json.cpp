// The JSON side of a script run: the input written with its fixed key order and the output
// read strictly. The request and response stay in their JSON forms here, so the conversion to
// and from the records is confined to the callers of `script::run`.
#include "runs/script.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kestov::script {
namespace {

using Json = nlohmann::ordered_json;

// Builds the document like nlohmann's own DOM reader, but refuses a key given twice at any
// depth: in a script's output a repeated member would silently hide one of two values.
class StrictReader : public nlohmann::json_sax<Json> {
 public:
  Json result;
  std::string problem;

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t&) override { return put(value); }
  bool string(string_t& value) override { return put(std::move(value)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    Json& object = *stack_.back();
    if (object.contains(name)) {
      problem = fmt::format("the member `{}` is given twice", name);
      return false;
    }
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    problem = e.what();
    return false;
  }

 private:
  bool put(Json value) {
    if (stack_.empty()) {
      result = std::move(value);
      return true;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
    } else {
      parent[key_] = std::move(value);
    }
    return true;
  }
  bool open(Json empty) {
    if (stack_.empty()) {
      result = std::move(empty);
      stack_.push_back(&result);
      return true;
    }
    Json& parent = *stack_.back();
    Json* child = nullptr;
    if (parent.is_array()) {
      parent.push_back(std::move(empty));
      child = &parent.back();
    } else {
      parent[key_] = std::move(empty);
      child = &parent[key_];
    }
    stack_.push_back(child);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Json*> stack_;
  std::string key_;
};

Result<Json> read_strict(std::string_view text) {
  StrictReader reader;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(fail(e.what()));
  }
  if (!ok) return std::unexpected(fail(reader.problem.empty() ? "malformed JSON" : reader.problem));
  return std::move(reader.result);
}

Result<std::string> text_at(const Json& value, std::string_view where) {
  if (!value.is_string()) return std::unexpected(fail(fmt::format("{} should be a string", where)));
  return value.get<std::string>();
}

Result<Values> values_at(const Json& value, std::string_view where) {
  if (!value.is_object()) return std::unexpected(fail(fmt::format("{} should be an object", where)));
  Values values;
  for (const auto& [name, item] : value.items()) {
    auto text = text_at(item, fmt::format("{}.{}", where, name));
    if (!text) return std::unexpected(std::move(text).error());
    values.emplace(name, std::move(*text));
  }
  return values;
}

Result<ChangeMap> changes_at(const Json& parent, std::string_view side) {
  ChangeMap changes;
  auto found = parent.find(side);
  if (found == parent.end()) return changes;  // a side left out changed nothing
  if (!found->is_object()) {
    return std::unexpected(fail(fmt::format("changes.{} should be an object", side)));
  }
  for (const auto& [name, item] : found->items()) {
    if (item.is_null()) {
      changes.emplace(name, std::nullopt);
      continue;
    }
    auto text = text_at(item, fmt::format("changes.{}.{}", side, name));
    if (!text) return std::unexpected(std::move(text).error());
    changes.emplace(name, std::move(*text));
  }
  return changes;
}

Result<TestResult> test_at(const Json& value, std::size_t index) {
  const auto where = fmt::format("tests[{}]", index);
  if (!value.is_object()) return std::unexpected(fail(where + " should be an object"));
  auto name = value.find("name");
  auto passed = value.find("passed");
  if (name == value.end()) return std::unexpected(fail(where + " has no `name`"));
  if (passed == value.end()) return std::unexpected(fail(where + " has no `passed`"));
  TestResult test;
  auto text = text_at(*name, where + ".name");
  if (!text) return std::unexpected(std::move(text).error());
  test.name = std::move(*text);
  if (!passed->is_boolean()) return std::unexpected(fail(where + ".passed should be a boolean"));
  test.passed = passed->get<bool>();
  auto error = value.find("error");
  if (error != value.end() && !error->is_null()) {
    auto message = text_at(*error, where + ".error");
    if (!message) return std::unexpected(std::move(message).error());
    test.error = std::move(*message);
  }
  return test;
}

Json values_json(const Values& values) {
  Json object = Json::object();
  for (const auto& [name, value] : values) object[name] = value;
  return object;
}

}  // namespace

Error fail(std::string_view message) { return Error::message(std::string(message)); }

void Changes::merge(const Changes& newer) {
  for (const auto& [name, value] : newer.environment) environment.insert_or_assign(name, value);
  for (const auto& [name, value] : newer.globals) globals.insert_or_assign(name, value);
}

Result<std::string> write_input(const Input& input) {
  Json info = Json::object();
  info["requestName"] = input.info.request_name;
  info["iteration"] = input.info.iteration;
  info["iterationCount"] = input.info.iteration_count;
  info["eventName"] = input.info.event_name;
  try {
    Json json = Json::object();
    json["request"] = input.request;
    json["response"] = input.response;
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

Result<Output> read_output(std::string_view text) {
  auto json = read_strict(text);
  if (!json) return std::unexpected(std::move(json).error());
  if (!json->is_object()) return std::unexpected(fail("the script output should be an object"));
  for (const char* key : {"request", "variables", "changes", "tests", "logs"}) {
    if (!json->contains(key)) {
      return std::unexpected(fail(fmt::format("the script output has no `{}`", key)));
    }
  }
  Output output;
  output.request = (*json)["request"];
  if (!output.request.is_object()) return std::unexpected(fail("request should be an object"));
  auto variables = values_at((*json)["variables"], "variables");
  if (!variables) return std::unexpected(std::move(variables).error());
  output.variables = std::move(*variables);

  const Json& changes = (*json)["changes"];
  if (!changes.is_object()) return std::unexpected(fail("changes should be an object"));
  auto environment = changes_at(changes, "environment");
  if (!environment) return std::unexpected(std::move(environment).error());
  auto globals = changes_at(changes, "globals");
  if (!globals) return std::unexpected(std::move(globals).error());
  output.changes = {std::move(*environment), std::move(*globals)};

  const Json& tests = (*json)["tests"];
  if (!tests.is_array()) return std::unexpected(fail("tests should be a list"));
  for (std::size_t i = 0; i < tests.size(); ++i) {
    auto test = test_at(tests[i], i);
    if (!test) return std::unexpected(std::move(test).error());
    output.tests.push_back(std::move(*test));
  }
  const Json& logs = (*json)["logs"];
  if (!logs.is_array()) return std::unexpected(fail("logs should be a list"));
  for (std::size_t i = 0; i < logs.size(); ++i) {
    auto line = text_at(logs[i], fmt::format("logs[{}]", i));
    if (!line) return std::unexpected(std::move(line).error());
    output.logs.push_back(std::move(*line));
  }
  return output;
}

}  // namespace kestov::script
