#pragma once
// The AI assistant's provider client: the address check every AI call and key lookup makes,
// the one exchange with a provider (a Messages-style API or OpenAI-style chat completions),
// and the texts the assistant's questions are made of.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kestov::model { struct Request; }
namespace kestov::http { struct Response; }

namespace kestov::ai {

inline constexpr std::string_view kAnthropic = "anthropic";
inline constexpr std::string_view kOpenAi = "openai";
inline constexpr int kMaxTokens = 16000;
// The whole exchange, from sending to the last byte of the answer.
inline constexpr std::chrono::milliseconds kCallTimeLimit{300'000};
// How much of a response body a context carries, in characters.
inline constexpr std::size_t kContextBodyChars = 20000;

// The settings of one AI command; owned by it.
struct Provider {
  std::string kind;                // kAnthropic or kOpenAi
  std::string base_url;            // as the interface passed it; checked again by every call
  std::string model;               // as passed; trimmed by every call
  std::optional<std::string> key;  // absent when the keychain holds none
};

// The address without surrounding white space and trailing "/" characters. It must be a URL
// whose scheme is https, or http for a server on this machine only (localhost, 127.0.0.1,
// [::1]), so a provider key never travels in the clear across a network.
[[nodiscard]] Result<std::string> check_url(std::string_view address);

// The keychain account of the provider key for a checked address.
std::string key_account(std::string_view checked);

// Sends `body` to the provider in one HTTP request and answers its parsed JSON answer (null
// when the answer is not JSON). Redirects are never followed, so the key goes only to the
// checked address; a status outside 2xx fails with the provider's own message.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>> call(Provider provider,
                                                                  nlohmann::json body);

// The body of one question for the provider's kind.
nlohmann::json ask_body(const Provider& provider, std::string_view system, std::string_view prompt);
// The answer text of a question, "\n\n[answer cut off]" after a cut one.
[[nodiscard]] Result<std::string> answer_text(std::string_view kind, const nlohmann::json& answer);

// The redacted text of a request and, when given, its response, for the user to check and
// edit before it goes into a prompt. Scripts and the saved example are left out. Every value
// known to be secret, typed into the request (leaks::typed_secrets) or in `known` (values the
// caller read from the keychain), is blanked wherever it appears, a response that echoes it
// included.
std::string context(const model::Request& request, const http::Response* response,
                    const std::vector<std::string>& known = {});

}  // namespace kestov::ai
