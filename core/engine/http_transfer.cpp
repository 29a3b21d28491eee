// One hop on libcurl: its easy handle set up from the request, the callbacks that read the
// response head and body into its transfer, and what a failed transfer says.
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/cookies.hpp"
#include "engine/network.hpp"
#include "engine/transport_detail.hpp"

namespace kestov::http::detail {
namespace {

// The codings every request offers; libcurl decodes both.
constexpr const char* kAcceptEncoding = "gzip, br";

// The content codings libcurl decodes in this build; `identity` and `none` mean no coding.
bool decodable(std::string_view coding) {
  static const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const std::string name = text::ascii_lower(coding);
  if (name == "identity" || name == "none" || name == "gzip" || name == "x-gzip" ||
      name == "deflate") {
    return true;
  }
  if (name == "br") return (info->features & CURL_VERSION_BROTLI) != 0;
  if (name == "zstd") return (info->features & CURL_VERSION_ZSTD) != 0;
  return false;
}

// What the content codings of a response head ask of libcurl: every Content-Encoding line
// folded into one answer.
Coding coding_of(const std::vector<std::string>& lines) {
  Coding found = Coding::None;
  for (const auto& line : lines) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = std::string_view(line).substr(0, colon);
    if (!text::equals_ignore_ascii_case(text::trim(name), "content-encoding")) continue;
    found = with_coding(found, std::string_view(line).substr(colon + 1));
  }
  return found;
}

// The most body bytes a transfer may take: its own cap, and the smaller decoded cap when
// libcurl decodes what arrives.
std::uint64_t cap_of(const Transfer& t) {
  return t.decoding ? std::min(t.max_body, t.max_decoded) : t.max_body;
}

Headers parse_headers(const std::vector<std::string>& lines);

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // After the final head only trailers come: they are no headers and set no cookies.
  if (t->head_done) return size * count;
  if (line.starts_with("HTTP/")) {  // a new response head: an earlier 1xx one is forgotten
    t->lines.clear();
    return size * count;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 || status == 101) {
      t->status = status;
      t->head_done = true;
      t->received = parse_headers(t->lines);
      // libcurl reads this switch when the body arrives, which is after this call; with a
      // coding it cannot decode, the body is kept as received instead of failing the send.
      const Coding coding = coding_of(t->lines);
      if (coding == Coding::Undecodable) {
        curl_easy_setopt(t->easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        t->plain = false;
      }
      t->decoding = coding == Coding::Decoded;
      // The body of a redirect that will be followed is nobody's answer.
      const bool followed = t->follow_redirects && redirect_status(status) &&
                            first(t->received, "location").has_value();
      if (t->consumer && !followed) {
        t->feeding = true;
        if (t->consumer->head) {
          auto more = t->consumer->head(static_cast<std::uint16_t>(status), t->received);
          if (!more) t->refused = std::move(more).error();
          if (!more || !*more) {
            t->stopped = more.has_value();
            return 0;  // makes libcurl stop with a write error
          }
        }
      }
    }
    return size * count;
  }
  t->lines.emplace_back(line);
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->size + n > cap_of(*t)) {
    t->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->size += n;
  if (t->feeding) {
    if (!t->consumer->chunk) return n;
    auto more = t->consumer->chunk(std::string_view(data, n));
    if (!more) t->refused = std::move(more).error();
    if (!more || !*more) {
      t->stopped = more.has_value();
      return 0;
    }
    return n;
  }
  if (!t->consumer) t->data.append(std::string_view(data, n));
  return n;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

Headers parse_headers(const std::vector<std::string>& lines) {
  Headers pairs;
  for (const auto& raw : lines) {
    std::string_view line = raw;
    if ((line.starts_with(' ') || line.starts_with('\t')) && !pairs.empty()) {
      pairs.back().second += " " + std::string(trim_ows(line));  // an obsolete folded line
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    pairs.emplace_back(text::ascii_lower(trim_ows(line.substr(0, colon))),
                       std::string(trim_ows(line.substr(colon + 1))));
  }
  for (auto& pair : pairs) pair.second = text::lossy_utf8(pair.second);
  return grouped(std::move(pairs));
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return text::equals_ignore_ascii_case(h.first, name);
  });
}

// libcurl's sentences start with a capital ("Couldn't connect"), which reads oddly after a
// colon; a first word with another capital in it is a name ("OpenSSL/3.0", "SSL") and keeps
// its case.
std::string lower_first(std::string text) {
  if (text.empty() || text[0] < 'A' || text[0] > 'Z') return text;
  const auto word_end = std::min(text.find_first_of(" :"), text.size());
  for (std::size_t i = 1; i < word_end; ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') return text;
  }
  text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The proxy variables, read once for the process: left to itself, libcurl reads up to five of
// them again for every transfer. The choice is libcurl's own (`<scheme>_proxy`, then
// `all_proxy`, each lower case first, an empty one as if unset, `no_proxy` excepting hosts),
// with one difference: libcurl reads only the lower-case `http_proxy` (upper case can be set
// by a CGI server from a request's Proxy header); Kestov is never run as CGI, so `HTTP_PROXY`
// counts as well when `http_proxy` is not set at all.
struct ProxyVariables {
  std::string http;  // the proxy of http URLs; empty: none
  std::string https;
  std::string no_proxy;

  static const ProxyVariables& instance() {
    static const ProxyVariables read = [] {
      const auto value = [](const char* name) -> std::string {
        const char* found = std::getenv(name);
        return found != nullptr ? std::string(found) : std::string();
      };
      const auto either = [&](const char* lower, const char* upper) {
        auto found = value(lower);
        return found.empty() ? value(upper) : found;
      };
      ProxyVariables variables;
      const std::string all = either("all_proxy", "ALL_PROXY");
      variables.http = value("http_proxy");
      if (variables.http.empty() && std::getenv("http_proxy") == nullptr) {
        variables.http = value("HTTP_PROXY");
      }
      if (variables.http.empty()) variables.http = all;
      variables.https = either("https_proxy", "HTTPS_PROXY");
      if (variables.https.empty()) variables.https = all;
      variables.no_proxy = either("no_proxy", "NO_PROXY");
      return variables;
    }();
    return read;
  }

  // The proxy of `target` the variables name; empty: none.
  const std::string& of(const url::Url& target) const {
    return target.scheme == "https" ? https : http;
  }
};

// The options every transfer on `transport` sets alike; a plain handle keeps them.
void set_common(CURL* e, Transport& transport) {
  curl_easy_setopt(e, CURLOPT_SHARE, transport.share());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, transport.opener());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &transport);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, transport.closer());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &transport);
  // No proxy, said outright: libcurl looks in the environment only when neither is set.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
}

// The header lines of one hop, in the order libcurl sends them.
std::vector<std::string> header_lines(const Hop& hop, bool has_body) {
  std::vector<std::string> lines = custom_lines(hop.client, hop.headers, has_body);
  if (hop.client.jar && !has_header(hop.headers, "cookie")) {
    if (auto cookie = hop.client.jar->cookies(hop.url)) lines.push_back("Cookie: " + *cookie);
  }
  return lines;
}

bool ssl_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR: case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM: case CURLE_SSL_CIPHER: case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: case CURLE_SSL_CLIENTCERT: case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> custom_lines(const Client& client, const Headers& headers,
                                      bool has_body) {
  std::vector<std::string> lines;
  lines.reserve(headers.size() + 4);
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would add a form content type to every body and wait for 100-continue on large
  // ones; neither is what the user wrote.
  if (has_body && !has_header(headers, "content-type")) lines.emplace_back("Content-Type:");
  if (!client.accept_any && !has_header(headers, "accept")) lines.emplace_back("Accept:");
  if (!has_header(headers, "expect")) lines.emplace_back("Expect:");
  return lines;
}

std::unique_ptr<Transfer> make_transfer(const Hop& hop, Transport& transport) {
  auto t = std::make_unique<Transfer>();
  t->transport = &transport;
  t->max_body = std::min(hop.client.max_body, kMaxBodyBytes);
  t->max_decoded = std::min(hop.client.max_decoded, kMaxDecodedBytes);
  t->consumer = hop.client.consumer;
  t->follow_redirects = hop.client.follow_redirects;
  Handle handle = transport.easy_handle();
  CURL* e = t->easy = handle.easy;
  url::Url target = hop.url;
  target.fragment.reset();  // a fragment never goes on the wire
  t->url = target.href();
  const auto& method = hop.method;
  const ProxyVariables& variables = ProxyVariables::instance();
  const std::string& proxy_variable = variables.of(target);
  const bool by_variable = !hop.client.proxy && !proxy_variable.empty();
  t->plain = method == "GET" && !hop.body && !hop.client.insecure && !hop.client.proxy &&
             !by_variable && !hop.client.identity;
  if (!handle.plain) set_common(e, transport);
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error.data());
  curl_easy_setopt(e, CURLOPT_USERAGENT, hop.client.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // Set on every transfer, 0 (libcurl's default) included: a kept handle may carry another.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(hop.client.connect_timeout
                                         ? std::max<std::int64_t>(1, hop.client.connect_timeout->count())
                                         : 0));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(hop.remaining ? std::max<std::int64_t>(1, hop.remaining->count())
                                                   : 0));
  if (hop.client.insecure) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (hop.client.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, hop.client.proxy->c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, network::kNoProxy.data());
  } else if (by_variable) {
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_variable.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, variables.no_proxy.c_str());
  }
  if (hop.client.identity) {
    t->identity = {const_cast<char*>(hop.client.identity->data()), hop.client.identity->size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &t->identity);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &t->identity);
  }

  const bool empty_body_method = method == "POST" || method == "PUT" || method == "PATCH";
  t->body = hop.body;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t->body || empty_body_method) {
    if (!t->body) t->body.emplace();  // "content-length: 0", as browsers send it
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The same lines as the handle's last transfer (a load test's users send one request again
  // and again) reuse its list.
  t->header_lines = header_lines(hop, t->body.has_value());
  if (handle.header_list && handle.header_lines == t->header_lines) {
    t->header_list = std::exchange(handle.header_list, nullptr);
  } else {
    if (handle.header_list) curl_slist_free_all(std::exchange(handle.header_list, nullptr));
    for (const auto& line : t->header_lines) {
      t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

Failure failure_of(const Transfer& t) {
  Failure failure{t.head_done ? Failure::Kind::Body : Failure::Kind::Send, {}};
  if (t.cancelled) {
    failure.causes.push_back("operation was cancelled");
    return failure;
  }
  if (t.too_large) {
    if (cap_of(t) < t.max_body) {
      failure.kind = Failure::Kind::Decode;
      failure.causes.push_back(fmt::format("the decoded response body is larger than {} MB",
                                           t.max_decoded >> 20));
      return failure;
    }
    failure.causes.push_back(body_too_large(t.max_body));
    return failure;
  }
  if (t.code == CURLE_BAD_CONTENT_ENCODING) failure.kind = Failure::Kind::Decode;
  if (t.code == CURLE_OPERATION_TIMEDOUT) {
    failure.causes.push_back("operation timed out");
    return failure;
  }
  failure.causes.push_back(lower_first(curl_easy_strerror(t.code)));
  const bool connecting = t.code == CURLE_COULDNT_CONNECT || t.code == CURLE_SEND_ERROR ||
                          t.code == CURLE_RECV_ERROR;
  if (connecting && t.os_errno != 0) {
    failure.causes.push_back(
        Error::io(std::error_code(static_cast<int>(t.os_errno), std::system_category()))
            .payload());
    return failure;
  }
  // libcurl's own detail says what TLS or decoding disliked; it is kept when it names no URL.
  const std::string detail(t.error.data());
  const bool useful = ssl_failure(t.code) || t.code == CURLE_BAD_CONTENT_ENCODING;
  if (useful && !detail.empty() && detail.find("://") == std::string::npos) {
    failure.causes.push_back(lower_first(std::string(trim_ows(detail))));
  }
  return failure;
}

bool redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> first(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace kestov::http::detail

namespace kestov::http {
namespace {

// libcurl's test for a header among its lines: the name, then ':' or ';'.
bool line_names(std::string_view line, std::string_view name) {
  return line.size() > name.size() &&
         text::equals_ignore_ascii_case(line.substr(0, name.size()), name) &&
         (line[name.size()] == ':' || line[name.size()] == ';');
}

const std::string* line_named(const std::vector<std::string>& lines, std::string_view name) {
  const auto found = std::ranges::find_if(
      lines, [&](const std::string& line) { return line_names(line, name); });
  return found != lines.end() ? &*found : nullptr;
}

bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == ' ' || c == '\t'; });
}

// What libcurl writes of one of its header lines: "Name: value" as it is, "Name;" as "Name:",
// nothing for a line without a value (it only removes a header of libcurl's own), and never
// a Host line, which has its own place.
void append_line(std::string& out, std::string_view line) {
  const auto colon = line.find(':');
  std::string_view name;
  if (colon == std::string_view::npos) {
    const auto semicolon = line.find(';');
    if (semicolon == std::string_view::npos || semicolon == 0 ||
        semicolon + 1 != line.size()) {
      return;
    }
    name = line.substr(0, semicolon);
  } else {
    if (colon == 0 || blank(line.substr(colon + 1))) return;
    name = line.substr(0, colon);
  }
  if (text::equals_ignore_ascii_case(name, "host")) return;
  if (colon == std::string_view::npos) {
    out.append(name).append(":\r\n");
    return;
  }
  out.append(line).append("\r\n");
}

}  // namespace

Coding with_coding(Coding so_far, std::string_view value) {
  if (so_far == Coding::Undecodable) return so_far;
  // A misconfigured server (`Content-Encoding: UTF-8` is common) must not cost the user the
  // response: with one coding libcurl cannot decode, the body is kept as it came.
  while (!value.empty()) {
    const auto comma = value.find(',');
    const auto coding = text::trim(value.substr(0, comma));
    if (!coding.empty() && !detail::decodable(coding)) return Coding::Undecodable;
    if (!coding.empty() && !text::equals_ignore_ascii_case(coding, "identity") &&
        !text::equals_ignore_ascii_case(coding, "none")) {
      so_far = Coding::Decoded;
    }
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return so_far;
}

Roots default_roots() {
  Roots roots;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return roots;
  char* file = nullptr;
  char* folder = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &file) == CURLE_OK && file) roots.file = file;
  if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder) == CURLE_OK && folder) {
    roots.folder = folder;
  }
  curl_easy_cleanup(easy);
  return roots;
}

std::string body_too_large(std::uint64_t max_body) {
  return max_body == kMaxBodyBytes
             ? std::string("the response body is larger than 1 GB")
             : fmt::format("the response body is larger than {} bytes", max_body);
}

Result<std::optional<Wire>> wire(const BuiltRequest& prepared) {
  auto ready = detail::ready(prepared);
  if (!ready) return fail(std::move(ready).error());
  const Client& client = prepared.client;
  Wire out;
  out.url = ready->url ? std::move(*ready->url) : *prepared.url;
  out.url.fragment.reset();
  const url::Url& target = out.url;
  // The proxy variables are not matched against no_proxy here: a test they may concern goes
  // through libcurl, which knows its own rules.
  const bool proxied = client.proxy || !detail::ProxyVariables::instance().of(target).empty();
  const bool expects = detail::has_header(prepared.headers, "expect");
  if (proxied || client.identity || client.connect_timeout || !target.username.empty() ||
      !target.password.empty() || !target.host || target.host->empty() ||
      target.host->ends_with('.') || expects || prepared.method == "CONNECT") {
    return std::nullopt;
  }
  Headers dropped;
  const Headers* headers = &prepared.headers;
  if (ready->drop_framing) {
    dropped = prepared.headers;
    detail::drop(dropped, {"content-length", "transfer-encoding"});
    headers = &dropped;
  }
  const std::string& method = prepared.method;
  out.head_only = method == "HEAD";
  const bool sends_body =
      !out.head_only && (prepared.body || method == "POST" || method == "PUT" || method == "PATCH");
  const auto lines = detail::custom_lines(client, *headers, prepared.body || sends_body);
  std::string& head = out.head;
  head.append(method).append(" ").append(target.target()).append(" HTTP/1.1\r\n");
  if (const std::string* host = line_named(lines, "Host")) {
    // libcurl keeps what follows the name's five characters, whatever their case was.
    if (*host != "Host:") head.append("Host:").append(host->substr(5)).append("\r\n");
  } else {
    head.append("Host: ").append(*target.host);
    if (target.port) head.append(":").append(std::to_string(*target.port));
    head.append("\r\n");
  }
  if (!client.user_agent.empty() && !line_named(lines, "User-Agent")) {
    head.append("User-Agent: ").append(client.user_agent).append("\r\n");
  }
  if (!line_named(lines, "Accept")) head.append("Accept: */*\r\n");
  if (!line_named(lines, "Accept-Encoding")) {
    head.append("Accept-Encoding: ").append(detail::kAcceptEncoding).append("\r\n");
  }
  for (const std::string& line : lines) append_line(head, line);
  out.asks_jar = client.jar && !detail::has_header(*headers, "cookie");
  if (sends_body) {
    const std::string_view body = prepared.body ? std::string_view(*prepared.body) : "";
    out.tail.reserve(body.size() + 32);
    out.tail.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    out.tail.append(body);
  } else {
    out.tail = "\r\n";
  }
  return out;
}

}  // namespace kestov::http
