/*
 * Converts a response record to its JSON object and back, finds reason phrases in a fixed table
 * and regroups header pairs by name. The writer and the reader agree on the same six keys and
 * their types, so a change to one side needs the same change on the other. The reader checks each
 * field before it copies the value, which turns malformed input into an error result instead of a
 * thrown exception. The functions share nothing but the constant table and can be called in any
 * order.
 */
#include "engine/response.hpp"

#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kestov::http {
namespace {

struct Phrase {
  std::uint16_t status;
  std::string_view text;
};

// The registered codes and their reason phrases.
constexpr Phrase kPhrases[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
    {103, "Early Hints"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
    {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
    {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
    {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
    {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
    {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
    {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
    {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
    {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
    {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
    {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
    {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
    {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
};

Error bad(std::string_view what) { return Error::parse(std::string(what)); }

}  // namespace

// The returned view points at a string literal in the table, so it stays valid for the whole run.
std::string_view reason_phrase(std::uint16_t status) {
  for (const auto& p : kPhrases) {
    if (p.status == status) return p.text;
  }
  // Codes in the table's gaps end here too, 306 for example.
  return {};
}

nlohmann::ordered_json to_json_value(const Response& response, bool with_body) {
  // An ordered object keeps its keys in the order of insertion, so the assignments below fix the
  // order of the output.
  nlohmann::ordered_json out;
  out["status"] = response.status;
  out["status_text"] = response.status_text;
  // Made an array up front: with no headers it is written as [], where a null would be refused by
  // `response_from_json`.
  auto headers = nlohmann::ordered_json::array();
  for (const auto& [name, value] : response.headers) headers.push_back({name, value});
  out["headers"] = std::move(headers);
  out["body"] = with_body ? response.body : std::string();
  out["time_ms"] = response.time_ms;
  // Still the recorded size when the body is left out, so a reader must not expect it to match the
  // length of "body".
  out["size_bytes"] = response.size_bytes;
  return out;
}

std::string to_json(const Response& response) {
  // Header values may hold bytes that are not UTF-8; the replace handler writes U+FFFD for them,
  // where the default one would throw.
  return to_json_value(response).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Response> response_from_json(std::string_view json) {
  // With exceptions turned off, a syntax error comes back as a discarded value.
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(bad("a response is a JSON object"));
  // Must come before the lookups below: `[]` on a const object has no defined result for an absent
  // key. Keys beyond these six are ignored.
  for (const char* key : {"status", "status_text", "headers", "body", "time_ms", "size_bytes"}) {
    if (!doc.contains(key)) return fail(bad(fmt::format("missing field `{}`", key)));
  }
  const auto& status = doc["status"];
  // The parser stores only non-negative integers as unsigned, so -1 and 200.0 are both refused.
  // The upper bound keeps the cast below from wrapping: 65536 would become 0.
  if (!status.is_number_unsigned() || status.get<std::uint64_t>() > 65535) {
    return fail(bad("`status` must be a number from 0 to 65535"));
  }
  if (!doc["status_text"].is_string() || !doc["body"].is_string()) {
    return fail(bad("`status_text` and `body` must be texts"));
  }
  if (!doc["time_ms"].is_number_unsigned() || !doc["size_bytes"].is_number_unsigned()) {
    return fail(bad("`time_ms` and `size_bytes` must be whole numbers"));
  }
  Response response;
  response.status = static_cast<std::uint16_t>(status.get<std::uint64_t>());
  response.status_text = doc["status_text"].get<std::string>();
  response.body = doc["body"].get<std::string>();
  response.time_ms = doc["time_ms"].get<std::uint64_t>();
  response.size_bytes = doc["size_bytes"].get<std::uint64_t>();
  if (!doc["headers"].is_array()) return fail(bad("`headers` must be a list of pairs"));
  for (const auto& pair : doc["headers"]) {
    // The size is tested before the elements are touched, since indexing past the end of a const
    // array is undefined.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return fail(bad("`headers` must be a list of pairs"));
    }
    response.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return response;
}

// Works as a stable counting sort. For the names A, B, A, `group_of` becomes 0, 1, 0 and the sizes
// 2, 1; the groups then begin at 0 and 2, and the result is A, A, B. Names are compared exactly,
// so "Accept" and "accept" form two groups.
Headers grouped(Headers pairs) {
  // Each name's group, numbered in order of first appearance, then every pair put straight
  // into its group's place: a head of many distinct names costs no more than its length.
  std::unordered_map<std::string_view, std::size_t> groups;
  groups.reserve(pairs.size());
  std::vector<std::size_t> group_of(pairs.size());
  std::vector<std::size_t> starts;  // first the size of each group, then where it begins
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // `starts.size()` is the number the next new group gets; for a name already seen, the stored
    // number is kept.
    const auto [at, fresh] = groups.try_emplace(pairs[i].first, starts.size());
    if (fresh) starts.push_back(0);
    group_of[i] = at->second;
    ++starts[at->second];
  }
  if (starts.size() == pairs.size()) return pairs;  // every name once: already in order
  std::size_t next = 0;
  // Swaps each size for the sum of the sizes before it: 2, 1 becomes 0, 2.
  for (std::size_t& start : starts) next += std::exchange(start, next);
  Headers out(pairs.size());
  // The views in `groups` point into `pairs`, which are moved from only after the last lookup.
  for (std::size_t i = 0; i < pairs.size(); ++i) out[starts[group_of[i]]++] = std::move(pairs[i]);
  return out;
}

}  // namespace kestov::http
