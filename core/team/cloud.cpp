#include "team/cloud.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "engine/http.hpp"
#include "engine/response.hpp"

namespace kestov::cloud {
namespace {

using Value = nlohmann::json;

bool is_hex(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !letter) return false;
  }
  return true;
}

std::optional<std::string> header(const http::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::equals_ignore_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

// The origin a redirect points to, when it points somewhere other than `server`.
std::optional<std::string> foreign_target(const http::Response& answer, const std::string& server,
                                          const std::string& address) {
  if (answer.status < 300 || answer.status > 399) return std::nullopt;
  auto location = header(answer.headers, "location");
  if (!location) return std::nullopt;
  auto base = url::parse(address);
  if (!base) return std::nullopt;
  auto target = url::parse(*location, &*base);
  // An unreadable target goes nowhere; it is refused like any other redirect below.
  if (!target) return std::nullopt;
  std::string origin = target->origin();
  if (origin == server) return std::nullopt;
  return origin;
}

}  // namespace

Result<std::string> check_url(std::string_view address) {
  std::string trimmed(text::trim(address));
  while (trimmed.ends_with('/')) trimmed.pop_back();
  if (trimmed.find("://") == std::string::npos) trimmed = "https://" + trimmed;
  auto parsed = url::parse(trimmed);
  if (!parsed) return fail(Error::message("the server address is not a URL"));
  const std::string host = parsed->host.value_or("");
  const bool local = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  const bool bare = parsed->path == "/" && !parsed->query && !parsed->fragment &&
                    parsed->username.empty() && parsed->password.empty();
  const bool scheme = parsed->scheme == "https" || (parsed->scheme == "http" && local);
  if (!bare || !scheme || host.empty()) {
    return fail(Error::message("use an https:// server address, or http:// only for this machine"));
  }
  return parsed->origin();
}

Result<std::string> sync_url(std::string_view server, std::string_view team) {
  if (!is_hex(team)) return fail(Error::message("not a team"));
  auto origin = check_url(server);
  if (!origin) return origin;
  // Both accepted schemes begin with "http": "https" becomes "wss", "http" becomes "ws".
  return "ws" + origin->substr(4) + "/sync/" + std::string(team);
}

std::string token_account(std::string_view server) { return "cloud\n" + std::string(server); }

boost::asio::awaitable<Result<Value>> request(std::optional<std::string> token, std::string server,
                                             std::string path, std::optional<Value> body,
                                             std::string method) {
  // Nothing of the desktop's network settings or cookie jar, and no redirect: the password
  // and the token go to this origin only.
  http::Client client = http::builder();
  client.follow_redirects = false;
  client.timeout = kRequestTimeLimit;
  client.max_body = kMaxReplyBytes;
  client.jar.reset();

  http::Headers headers;
  if (token) headers.emplace_back("authorization", "Bearer " + *token);
  std::optional<std::string> text;
  if (body) {
    headers.emplace_back("content-type", "application/json");
    text = json::dump(*body);
  }
  std::string address = server + path;
  // Named first: g++ 12 miscompiles a braced temporary handed to a coroutine by value.
  http::BuiltRequest prepared{std::move(client), std::move(method), address, std::move(headers),
                              std::move(text), {}};
  auto exchange = http::send_with(std::move(prepared));
  auto answer = co_await std::move(exchange);
  if (!answer) co_return fail(std::move(answer).error());
  if (auto elsewhere = foreign_target(*answer, server, address)) {
    co_return fail(Error::message("the server sent the call on to another address (" +
                                  *elsewhere + "): enter that address as the server"));
  }
  // Depth-capped like every JSON from outside; a body that does not read counts as null. The
  // strict reader copies a string's runs whole where nlohmann's adds each character on its own,
  // a third of the time of a reply of megabytes.
  auto read = json::parse(answer->body);
  Value value = read ? json::to_value(std::move(*read)) : Value(nullptr);
  if (answer->status >= 200 && answer->status <= 299 && !value.is_null()) co_return value;
  if (value.is_object()) {
    auto error = value.find("error");
    if (error != value.end() && error->is_string()) {
      co_return fail(Error::message(error->get<std::string>()));
    }
  }
  std::string phrase(http::reason_phrase(answer->status));
  if (phrase.empty()) phrase = "<unknown status code>";
  co_return fail(Error::message(fmt::format("the server answered {} {}: is the address right?",
                                            answer->status, phrase)));
}

}  // namespace kestov::cloud
