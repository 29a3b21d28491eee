#include "interchange/curl.hpp"

#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "model/request.hpp"

namespace kestov::curl {
namespace {

std::string header_text(std::string_view key, std::string_view value) {
  // curl sends "Key;" as a header with an empty value; "Key:" would remove the header.
  return value.empty() ? fmt::format("{};", key) : fmt::format("{}: {}", key, value);
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string graphql_body(std::string_view query, std::string_view variables) {
  const std::string query_text = nlohmann::json(std::string(query))
                                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string_view trimmed = text::trim(variables);
  if (trimmed.empty()) return fmt::format("{{\"query\":{}}}", query_text);
  return fmt::format("{{\"query\":{},\"variables\":{}}}", query_text, trimmed);
}

std::string export_command(const model::Request& request) {
  std::string address = request.address();
  std::vector<std::string> options;
  for (const model::Header& header : request.headers) {
    if (!header.enabled || text::trim(header.key).empty()) continue;
    options.push_back("-H " + quote(header_text(header.key, header.value)));
  }
  if (request.auth) {
    std::visit(
        [&](const auto& auth) {
          using T = std::decay_t<decltype(auth)>;
          if constexpr (std::is_same_v<T, model::auth::Bearer>) {
            options.push_back("-H " + quote("Authorization: Bearer " + auth.token));
          } else if constexpr (std::is_same_v<T, model::auth::Basic>) {
            options.push_back("-u " + quote(auth.username + ":" + auth.password));
          } else if constexpr (std::is_same_v<T, model::auth::ApiKey>) {
            if (auth.in_query) {
              const char* joint = address.find('?') == std::string::npos ? "?" : "&";
              address = fmt::format("{}{}{}={}", address, joint, auth.key, auth.value);
            } else {
              options.push_back("-H " + quote(header_text(auth.key, auth.value)));
            }
          } else if constexpr (std::is_same_v<T, model::auth::OAuth2> ||
                               std::is_same_v<T, model::auth::OAuth2Code>) {
            options.push_back("-H " + quote("Authorization: Bearer <access token>"));
          }
        },
        *request.auth);
  }
  std::optional<std::string> body = request.body;
  if (request.graphql) {
    options.push_back("-H 'Content-Type: application/json'");
    body = graphql_body(request.graphql->query, request.graphql->variables);
  }
  std::string implied = "GET";
  bool form_written = false;
  if (!request.graphql) {
    for (const model::FormPart& part : request.form) {
      if (!part.enabled || part.key.empty()) continue;
      form_written = true;
      options.push_back(part.file ? "-F " + quote(fmt::format("{}=@{}", part.key, part.value))
                                  : "--form-string " +
                                        quote(fmt::format("{}={}", part.key, part.value)));
    }
  }
  if (form_written) {
    implied = "POST";
  } else if (request.body_file && request.form.empty() && !request.graphql) {
    options.push_back("--data-binary " + quote("@" + *request.body_file));
    implied = "POST";
  } else if (body) {
    options.push_back("--data-raw " + quote(*body));
    implied = "POST";
  }
  const std::string method = upper(request.method);
  std::string flag;
  if (method == "HEAD") {
    flag = " --head";
  } else if (method != implied) {
    // A method from an imported file could hold shell syntax: quote anything but a token.
    const bool token = !method.empty() && method.find_first_not_of(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") == std::string::npos;
    flag = " -X " + (token ? method : quote(method));
  }
  std::string out = fmt::format("curl{} {}", flag, quote(address));
  for (const std::string& option : options) out += " \\\n  " + option;
  return out;
}

}  // namespace kestov::curl
