// The client settings of one send: user agent, cookie jar, network settings, time limit and
// redirect rule; and the failure texts of the HTTP client.
#include "engine/http.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/network.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov::http {
namespace {

std::string_view description(Failure::Kind kind) {
  switch (kind) {
    case Failure::Kind::Builder: return "builder error";
    case Failure::Kind::Send: return "error sending request";
    case Failure::Kind::Redirect: return "error following redirect";
    case Failure::Kind::Body: return "request or response body error";
    case Failure::Kind::Decode: return "error decoding response body";
  }
  return "error sending request";
}

bool tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A name shown in a one-line message: control characters written as escapes.
std::string text_for_message(std::string_view name) {
  std::string out;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Error from(const Failure& failure) {
  std::string text(description(failure.kind));
  for (const auto& cause : failure.causes) text += ": " + cause;
  return Error::request(std::move(text));
}

Result<void> check_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return tchar(static_cast<unsigned char>(c));
      })) {
    return fail(from({Failure::Kind::Builder, {fmt::format("invalid HTTP header name `{}`",
                                                           text_for_message(name))}}));
  }
  const bool bad = std::any_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
  if (bad) {
    // The value itself stays out of the message: it may hold a secret.
    return fail(from({Failure::Kind::Builder,
                      {fmt::format("invalid HTTP header value for `{}`: it holds a line break "
                                   "or another control character",
                                   name)}}));
  }
  return {};
}

Client builder() { return Client{}; }

Result<Client> configured(const env::Environment& context, std::string_view address) {
  Client client = builder();
  client.jar = context.cookies;
  // make_transfer keeps it within the engine's own cap.
  if (context.max_decoded != 0) client.max_decoded = context.max_decoded;
  return network::apply(context.network, std::move(client), address, context.address.get());
}

Result<Client> client(const env::Environment& context, const model::Request& request) {
  const std::string address = context.interpolate(request.address());
  auto built = configured(context, address);
  if (!built) return built;
  const bool plain = !request.is_upload();
  const auto& settings = request.settings;
  if (settings && settings->timeout_ms) {
    if (*settings->timeout_ms == 0) {
      built->timeout.reset();
    } else {
      // Clamped, not wrapped: a limit past what libcurl can hold means "a very long time".
      const auto limit = std::min<std::uint64_t>(*settings->timeout_ms, kMaxTimeLimit.count());
      built->timeout = std::chrono::milliseconds(static_cast<std::int64_t>(limit));
    }
  } else {
    built->timeout = plain ? kPlainTimeLimit : kUploadTimeLimit;
  }
  if ((settings && settings->follow_redirects == false) || !plain) {
    built->follow_redirects = false;
  }
  return built;
}

}  // namespace kestov::http
