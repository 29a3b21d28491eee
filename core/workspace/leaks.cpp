#include "workspace/leaks.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "model/request.hpp"

namespace kestov::leaks {
namespace {

using Json = nlohmann::json;

// UTF-8's byte order mark, which may lead a JSON text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A name holding any of these (lower-cased) is sensitive.
constexpr std::string_view kSensitiveParts[] = {"token",   "secret",  "passw",    "apikey",
                                                "api_key", "api-key", "signature"};

// Whether `value` is to be blanked: not blank, and no reference to a variable, whose secret
// then lives in an environment rather than in the request. A value that already is the
// placeholder counts as clean, so cleaning twice rewrites and reports nothing.
bool blankable(std::string_view value) {
  return !text::trim(value).empty() && value.find("{{") == std::string_view::npos &&
         value != kPlaceholder;
}

// What one cleaning blanked: the findings for the user and the values as they were.
class Findings {
 public:
  bool blank(std::string& value, std::string finding) {
    if (!blankable(value)) return false;
    add(std::move(finding), std::exchange(value, std::string(kPlaceholder)));
    return true;
  }
  void add(std::string finding, std::string value) {
    findings_.push_back(std::move(finding));
    values_.push_back(std::move(value));
  }
  // A form of a blanked value that names no finding of its own.
  void also(std::string value) { values_.push_back(std::move(value)); }
  void append(Findings&& other) {
    std::ranges::move(other.findings_, std::back_inserter(findings_));
    std::ranges::move(other.values_, std::back_inserter(values_));
  }
  std::size_t size() const { return findings_.size(); }
  std::vector<std::string> findings() && { return std::move(findings_); }
  std::vector<std::string> values() && { return std::move(values_); }

 private:
  std::vector<std::string> findings_;
  std::vector<std::string> values_;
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

// A string member under a sensitive key that is to be blanked, as a JSON text holds it.
struct Member {
  std::size_t begin = 0;  // the value's string token, quotes included
  std::size_t end = 0;
  std::string label;  // "body field " and the key, decoded
  std::string value;  // decoded
};

// The blankable members of a JSON text in text order, found by the grammar alone (RFC 8259)
// without building a value: so nesting of any depth, numbers past a double's range, lone
// surrogate escapes and repeated keys, which the value reader refuses or folds, still show
// every member as the text has it. Nothing when the text is not JSON.
class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) {}
  std::optional<std::vector<Member>> members();

 private:
  enum class Next { Value, Key, AfterValue };
  bool value(Next& next);
  bool after_value(Next& next);
  bool key();
  bool string(std::string* decoded);
  bool escape(std::string& decoded);
  bool hex4(char32_t& code);
  bool number();
  bool literal(std::string_view word);
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<char> open_;  // '{' and '[' still open, innermost last
  std::string key_;         // the key whose value comes next, decoded
  bool in_member_ = false;  // whether the value that comes next has `key_`
  std::vector<Member> found_;
};

std::optional<std::vector<Member>> Scan::members() {
  // One loop over the text with a stack of its own, so any depth reads in bounded native stack.
  // A byte order mark before the value is skipped, as the value reader and many servers skip it:
  // what they read as JSON is JSON here too.
  if (text_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
  Next next = Next::Value;
  while (true) {
    skip_space();
    bool ok = false;
    switch (next) {
      case Next::Value: ok = value(next); break;
      case Next::Key: ok = key(); next = Next::Value; break;
      case Next::AfterValue:
        if (open_.empty()) {
          if (pos_ != text_.size()) return std::nullopt;
          return std::move(found_);
        }
        ok = after_value(next);
        break;
    }
    if (!ok) return std::nullopt;
  }
}

bool Scan::value(Next& next) {
  if (pos_ >= text_.size()) return false;
  const bool member = std::exchange(in_member_, false);
  next = Next::AfterValue;
  switch (text_[pos_]) {
    case '{':
    case '[': {
      const char close = text_[pos_] == '{' ? '}' : ']';
      open_.push_back(text_[pos_++]);
      skip_space();
      if (at(close)) {
        ++pos_;
        open_.pop_back();
      } else {
        next = close == '}' ? Next::Key : Next::Value;
      }
      return true;
    }
    case '"': {
      if (!member || !sensitive(key_)) return string(nullptr);
      Member found{pos_, 0, "body field " + key_, {}};
      if (!string(&found.value)) return false;
      found.end = pos_;
      if (blankable(found.value)) found_.push_back(std::move(found));
      return true;
    }
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: return number();
  }
}

bool Scan::after_value(Next& next) {
  const bool object = open_.back() == '{';
  if (at(',')) {
    ++pos_;
    next = object ? Next::Key : Next::Value;
    return true;
  }
  if (!at(object ? '}' : ']')) return false;
  ++pos_;
  open_.pop_back();
  return true;
}

bool Scan::key() {
  key_.clear();
  if (!at('"') || !string(&key_)) return false;
  if (!text::is_valid_utf8(key_)) key_ = text::lossy_utf8(key_);
  skip_space();
  if (!at(':')) return false;
  ++pos_;
  in_member_ = true;
  return true;
}

bool Scan::string(std::string* decoded) {
  ++pos_;  // the opening quote
  while (pos_ < text_.size()) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
           static_cast<unsigned char>(text_[pos_]) >= 0x20) {
      ++pos_;
    }
    if (decoded != nullptr) decoded->append(text_, start, pos_ - start);
    if (pos_ >= text_.size() || static_cast<unsigned char>(text_[pos_]) < 0x20) return false;
    if (text_[pos_++] == '"') return true;
    std::string ignored;
    if (!escape(decoded != nullptr ? *decoded : ignored)) return false;
  }
  return false;
}

bool Scan::escape(std::string& decoded) {
  if (pos_ >= text_.size()) return false;
  const char c = text_[pos_++];
  switch (c) {
    case '"': case '\\': case '/': decoded += c; return true;
    case 'b': decoded += '\b'; return true;
    case 'f': decoded += '\f'; return true;
    case 'n': decoded += '\n'; return true;
    case 'r': decoded += '\r'; return true;
    case 't': decoded += '\t'; return true;
    case 'u': break;
    default: return false;
  }
  char32_t code = 0;
  if (!hex4(code)) return false;
  if (code >= 0xD800 && code <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
    const std::size_t low_at = pos_;
    pos_ += 2;
    char32_t low = 0;
    if (!hex4(low)) return false;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    } else {
      pos_ = low_at;  // read again as an escape of its own
    }
  }
  // A surrogate left alone names no character: it reads as the replacement character.
  if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
  decoded += text::from_code_points(std::u32string_view(&code, 1));
  return true;
}

bool Scan::hex4(char32_t& code) {
  if (text_.size() - pos_ < 4) return false;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[pos_++];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    code = code * 16 + static_cast<char32_t>(digit);
  }
  return true;
}

bool Scan::number() {
  const auto digits = [this] {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ - start;
  };
  if (at('-')) ++pos_;
  if (at('0')) {
    ++pos_;
  } else if (digits() == 0) {
    return false;
  }
  if (at('.')) {
    ++pos_;
    if (digits() == 0) return false;
  }
  if (at('e') || at('E')) {
    ++pos_;
    if (at('+') || at('-')) ++pos_;
    if (digits() == 0) return false;
  }
  return true;
}

bool Scan::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

// `members` blanked where they stand, everything around them kept as written.
void splice(std::string& text, std::vector<Member>& members, Findings& findings,
            std::string_view prefix) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  for (Member& member : members) {
    out.append(text, kept, member.begin - kept);
    out.append("\"").append(kPlaceholder).append("\"");
    kept = member.end;
    findings.add(std::string(prefix) + member.label, std::move(member.value));
  }
  out.append(text, kept);
  text = std::move(out);
}

// The blanked strings as `text` writes them, where escapes make that differ from what they
// decode to: a server that echoes the text hands them back in that form.
void add_written(std::string_view text, const std::vector<Member>& members, Findings& findings) {
  for (const Member& member : members) {
    const std::string_view written = text.substr(member.begin + 1, member.end - member.begin - 2);
    if (written != member.value) findings.also(std::string(written));
  }
}

// Redacts a JSON text in place; returns false when the text is not JSON. A text that needs no
// blanking stays as written. One whose value the reader holds whole, each member once, is
// written back pretty-printed from that value; any other (nested past the reader's cap, a
// number or an escape it refuses, a key given twice) keeps its shape with the members blanked
// where they stand: writing it back from a value would lose or misstate what the text holds.
bool redact_json_text(std::string& text, Findings& findings, std::string_view prefix) {
  auto members = Scan(text).members();
  if (!members) return false;
  if (members->empty()) return true;
  Findings written;
  add_written(text, *members, written);
  if (auto value = json::parse_value(text)) {
    Findings walked;
    redact_json(*value, [&](const std::string& label, std::string& member) {
      walked.blank(member, std::string(prefix) + label);
    });
    // Fewer blanked than the text holds means a repeated key hid one from the value.
    if (walked.size() == members->size()) {
      text = value->dump(2);
      findings.append(std::move(walked));
      findings.append(std::move(written));
      return true;
    }
  }
  splice(text, *members, findings, prefix);
  findings.append(std::move(written));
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

namespace {

void redact_into(model::Request& request, Findings& findings) {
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
}

}  // namespace

std::vector<std::string> redact(model::Request& request) {
  Findings findings;
  redact_into(request, findings);
  return std::move(findings).findings();
}

std::vector<std::string> literals(const model::Request& request) {
  model::Request copy = request;
  Findings findings;
  redact_into(copy, findings);
  return std::move(findings).values();
}

void redact_body(std::string& body) {
  Findings ignored;
  redact_json_text(body, ignored, "");
}

namespace {

// Shorter values are too common to blank wherever they appear.
constexpr std::size_t kMinSecret = 4;

// The forms in which a server that echoes what it got hands `value` back: Base64 (standard
// and URL-safe, with and without padding), percent-encoding (a space as "%20" or "+", hex
// digits in either case) and JSON string escaping (as written, with "\\/", and ASCII-only).
// Each form once; `value` itself is not among them.
std::vector<std::string> encoded_forms(std::string_view value) {
  std::vector<std::string> out;
  const auto add = [&](std::string form) {
    if (form != value && std::ranges::find(out, form) == out.end()) out.push_back(std::move(form));
  };
  const std::string standard = crypto::base64(value);
  add(standard);
  add(standard.substr(0, standard.find('=')));
  const std::string url_safe = crypto::base64url(value);
  add(url_safe);
  add(url_safe + std::string((4 - url_safe.size() % 4) % 4, '='));

  for (const bool plus : {false, true}) {
    for (const char* digits : {"0123456789ABCDEF", "0123456789abcdef"}) {
      std::string encoded;
      for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
            b == '-' || b == '.' || b == '_' || b == '~') {
          encoded += c;
        } else if (b == ' ' && plus) {
          encoded += '+';
        } else {
          encoded += '%';
          encoded += digits[b >> 4];
          encoded += digits[b & 0xF];
        }
      }
      add(std::move(encoded));
    }
  }

  const nlohmann::json string(std::string{value});
  for (const bool ascii : {false, true}) {
    std::string quoted = string.dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
    std::string escaped = quoted.substr(1, quoted.size() - 2);
    std::string slashed;
    for (const char c : escaped) slashed += c == '/' ? std::string("\\/") : std::string(1, c);
    add(std::move(escaped));
    add(std::move(slashed));
  }
  return out;
}

}  // namespace

std::vector<std::string> echoed_forms(const std::vector<std::string>& secrets) {
  // A server that echoes a request hands secrets back encoded as well: in a Basic header, a
  // percent-encoded query or a JSON string. Each form is blanked like the value itself, after
  // every value itself where lengths tie.
  std::vector<std::string> values;
  std::vector<std::string> forms;
  for (const std::string& secret : secrets) {
    if (secret.size() < kMinSecret) continue;
    values.push_back(secret);
    std::ranges::move(encoded_forms(secret), std::back_inserter(forms));
  }
  std::ranges::move(forms, std::back_inserter(values));
  return values;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  return leaks::mask(text, echoed_forms(secrets));
}

void literal_forms(const std::string& value, std::vector<std::string>& out) {
  out.push_back(value);
  std::string decoded = url::percent_decode(value);
  std::string spaced = value;
  std::ranges::replace(spaced, '+', ' ');
  spaced = url::percent_decode(spaced);
  if (spaced != value && spaced != decoded) out.push_back(std::move(spaced));
  if (decoded != value) out.push_back(std::move(decoded));
}

void url_credentials(std::string_view address, std::vector<std::string>& out) {
  auto parsed = url::parse(address);
  if (!parsed || parsed->password.empty()) return;
  const std::string password = url::percent_decode(parsed->password);
  out.push_back(parsed->password);
  out.push_back(password);
  out.push_back(url::percent_decode(parsed->username) + ":" + password);
}

std::vector<std::string> typed_secrets(const model::Request& request) {
  std::vector<std::string> out;
  const std::vector<std::string> typed = literals(request);
  for (const std::string& literal : typed) literal_forms(literal, out);
  // A Basic header carries the password Base64-encoded with its user name, which scrub finds
  // only as the whole pair.
  const auto* basic = request.auth ? std::get_if<model::auth::Basic>(&*request.auth) : nullptr;
  if (basic && std::ranges::find(typed, basic->password) != typed.end()) {
    out.push_back(basic->username + ":" + basic->password);
  }
  if (request.url.find("{{") == std::string::npos) url_credentials(request.url, out);
  return out;
}

}  // namespace kestov::leaks
