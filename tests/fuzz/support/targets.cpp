#include "fuzz/support/targets.hpp"

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/yaml.hpp"
#include "base/shell_words.hpp"
#include "engine/cookies.hpp"
#include "interchange/curl.hpp"
#include "interchange/openapi.hpp"
#include "model/forms.hpp"
#include "model/request.hpp"
#include "runs/data.hpp"
#include "runs/script.hpp"
#include "workspace/environments.hpp"
#include "workspace/folders.hpp"
#include "workspace/leaks.hpp"

namespace kestov::fuzz {
namespace {

// A broken promise of a reader or writer: a finding like a crash.
void check(bool holds) {
  if (!holds) std::abort();
}

void yaml_reader(std::string_view input) {
  auto node = yaml::parse(input);
  if (!node) return;
  auto text = yaml::write(*node);
  if (!text) return;  // the writer refuses only invalid UTF-8, which the reader may pass on
  check(yaml::parse(*text).has_value());
}

void json_reader(std::string_view input) {
  auto node = json::parse(input);
  if (node) {
    // What the strict reader accepts, the writer writes and the reader reads back.
    check(json::parse(json::dump(json::to_value(*node))).has_value());
  }
  auto value = json::parse_value(input);
  if (value) check(json::parse_value(json::dump(*value)).has_value());
}

// Request files: YAML in, the record out as YAML and JSON, both read back equal.
void request_form(std::string_view input) {
  auto request = model::request_from_yaml(input);
  if (!request) return;
  auto yaml_text = model::to_yaml(*request);
  check(yaml_text.has_value());
  auto again = model::request_from_yaml(*yaml_text);
  check(again.has_value() && *again == *request);
  auto from_json = model::request_from_json(model::to_json(*request));
  check(from_json.has_value() && *from_json == *request);
  model::Request redacted = *request;
  (void)leaks::redact(redacted);
  (void)redacted.address();
}

void request_json(std::string_view input) {
  auto request = model::request_from_json(input);
  if (!request) return;
  auto again = model::request_from_json(model::to_json(*request));
  check(again.has_value() && *again == *request);
}

void folder_form(std::string_view input) {
  auto folder = folders::from_yaml(input);
  if (!folder) return;
  auto text = folders::to_yaml(*folder);
  check(text.has_value());
  check(folders::from_yaml(*text).has_value());
}

void environment_form(std::string_view input) {
  auto environment = environments::from_yaml(input);
  if (!environment) return;
  auto text = environments::to_yaml(*environment);
  check(text.has_value());
  check(environments::from_yaml(*text).has_value());
}

void url_parser(std::string_view input) {
  auto parsed = url::parse(input);
  if (!parsed) return;
  // A serialized URL parses again to the same serialization.
  const std::string href = parsed->href();
  auto again = url::parse(href);
  check(again.has_value() && again->href() == href);
}

void data_csv(std::string_view input) { (void)data::parse(input, false); }
void data_json(std::string_view input) { (void)data::parse(input, true); }

// The first line is the URL the response came from, every further line a Set-Cookie value.
void cookie_header(std::string_view input) {
  const auto newline = input.find('\n');
  const std::string address(newline == std::string_view::npos
                                ? std::string_view("https://a.example.com/p/q")
                                : input.substr(0, newline));
  std::vector<std::string> values;
  std::string_view rest =
      newline == std::string_view::npos ? input : input.substr(newline + 1);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    values.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  cookies::Jar jar;
  jar.set_cookies(values, address);
  (void)jar.cookies(address);
  // What the jar writes it reads back.
  cookies::Jar copy;
  check(copy.load(jar.to_json()).has_value());
  (void)copy.load(input);
}

void script_output(std::string_view input) { (void)script::read_output(input); }

void redaction(std::string_view input) {
  std::string body(input);
  leaks::redact_body(body);
}

// An OpenAPI or Swagger description: the import and the check (which never fails) of any text.
void openapi_description(std::string_view input) {
  auto imported = openapi::import(input);
  const openapi::Check checked = openapi::check(input);
  // A text that does not import is a problem of the check, never a silent pass.
  if (!imported) check(!checked.problems.empty());
}

bool same_method(std::string_view a, std::string_view b) {
  return text::equals_ignore_ascii_case(a, b);
}

// A pasted curl command; what it reads as, written back as a command, reads as the same send.
void curl_command(std::string_view input) {
  (void)curl::words(input);
  auto parsed = curl::parse(input);
  if (!parsed) return;
  const model::Request& request = parsed->request;
  auto again = curl::parse(curl::export_command(request));
  check(again.has_value());
  check(same_method(again->request.method, request.method));
  check(again->request.url == request.url);
  check(again->request.body == request.body);
  check(again->request.form == request.form);
}

constexpr Target kTargets[] = {
    {"yaml", yaml_reader},
    {"json", json_reader},
    {"request", request_form},
    {"request_json", request_json},
    {"folder", folder_form},
    {"environment", environment_form},
    {"url", url_parser},
    {"data_csv", data_csv},
    {"data_json", data_json},
    {"cookies", cookie_header},
    {"script_output", script_output},
    {"redaction", redaction},
    {"openapi", openapi_description},
    {"curl", curl_command},
};

}  // namespace

std::span<const Target> targets() { return kTargets; }

const Target* find(std::string_view name) {
  for (const Target& target : kTargets) {
    if (target.name == name) return &target;
  }
  return nullptr;
}

}  // namespace kestov::fuzz
