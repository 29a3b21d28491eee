#include "workspace/leaks.hpp"

#include <algorithm>
#include <optional>
#include <vector>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "model/request.hpp"

namespace kestov::leaks {
namespace {

using Json = nlohmann::json;

// A name holding any of these (lower-cased) is sensitive.
constexpr std::string_view kSensitiveParts[] = {"token",   "secret",  "passw",    "apikey",
                                                "api_key", "api-key", "signature"};

// Replaces `value` by the placeholder unless it is blank or refers to a variable, whose
// secret then lives in an environment rather than in the request. A value that already is
// the placeholder counts as unchanged, so cleaning twice rewrites and reports nothing.
bool blank(std::string& value) {
  if (text::trim(value).empty() || value.find("{{") != std::string::npos) return false;
  if (value == kPlaceholder) return false;
  value = kPlaceholder;
  return true;
}

class Findings {
 public:
  bool blank(std::string& value, std::string finding) {
    if (!leaks::blank(value)) return false;
    list_.push_back(std::move(finding));
    return true;
  }
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
};

// Blanks the values of sensitive "name=value" pieces of `pairs` (split at "&"), names as
// written, not decoded; pieces without "=" stay as they are.
std::string redact_pairs(std::string_view pairs, Findings& findings, std::string_view label) {
  std::string out;
  out.reserve(pairs.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t end = pairs.find('&', start);
    const std::string_view piece =
        pairs.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      out.append(piece);
    } else {
      const std::string_view name = piece.substr(0, equals);
      std::string value(piece.substr(equals + 1));
      if (sensitive(name)) findings.blank(value, std::string(label) + std::string(name));
      out.append(name).append("=").append(value);
    }
    if (end == std::string_view::npos) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

// Nesting past the reader's cap counts as no JSON: such a text is left as it is, since writing
// it back pretty-printed would recurse as deep as it goes.
std::optional<Json> parse(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Redacts a JSON text in place, rewriting it pretty-printed only when something was blanked.
// Returns false when the text is not JSON.
bool redact_json_text(std::string& text, Findings& findings, std::string_view prefix) {
  auto value = parse(text);
  if (!value) return false;
  bool changed = false;
  redact_json(*value, [&](const std::string& label, std::string& member) {
    if (findings.blank(member, std::string(prefix) + label)) changed = true;
  });
  if (changed) text = value->dump(2);
  return true;
}

// Whether no name in `text` can be sensitive, so redacting it would change nothing: plain
// ASCII without escapes (a JSON key or form name then stands in the text as it is read) where
// no sensitive word appears at all. Most bodies are that, and need not be parsed.
bool names_no_secret(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char c) {
        return c == '\\' || static_cast<unsigned char>(c) >= 0x80;
      })) {
    return false;
  }
  const std::string lowered = text::ascii_lower(text);
  for (std::string_view word : {"cookie", "authorization"}) {
    if (lowered.find(word) != std::string::npos) return false;
  }
  for (std::string_view part : kSensitiveParts) {
    if (lowered.find(part) != std::string::npos) return false;
  }
  return true;
}

void redact_auth(model::Auth& auth, Findings& findings) {
  namespace a = model::auth;
  if (auto* bearer = std::get_if<a::Bearer>(&auth)) findings.blank(bearer->token, "bearer token");
  if (auto* basic = std::get_if<a::Basic>(&auth)) findings.blank(basic->password, "password");
  if (auto* key = std::get_if<a::ApiKey>(&auth)) findings.blank(key->value, "API key");
  if (auto* oauth = std::get_if<a::OAuth2>(&auth)) {
    findings.blank(oauth->client_secret, "client secret");
  }
  if (auto* code = std::get_if<a::OAuth2Code>(&auth)) {
    findings.blank(code->client_secret, "client secret");
  }
}

void redact_url(std::string& url, Findings& findings) {
  const std::size_t question = url.find('?');
  if (question == std::string::npos) return;
  std::string query = redact_pairs(std::string_view(url).substr(question + 1), findings,
                                   "query parameter ");
  url.resize(question + 1);
  url += query;
}

void redact_request_body(std::string& body, Findings& findings) {
  if (redact_json_text(body, findings, "")) return;
  const bool form_encoded = body.find('=') != std::string::npos &&
                            body.find('\n') == std::string::npos &&
                            body.find('<') == std::string::npos;
  if (form_encoded) body = redact_pairs(body, findings, "body field ");
}

}  // namespace

void blank_password(std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return;
  const auto start = scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return;
  const auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at || colon + 1 == at) return;
  url.replace(colon + 1, at - colon - 1, kPlaceholder);
}

std::string mask(std::string_view text, const std::vector<std::string>& values) {
  std::vector<std::string_view> order(values.begin(), values.end());
  std::stable_sort(order.begin(), order.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out(text);
  for (std::string_view value : order) {
    if (value.empty()) continue;
    for (auto at = out.find(value); at != std::string::npos;
         at = out.find(value, at + kPlaceholder.size())) {
      out.replace(at, value.size(), kPlaceholder);
    }
  }
  return out;
}

bool sensitive(std::string_view name) {
  const std::string lowered = text::lower(name);
  if (lowered == "cookie" || lowered == "authorization" || lowered == "proxy-authorization") {
    return true;
  }
  for (std::string_view part : kSensitiveParts) {
    if (lowered.find(part) != std::string::npos) return true;
  }
  return false;
}

void redact_json(Json& value, const Handler& handler) {
  // Depth first with a stack of our own, so a value of any depth walks in bounded native stack.
  // Each entry is a value and, for an object member, its key; members are pushed in reverse so
  // they come off the stack in order, as a recursive walk would visit them.
  struct Pending {
    Json* value;
    const std::string* key;
  };
  std::vector<Pending> pending{{&value, nullptr}};
  while (!pending.empty()) {
    const Pending current = pending.back();
    pending.pop_back();
    Json& node = *current.value;
    if (current.key != nullptr && node.is_string() && sensitive(*current.key)) {
      handler("body field " + *current.key, node.get_ref<std::string&>());
    } else if (node.is_array()) {
      for (auto element = node.rbegin(); element != node.rend(); ++element) {
        pending.push_back({&*element, nullptr});
      }
    } else if (node.is_object()) {
      auto& members = node.get_ref<Json::object_t&>();
      for (auto member = members.rbegin(); member != members.rend(); ++member) {
        pending.push_back({&member->second, &member->first});
      }
    }
  }
}

std::vector<std::string> redact(model::Request& request) {
  Findings findings;
  if (request.auth) redact_auth(*request.auth, findings);
  for (auto& part : request.form) {
    if (!part.file && sensitive(part.key)) findings.blank(part.value, "form field " + part.key);
  }
  for (auto& header : request.headers) {
    if (sensitive(header.key)) findings.blank(header.value, "header " + header.key);
  }
  redact_url(request.url, findings);
  if (request.body && !names_no_secret(*request.body)) redact_request_body(*request.body, findings);
  if (request.graphql && !names_no_secret(request.graphql->variables)) {
    redact_json_text(request.graphql->variables, findings, "");
  }
  if (request.example && !names_no_secret(request.example->body)) {
    redact_json_text(request.example->body, findings, "saved example, ");
  }
  return findings.take();
}

void redact_body(std::string& body) {
  Findings ignored;
  redact_json_text(body, ignored, "");
}

}  // namespace kestov::leaks
