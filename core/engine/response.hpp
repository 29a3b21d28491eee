#pragma once
// The response record every send produces, whatever the transport, and its JSON form.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace kestov::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Created once, complete, and never changed afterwards.
struct Response {
  std::uint16_t status = 0;
  std::string status_text;  // the standard reason phrase, "" for a code without one
  Headers headers;          // grouped by name in order of first appearance, one pair per value
  std::string body;         // UTF-8, invalid sequences replaced by U+FFFD
  std::uint64_t time_ms = 0;
  std::uint64_t size_bytes = 0;  // bytes received, before the UTF-8 repair
  friend bool operator==(const Response&, const Response&) = default;
};

// The standard reason phrase of `status`, or "" when it has none.
std::string_view reason_phrase(std::uint16_t status);

// The JSON object of the response: the six keys in field order, headers as [name, value]
// pairs. Scripts, the window and stored responses all read this one form.
// With `with_body` false the body is written as "" (a caller that hands the body over apart).
nlohmann::ordered_json to_json_value(const Response& response, bool with_body = true);
// That object as compact text.
std::string to_json(const Response& response);
// Reads that object; all six keys are required.
[[nodiscard]] Result<Response> response_from_json(std::string_view json);

// Pairs regrouped so that every name keeps all its values together at its first appearance.
Headers grouped(Headers pairs);

}  // namespace kestov::http
