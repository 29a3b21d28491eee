/*
 * Talks to an AI provider over HTTP and prepares the texts that go to it. A plain question is
 * shaped by ask_body, sent by call and read back by answer_text; each of the three compares the
 * provider's kind with kAnthropic and treats any other value as chat completions, so the two forms
 * must change together. call puts the address through check_url before it attaches a key. context
 * stands apart: it turns a request and its response into redacted text, collecting the secrets
 * before it blanks them. The functions share no state.
 */
#include "ai/ai.hpp"

#include <array>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "engine/http.hpp"
#include "engine/response.hpp"
#include "model/request.hpp"
#include "workspace/leaks.hpp"
#include "workspace/storage.hpp"

namespace kestov::ai {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kAnthropicVersion = "2026-10-21";
constexpr std::string_view kFallbackBeta = "server-side-fallback-2026-07-01";
// Models whose names begin with these get the provider's server-side fallback.
constexpr std::array<std::string_view, 4> kFallbackModels = {
    "claude-opus-5", "claude-fable-5-1", "claude-fable-5-2", "claude-sonnet-5-5"};

Error helper(std::string_view reason) {
  return Error::message("AI helper: " + std::string(reason));
}

// The provider's own reason for a failed status: error.message, else error, when a string.
std::string reason_of(const json& answer) {
  // An error of {"message": "overloaded"} and a plain error string "overloaded" give the same
  // text. A null answer, which call passes when the body was not JSON, falls through to the last
  // line.
  if (answer.is_object()) {
    auto error = answer.find("error");
    if (error != answer.end()) {
      if (error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) return message->get<std::string>();
      }
      if (error->is_string()) return error->get<std::string>();
    }
  }
  return "no reason given";
}

// The first `limit` characters (UTF-8 sequences) of `text`.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so they are not counted and the cut can
    // only fall before a first byte. With "aéb" and a limit of 2, the é takes bytes 1 and 2, the
    // limit is met at byte 3, and "aé" comes back whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return text.substr(0, i);
    ++chars;
  }
  return text;
}

}  // namespace

Result<std::string> check_url(std::string_view address) {
  std::string_view trimmed = text::trim(address);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  auto parsed = url::parse(trimmed);
  if (!parsed) return fail(helper("the server address is not a URL"));
  const std::string host = parsed->host.value_or("");
  const bool local = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (parsed->scheme != "https" && !(parsed->scheme == "http" && local)) {
    return fail(helper("use https, or http only for a server on this machine"));
  }
  return std::string(trimmed);
}

// Expects the result of check_url, not the text as typed: the same address with and without a
// trailing slash must lead to one account, or a stored key would not be found again.
std::string key_account(std::string_view checked) { return "ai\n" + std::string(checked); }

asio::awaitable<Result<json>> call(Provider provider, json body) {
  auto checked = check_url(provider.base_url);
  if (!checked) co_return fail(std::move(checked).error());
  // Used for the empty check and the fallback match only. The body already names its model, so
  // whoever builds it trims the name as well.
  const std::string model(text::trim(provider.model));
  if (model.empty()) co_return fail(helper("choose a model"));

  // Nothing of the desktop's network settings or cookie jar: the key goes to this address only,
  // and never after a redirect.
  http::Client client = http::builder();
  client.follow_redirects = false;
  client.timeout = kCallTimeLimit;
  client.jar.reset();

  http::Headers headers;
  std::string address = *checked;
  // An empty key counts as none. Anthropic then fails before anything is sent, while a
  // chat-completions server, which may be a local one without keys, is called with no
  // authorization header.
  const bool has_key = provider.key && !provider.key->empty();
  if (provider.kind == kAnthropic) {
    if (!has_key) co_return fail(helper("add your Anthropic API key"));
    address += "/v1/messages";
    headers.emplace_back("x-api-key", *provider.key);
    headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
    for (std::string_view prefix : kFallbackModels) {
      if (!model.starts_with(prefix)) continue;
      // The member and the beta header go together. The type test matters because indexing a JSON
      // array or string by name throws, and the break keeps a model that fits two prefixes from
      // getting the header twice.
      if (body.is_object()) body["fallbacks"] = "default";
      headers.emplace_back("anthropic-beta", std::string(kFallbackBeta));
      break;
    }
  } else {
    // No version part is added here, unlike the Anthropic branch, so a chat-completions base
    // address has to carry its own, such as a trailing /v1.
    address += "/chat/completions";
    if (has_key) headers.emplace_back("authorization", "Bearer " + *provider.key);
  }
  headers.emplace_back("content-type", "application/json");

  // Named first: g++ 12 miscompiles a braced temporary handed to a coroutine by value.
  http::BuiltRequest prepared{std::move(client), "POST", std::move(address), std::move(headers),
                              body.dump(), {}};
  auto answer = co_await http::send_with(std::move(prepared));
  if (!answer) co_return fail(std::move(answer).error());
  // Read under the depth cap: a provider's answer nested without end must not exhaust the
  // stack of the copies and comparisons that follow.
  auto read = kestov::json::parse_value(answer->body);
  // A body that does not parse is no error at this point: with a 2xx status the caller gets null,
  // and with another status the reason is the default one, as in "502 no reason given" for an HTML
  // error page.
  json parsed = read ? std::move(*read) : json(nullptr);
  if (answer->status >= 200 && answer->status <= 299) co_return parsed;
  // A provider that quotes the key it refused must not put it in front of the user.
  std::string why = reason_of(parsed);
  if (has_key) why = leaks::mask(why, {*provider.key});
  co_return fail(helper(std::to_string(answer->status) + " " + why));
}

json ask_body(const Provider& provider, std::string_view system, std::string_view prompt) {
  const std::string model(text::trim(provider.model));
  // Both forms use the same user message. They differ in the system text, a member of its own for
  // Anthropic and the first message for chat completions, and only Anthropic is given max_tokens.
  const json user = {{"content", prompt}, {"role", "user"}};
  if (provider.kind == kAnthropic) {
    return {{"max_tokens", kMaxTokens},
            {"messages", json::array({user})},
            {"model", model},
            {"system", system}};
  }
  return {{"messages", json::array({json{{"content", system}, {"role", "system"}}, user})},
          {"model", model}};
}

Result<std::string> answer_text(std::string_view kind, const json& answer) {
  std::string text;
  bool cut = false;
  // Gives null for a missing member and for a value that is not an object, so an answer of an
  // unexpected shape ends as "no text" below instead of throwing.
  const auto member = [](const json& object, const char* name) -> const json* {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
  };
  if (kind == kAnthropic) {
    const json* stop = member(answer, "stop_reason");
    const bool stopped_as = stop && stop->is_string();
    // Tested before the content, so text that came along with a refusal is dropped.
    if (stopped_as && *stop == "refusal") return fail(helper("the model declined to answer this"));
    cut = stopped_as && *stop == "max_tokens";
    if (const json* content = member(answer, "content"); content && content->is_array()) {
      for (const json& block : *content) {
        const json* type = member(block, "type");
        const json* piece = member(block, "text");
        // Text blocks are joined in order with nothing between them, and blocks of another type
        // are skipped.
        if (type && *type == "text" && piece && piece->is_string()) {
          text += piece->get<std::string>();
        }
      }
    }
  } else if (const json* choices = member(answer, "choices");
             choices && choices->is_array() && !choices->empty()) {
    // Only the first choice is read; the test for an empty array above is what makes this index
    // valid.
    const json& first = (*choices)[0];
    if (const json* message = member(first, "message")) {
      if (const json* content = member(*message, "content"); content && content->is_string()) {
        text = content->get<std::string>();
      }
    }
    const json* finish = member(first, "finish_reason");
    cut = finish && *finish == "length";
  }
  // Must come before the cut mark is added: an answer cut before any text would otherwise return
  // the mark alone as a success. The trim serves the test only, and the text keeps its white
  // space.
  if (text::trim(text).empty()) return fail(helper("the server returned no text"));
  if (cut) text += "\n\n[answer cut off]";
  return text;
}

std::string context(const model::Request& request, const http::Response* response,
                    const std::vector<std::string>& known) {
  // Read from the untouched request, since the copy below loses these values when it is redacted
  // and they are still needed to blank the response.
  std::vector<std::string> secrets = leaks::typed_secrets(request);
  secrets.insert(secrets.end(), known.begin(), known.end());
  const std::vector<std::string> blanked = leaks::echoed_forms(secrets);
  // The caller's request stays as it is; removing and redacting happen on this copy.
  model::Request copy = request;
  copy.example.reset();
  copy.pre_request.reset();
  copy.tests.reset();
  (void)leaks::redact(copy);
  leaks::blank_password(copy.url);
  auto yaml = storage::to_yaml(copy);
  std::string out = "Request:\n";
  // If the request cannot be written as YAML, the section stays empty and the response is still
  // added.
  if (yaml) out += *yaml;
  if (!response) return leaks::mask(out, blanked);
  std::string body = response->body;
  leaks::redact_body(body);
  // Before the cut, which could leave part of a secret behind.
  body = leaks::mask(body, blanked);
  // A view into body, so body must not change or go away before the return. As a prefix of it,
  // being shorter in bytes is enough to show that something was cut.
  const std::string_view kept = first_chars(body, kContextBodyChars);
  const bool was_cut = kept.size() < body.size();
  std::string content_type;
  for (const auto& [name, value] : response->headers) {
    // The first matching header is taken; without one the content type line stays empty.
    if (text::equals_ignore_ascii_case(name, "content-type")) {
      content_type = value;
      break;
    }
  }
  // The status text and content type are the server's words too; the body is blanked already.
  out += "\nResponse:\nstatus: " + std::to_string(response->status) + " " +
         response->status_text + "\ncontent-type: " + content_type + "\nbody:\n";
  return leaks::mask(out, blanked) + std::string(kept) + (was_cut ? "\n[body cut]" : "") + "\n";
}

}  // namespace kestov::ai
