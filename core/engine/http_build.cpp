// Preparing one HTTP request: method, address, headers with the auth pair, and one body.
#include "engine/http.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"
#include "workspace/files.hpp"

namespace kestov::http {
namespace {

// Turns a request and an environment into a BuiltRequest ready for the exchange, touching the
// network itself only when an OAuth2 token has to be fetched. build leads: it checks the method,
// gets the headers from header_list, parses the address and then writes one body. header_list asks
// auth_pair for the credentials and puts them last, and build relies on that place to learn which
// header carries them. The address is parsed before the body because uploads are read for the
// origin it names. A failing step ends the whole build with its error, so no half-built request
// comes back.
constexpr std::string_view kAuthorization = "authorization";
// The whole client-credentials exchange, token endpoint answer included.
constexpr std::chrono::milliseconds kTokenTimeLimit{60'000};
// Servers refuse far fewer (commonly about a hundred); above this a request file is a mistake or
// an attack, and the HTTP client's header list grows in quadratic time with the count.
constexpr std::size_t kMaxHeaders = 1000;

bool blank(std::string_view text) { return text::trim(text).empty(); }

// Spells out the ASCII ranges, so the result does not depend on the locale. Empty text is refused,
// which makes build fail on a request with no method.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool named(const std::pair<std::string, std::string>& header, std::string_view name) {
  return text::equals_ignore_ascii_case(header.first, name);
}

// Valid JSON text without the white space between its tokens; strings stay byte for byte.
std::string compact(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : json) {
    if (in_string) {
      out += c;
      // The character after a backslash is taken as text whatever it is. In "a\" b" the inner
      // quote therefore does not end the string and the space survives; in "a\\" the second
      // backslash clears the flag, so the next quote does end it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // Reached only outside strings: { "a b": 1 } becomes {"a b":1}.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

// A form-data name or file name inside quotes, escaped as browsers do.
std::string form_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A raw quote would end the quoted name early, and a raw line break would end the part's
    // header line. For example, a"b is written as a%22b.
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// An empty pair is a normal outcome, not an error: there is no auth, or the API key goes into the
// query or has a blank name. Failures travel in the Result around it.
struct Auth {
  std::optional<std::pair<std::string, std::string>> pair;
};

// Picks the one auth kind the request holds and interpolates its fields. Only the OAuth2 branch
// suspends, since it has to ask the token endpoint.
asio::awaitable<Result<Auth>> auth_pair(const model::Request& request,
                                        const env::Environment& context) {
  Auth out;
  if (!request.auth) co_return out;
  const auto bearer = [](std::string token) {
    return std::pair<std::string, std::string>(kAuthorization, "Bearer " + token);
  };
  if (auto* b = std::get_if<model::auth::Bearer>(&*request.auth)) {
    out.pair = bearer(context.interpolate(b->token));
  } else if (auto* basic = std::get_if<model::auth::Basic>(&*request.auth)) {
    // Name and password are interpolated first and encoded as one text: a and b give a:b, sent as
    // "Basic YTpi".
    const std::string credentials =
        context.interpolate(basic->username) + ":" + context.interpolate(basic->password);
    out.pair = {std::string(kAuthorization), "Basic " + crypto::base64(credentials)};
  } else if (auto* key = std::get_if<model::auth::ApiKey>(&*request.auth)) {
    if (!key->in_query && !blank(key->key)) {
      out.pair = {context.interpolate(key->key), context.interpolate(key->value)};
    }
  } else if (auto* oauth = std::get_if<model::auth::OAuth2>(&*request.auth)) {
    auto token = co_await fetch_token(*oauth, context);
    if (!token) co_return fail(std::move(token).error());
    out.pair = bearer(std::move(*token));
  } else if (std::holds_alternative<model::auth::OAuth2Code>(*request.auth)) {
    // This kind uses a token the environment already holds and does not start a login from here.
    if (!context.token) co_return fail(Error::message("not logged in: use Log in under Authorization"));
    out.pair = bearer(*context.token);
  }
  co_return out;
}

// Whether `header_list` ends with a pair the auth produced.
bool makes_header(const model::Request& request) {
  // Must agree with the cases in auth_pair. If it said true where no pair was added, build would
  // record the user's own last header as the auth header, and a redirect to another origin would
  // drop it.
  if (!request.auth || std::holds_alternative<model::auth::None>(*request.auth)) return false;
  if (auto* key = std::get_if<model::auth::ApiKey>(&*request.auth)) {
    return !key->in_query && !blank(key->key);
  }
  return true;
}

}  // namespace

bool headers_say_stream(const Headers& headers) {
  for (const auto& header : headers) {
    // The first content-type decides; later ones are not looked at.
    if (named(header, "content-type")) return type_says_stream(header.second);
  }
  return false;
}

bool type_says_stream(std::string_view value) {
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  // A prefix match, so parameters may follow, as in "text/event-stream; charset=utf-8".
  return visible && value.starts_with("text/event-stream");
}

asio::awaitable<Result<Headers>> header_list(const model::Request& request,
                                             const env::Environment& context) {
  // Counted before the auth runs, so an oversized request fails without fetching a token. Disabled
  // and blank-named headers do not count, and neither does the auth pair: 1000 own headers plus
  // the pair still pass.
  const auto sent = std::ranges::count_if(
      request.headers, [](const model::Header& h) { return h.enabled && !blank(h.key); });
  if (std::size_t(sent) > kMaxHeaders) {
    co_return fail(Error::message(
        fmt::format("the request has {} headers, more than the {} Kestov sends", sent,
                    kMaxHeaders)));
  }
  auto auth = co_await auth_pair(request, context);
  if (!auth) co_return fail(std::move(auth).error());
  Headers out;
  for (const auto& header : request.headers) {
    if (!header.enabled || blank(header.key)) continue;
    auto pair = std::pair(context.interpolate(text::trim(header.key)),
                          context.interpolate(header.value));
    // Compared after interpolation, so a name that comes from a variable is matched too.
    if (auth->pair && named(pair, auth->pair->first)) continue;  // the auth replaces it
    out.push_back(std::move(pair));
  }
  // Keep this last: build takes the final header's name as the auth header.
  if (auth->pair) out.push_back(std::move(*auth->pair));
  co_return out;
}

asio::awaitable<Result<std::string>> fetch_token(const model::auth::OAuth2& auth,
                                                 const env::Environment& context) {
  const std::string token_url = context.interpolate(auth.token_url);
  // Set up for the token address, not the request's own, because network settings are applied per
  // address.
  auto client = configured(context, token_url);
  if (!client) co_return fail(std::move(client).error());
  client->timeout = kTokenTimeLimit;
  const std::string id = context.interpolate(auth.client_id);
  const std::string secret = context.interpolate(auth.client_secret);
  const std::string scope = context.interpolate(auth.scope);
  std::vector<std::pair<std::string, std::string>> fields = {{"grant_type", "client_credentials"}};
  if (!scope.empty()) fields.emplace_back("scope", scope);
  BuiltRequest prepared{
      std::move(*client), "POST", token_url,
      {{"content-type", "application/x-www-form-urlencoded"},
       {std::string(kAuthorization), "Basic " + crypto::base64(id + ":" + secret)}},
      url::form_encode(fields), {}};
  auto answer = co_await send_with(std::move(prepared));
  if (!answer) co_return fail(std::move(answer).error());
  // With exceptions off, a body that is not JSON gives a discarded value. The lookup below then
  // finds nothing, so an HTML error page ends in the default reason.
  const auto doc = nlohmann::json::parse(answer->body, nullptr, false);
  // Returns a pointer into doc, or null when the member is absent or not a string.
  const auto member = [&](const char* key) -> const nlohmann::json* {
    if (doc.is_discarded() || !doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? &*it : nullptr;
  };
  // Both are needed: a 200 answer that carries only an error member still fails below.
  if (answer->status >= 200 && answer->status <= 299 && member("access_token")) {
    std::string token = member("access_token")->get<std::string>();
    if (context.obtained) context.obtained->push_back(token);
    co_return token;
  }
  std::string reason = "no access_token in the response";
  // The description wins over the bare code. A 401 with only {"error":"invalid_client"} reads
  // "OAuth2 token request failed (401): invalid_client".
  if (auto* d = member("error_description")) {
    reason = d->get<std::string>();
  } else if (auto* e = member("error")) {
    reason = e->get<std::string>();
  }
  co_return fail(Error::message(
      fmt::format("OAuth2 token request failed ({}): {}", answer->status, reason)));
}

// The address is null when it could not be parsed. That matters only once a file part is met, as
// text parts never use it.
Result<Form> form(const model::Request& request, const url::Url* address,
                  const env::Environment& context) {
  // Sixteen random bytes become 32 hex digits, so a part's content has practically no chance of
  // holding the boundary line.
  auto random = crypto::random_bytes(16);
  if (!random) return fail(std::move(random).error());
  const std::string boundary = "kestov-" + crypto::hex(*random);
  std::string body;
  std::optional<std::string> server;
  for (const auto& part : request.form) {
    if (!part.enabled || part.key.empty()) continue;
    const std::string name = context.interpolate(part.key);
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + form_quoted(name) + "\"";
    if (!part.file) {
      body += "\r\n\r\n" + context.interpolate(part.value) + "\r\n";
      continue;
    }
    // The origin is worked out at the first file and reused for later ones.
    if (!server) {
      auto origin = url::origin(address);
      if (!origin) return fail(std::move(origin).error());
      server = std::move(*origin);
    }
    auto file = files::read(part.value, *server, context);
    if (!file) return fail(std::move(file).error());
    body += "; filename=\"" + form_quoted(file->name) + "\"\r\n";
    body += fmt::format("Content-Type: {}\r\n\r\n", files::mime(file->name));
    body += file->bytes + "\r\n";
  }
  // Two dashes after the boundary mark the end. They are written even when every part was skipped.
  body += "--" + boundary + "--\r\n";
  return Form{"multipart/form-data; boundary=" + boundary, std::move(body)};
}

Result<std::string> graphql_body(const model::GraphQl& graphql, const env::Environment& context) {
  // Held as a JSON string so that dump adds the quotes and escapes. Bytes that are not valid UTF-8
  // are replaced, where the default handler would throw.
  const nlohmann::json query = context.interpolate(graphql.query);
  std::string out = "{\"query\":" +
                    query.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string variables = context.interpolate(graphql.variables);
  if (!blank(variables)) {
    // Depth-capped, and only to check it: a parsed value would turn integers past 64 bits into
    // doubles, so the variables go out as written, without the white space between tokens.
    auto parsed = json::parse_ordered(variables);
    if (!parsed) {
      return fail(Error::message(
          fmt::format("GraphQL variables are not valid JSON: {}", parsed.error().payload())));
    }
    // A JSON null is left out of the body, just like blank variables.
    if (parsed->is_null()) return out + "}";
    // compact tracks strings by their quotes and needs valid JSON, hence the parse first. With
    // query {a} and variables { "n": 1 } the body is {"query":"{a}","variables":{"n":1}}.
    out += ",\"variables\":" + compact(variables);
  }
  return out + "}";
}

asio::awaitable<Result<BuiltRequest>> build(Client client, const model::Request& request,
                                            const env::Environment& context) {
  const std::string method = text::upper(request.method);
  // The check sees the upper-cased method, while the error names it as the user wrote it.
  if (!is_token(method)) co_return fail(Error::method(request.method));
  BuiltRequest prepared{std::move(client), method, context.interpolate(request.address()),
                        {}, {}, {}};
  // GraphQL wins over a form, a form over a body file, and a file over body text, as in the
  // branches below.
  const bool form_request = !request.graphql && !request.form.empty();
  auto headers = co_await header_list(request, context);
  if (!headers) co_return fail(std::move(headers).error());
  const bool has_type = std::any_of(headers->begin(), headers->end(),
                                        [](const auto& h) { return named(h, "content-type"); });
  // Read before the loop moves the headers out. The exchange drops this name when a redirect
  // leaves the origin, which covers API keys under a custom name.
  if (makes_header(request) && !headers->empty()) prepared.auth_header = headers->back().first;
  for (auto& header : *headers) {
    if (form_request && named(header, "content-type")) continue;  // the form names its boundary
    prepared.headers.push_back(std::move(header));
  }
  // Parsed once for the hop (by the runner, when it interpolated this same text); the exchange
  // takes it as it is. A bad address fails when sent.
  auto hop = url::parse_known(prepared.address, context.address.get());
  if (hop) {
    const auto* key =
        request.auth ? std::get_if<model::auth::ApiKey>(&*request.auth) : nullptr;
    if (key && key->in_query && !blank(key->key)) {
      url::append_query(*hop, context.interpolate(key->key), context.interpolate(key->value));
      // The address is rewritten from the changed URL, so the two keep naming the same target.
      prepared.address = hop->href();
    }
    prepared.url = std::move(*hop);
  }
  // The key a query takes leaves the origin alone: the parse names the server of uploads.
  const url::Url* parsed = prepared.url ? &*prepared.url : nullptr;
  if (request.graphql) {
    const bool own_type = std::any_of(request.headers.begin(), request.headers.end(),
                                          [](const model::Header& h) {
                                            return h.enabled &&
                                                   text::equals_ignore_ascii_case(h.key,
                                                                                  "content-type");
                                          });
    if (!own_type) prepared.headers.emplace_back("content-type", "application/json");
    auto body = graphql_body(*request.graphql, context);
    if (!body) co_return fail(std::move(body).error());
    prepared.body = std::move(*body);
  } else if (form_request) {
    auto multipart = form(request, parsed, context);
    if (!multipart) co_return fail(std::move(multipart).error());
    prepared.headers.emplace_back("content-type", std::move(multipart->content_type));
    prepared.body = std::move(multipart->body);
  } else if (request.body_file) {
    auto server = url::origin(parsed);
    if (!server) co_return fail(std::move(server).error());
    auto file = files::read(*request.body_file, *server, context);
    if (!file) co_return fail(std::move(file).error());
    // A type the user set stays; otherwise it is chosen from the file name.
    if (!has_type) prepared.headers.emplace_back("content-type", files::mime(file->name));
    // File bytes go out as read, without interpolation, unlike the body text below.
    prepared.body = std::move(file->bytes);
  } else if (request.body) {
    prepared.body = context.interpolate(*request.body);
  }
  co_return prepared;
}

}  // namespace kestov::http
