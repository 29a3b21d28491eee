/*
 * Converts between saved requests and curl command lines, in both directions. For reading, `parse`
 * splits the text into words, `read_options` looks up the options in `kOptions`, and `apply`
 * collects their effects in a `Command`. The request is built from that `Command` after the last
 * word, because -G, -I, --json and -d may come in any order and change one another's meaning. What
 * cannot be kept becomes a warning, and an error is returned when no request can be made. For
 * writing, `export_command` gathers the options first and puts the address in last, since an API
 * key may still extend it.
 */
#include "interchange/curl.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/shell_words.hpp"
#include "base/text.hpp"
#include "engine/protocols.hpp"
#include "model/request.hpp"

namespace kestov::curl {
namespace {

// Used for the request's own headers and for an API key sent as a header, so an empty value is
// written the same way in both.
std::string header_text(std::string_view key, std::string_view value) {
  // curl sends "Key;" as a header with an empty value; "Key:" would remove the header.
  return value.empty() ? fmt::format("{};", key) : fmt::format("{}: {}", key, value);
}

}  // namespace

// A single-quoted shell string cannot hold a single quote, so each one closes the string, adds an
// escaped quote and opens a new string: it's becomes 'it'\''s'. Empty text gives '', which the
// shell still passes on as a word.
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

// The query is encoded as a JSON string, but `variables` is pasted in as written, so it must
// already be JSON text. Variables of nothing but white space are dropped with their key.
std::string graphql_body(std::string_view query, std::string_view variables) {
  // With the `replace` handler, invalid UTF-8 in the query becomes replacement characters; the
  // library's default would throw.
  const std::string query_text = nlohmann::json(std::string(query))
                                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string_view trimmed = text::trim(variables);
  // Doubled braces are fmt's escape for one brace, so the query "{ me }" comes out as {"query":"{
  // me }"}.
  if (trimmed.empty()) return fmt::format("{{\"query\":{}}}", query_text);
  return fmt::format("{{\"query\":{},\"variables\":{}}}", query_text, trimmed);
}

// Works in a fixed order: headers, authorization, body, then the method flag, which depends on the
// method that the chosen body options make curl use.
std::string export_command(const model::Request& request) {
  std::string address = request.address();
  std::vector<std::string> options;
  for (const model::Header& header : request.headers) {
    if (!header.enabled || text::trim(header.key).empty()) continue;
    options.push_back("-H " + quote(header_text(header.key, header.value)));
  }
  // Authorization is written as curl options, except for an API key in the query, which changes
  // `address` instead. A kind with no branch here adds nothing to the command.
  if (request.auth) {
    std::visit(
        [&](const auto& auth) {
          using T = std::decay_t<decltype(auth)>;
          if constexpr (std::is_same_v<T, model::auth::Bearer>) {
            options.push_back("-H " + quote("Authorization: Bearer " + auth.token));
          } else if constexpr (std::is_same_v<T, model::auth::Basic>) {
            // The colon is written even when the password is empty; with a bare user name curl
            // would stop and ask for a password.
            options.push_back("-u " + quote(auth.username + ":" + auth.password));
          } else if constexpr (std::is_same_v<T, model::auth::ApiKey>) {
            if (auth.in_query) {
              // The first query parameter needs "?" and a later one "&", so an address that
              // already has "?a=1" is continued with "&".
              const char* joint = address.find('?') == std::string::npos ? "?" : "&";
              address = fmt::format("{}{}{}={}", address, joint, auth.key, auth.value);
            } else {
              options.push_back("-H " + quote(header_text(auth.key, auth.value)));
            }
          } else if constexpr (std::is_same_v<T, model::auth::OAuth2> ||
                               std::is_same_v<T, model::auth::OAuth2Code>) {
            // A placeholder that whoever runs the command has to replace with a token.
            options.push_back("-H " + quote("Authorization: Bearer <access token>"));
          }
        },
        *request.auth);
  }
  // A copy, because a GraphQL request replaces the saved body text with the one built from its
  // query and variables.
  std::optional<std::string> body = request.body;
  if (request.graphql) {
    options.push_back("-H 'Content-Type: application/json'");
    body = graphql_body(request.graphql->query, request.graphql->variables);
  }
  // The method curl picks by itself from the options written so far. -X is added only when the
  // request's method differs: a POST with a body needs none, while a PUT with the same body gets
  // "-X PUT".
  std::string implied = "GET";
  // Tracks whether a part was really written. A form whose parts are all disabled or unnamed
  // leaves this false, and the request's text body, if it has one, is used.
  bool form_written = false;
  if (!request.graphql) {
    for (const model::FormPart& part : request.form) {
      if (!part.enabled || part.key.empty()) continue;
      form_written = true;
      // -F is what makes curl read "@path" as a file. Text parts use --form-string, where a value
      // that begins with "@" or "<" stays plain text.
      options.push_back(part.file ? "-F " + quote(fmt::format("{}=@{}", part.key, part.value))
                                  : "--form-string " +
                                        quote(fmt::format("{}={}", part.key, part.value)));
    }
  }
  // One kind of body is written at most: form parts come first, then the body file, then the text
  // body.
  if (form_written) {
    implied = "POST";
  } else if (request.body_file && request.form.empty() && !request.graphql) {
    // --data-binary sends the file byte for byte, whereas -d would strip its line breaks.
    options.push_back("--data-binary " + quote("@" + *request.body_file));
    implied = "POST";
  } else if (body) {
    // --data-raw, unlike -d, does not take a body that begins with "@" as a file name.
    options.push_back("--data-raw " + quote(*body));
    implied = "POST";
  }
  // Upper case, so that a saved "post" matches the implied "POST" and adds no flag.
  const std::string method = text::ascii_upper(request.method);
  std::string flag;
  // "-X HEAD" would change only the word sent and leave curl waiting for a response body; --head
  // makes it expect none.
  if (method == "HEAD") {
    flag = " --head";
  } else if (method != implied) {
    // A method from an imported file could hold shell syntax: quote anything but a token.
    const bool token = !method.empty() && method.find_first_not_of(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") == std::string::npos;
    flag = " -X " + (token ? method : quote(method));
  }
  // curl reads {a,b} and [1-3] in a URL as patterns and sends one request per expansion (a
  // saved DELETE would delete several things); "filter[title]=x" it refuses as a bad range.
  if (address.find_first_of("[]{}") != std::string::npos) flag = " --globoff" + flag;
  // `flag` brings its own leading blank, so an empty one leaves a single blank between curl and
  // the address. With a PUT the line starts "curl -X PUT '".
  std::string out = fmt::format("curl{} {}", flag, quote(address));
  // The backslash and line break continue the shell command; the last option has no backslash
  // after it, so the command ends there.
  for (const std::string& option : options) out += " \\\n  " + option;
  return out;
}

std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is read as unsigned because it indexes `kHex`: a signed char above 0x7F would shift
  // to a negative index.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += char(c);
    } else {
      out += '%';
      // The upper four bits give the first digit and the lower four the second: a blank, 0x20,
      // gives 2 and 0, so "%20". A character of several UTF-8 bytes gets one such group per byte.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// The options read from a command, before they become a request.
struct Command {
  // The first URL wins, whether it came from --url or as a bare word; later ones become warnings.
  std::optional<std::string> url;
  // Set by the last -X whose value is a valid token. `parse` ranks it above `head` and above the
  // POST that a body implies.
  std::optional<std::string> method;
  bool head = false;
  bool get = false;
  std::vector<model::Header> headers;
  // The pieces of the -d family and --json in command order, already escaped where the option asks
  // for it. `parse` joins them into the body, or into the query when `get` is set.
  std::vector<std::string> data;
  // Makes `parse` add JSON Content-Type and Accept headers where the command has none of its own.
  bool json = false;
  std::vector<model::FormPart> form;
  // One slot for -u and --oauth2-bearer: the later of the two replaces the earlier.
  std::optional<model::Auth> auth;
  // Joined with "; " into one Cookie header at the end.
  std::vector<std::string> cookies;
  // Kept apart from `data`, because these pieces go into the URL with or without -G.
  std::vector<std::string> query;
  std::optional<std::uint64_t> timeout_ms;
  std::vector<std::string> warnings;
};

// How an option is read: whether it takes a value, and what it does with it.
enum class Does {
  // `takes_value` decides which of these consume a value, and `apply` what each one does; a new
  // entry has to fit both.
  Url, Method, Header, Data, DataRaw, DataBinary, DataUrlencode, Json, Form, FormString, User,
  UserAgent, Referer, Cookie, Head, Get, MaxTime, Insecure, Bearer, UrlQuery,
  Quiet,        // only changes what curl prints or where: nothing to take over
  QuietValue,   // the same, with a value
  Ignored,      // changes the transfer in a way a saved request cannot hold
  IgnoredValue, // the same, with a value
};

// Long names are stored without their dashes, as `read_options` strips them before the search.
struct Option {
  char short_name;  // 0 when the option has only a long name
  std::string_view long_name;
  Does does;
};

// Options that take a value need a row even when they are ignored. A name not found here is taken
// to have no value, so the word after it would be read as the URL.
constexpr Option kOptions[] = {
    {0, "url", Does::Url},
    {'X', "request", Does::Method},
    {'H', "header", Does::Header},
    {'d', "data", Does::Data},
    {0, "data-ascii", Does::Data},
    {0, "data-raw", Does::DataRaw},
    {0, "data-binary", Does::DataBinary},
    {0, "data-urlencode", Does::DataUrlencode},
    {0, "json", Does::Json},
    {'F', "form", Does::Form},
    {0, "form-string", Does::FormString},
    {'u', "user", Does::User},
    {'A', "user-agent", Does::UserAgent},
    {'e', "referer", Does::Referer},
    {'b', "cookie", Does::Cookie},
    {'I', "head", Does::Head},
    {'G', "get", Does::Get},
    {'m', "max-time", Does::MaxTime},
    {'k', "insecure", Does::Insecure},
    {0, "oauth2-bearer", Does::Bearer},
    {0, "url-query", Does::UrlQuery},
    // Kestov follows redirects and decompresses answers on its own.
    {'L', "location", Does::Quiet},
    {0, "compressed", Does::Quiet},
    {'s', "silent", Does::Quiet},
    {'S', "show-error", Does::Quiet},
    {'v', "verbose", Does::Quiet},
    {'i', "include", Does::Quiet},
    {'f', "fail", Does::Quiet},
    {0, "fail-with-body", Does::Quiet},
    {'#', "progress-bar", Does::Quiet},
    {0, "no-progress-meter", Does::Quiet},
    {'N', "no-buffer", Does::Quiet},
    {'g', "globoff", Does::Quiet},
    {'o', "output", Does::QuietValue},
    {'w', "write-out", Does::QuietValue},
    {'D', "dump-header", Does::QuietValue},
    {0, "trace", Does::QuietValue},
    {0, "trace-ascii", Does::QuietValue},
    {0, "stderr", Does::QuietValue},
    {'x', "proxy", Does::IgnoredValue},
    {'U', "proxy-user", Does::IgnoredValue},
    {'E', "cert", Does::IgnoredValue},
    {0, "key", Does::IgnoredValue},
    {0, "cacert", Does::IgnoredValue},
    {0, "capath", Does::IgnoredValue},
    {0, "cert-type", Does::IgnoredValue},
    {0, "key-type", Does::IgnoredValue},
    {0, "pass", Does::IgnoredValue},
    {'c', "cookie-jar", Does::IgnoredValue},
    {'T', "upload-file", Does::IgnoredValue},
    {'K', "config", Does::IgnoredValue},
    {'r', "range", Does::IgnoredValue},
    {'C', "continue-at", Does::IgnoredValue},
    {'y', "speed-time", Does::IgnoredValue},
    {'Y', "speed-limit", Does::IgnoredValue},
    {'z', "time-cond", Does::IgnoredValue},
    {'t', "telnet-option", Does::IgnoredValue},
    {'Q', "quote", Does::IgnoredValue},
    {'P', "ftp-port", Does::IgnoredValue},
    {0, "connect-timeout", Does::IgnoredValue},
    {0, "resolve", Does::IgnoredValue},
    {0, "connect-to", Does::IgnoredValue},
    {0, "retry", Does::IgnoredValue},
    {0, "retry-delay", Does::IgnoredValue},
    {0, "retry-max-time", Does::IgnoredValue},
    {0, "limit-rate", Does::IgnoredValue},
    {0, "max-redirs", Does::IgnoredValue},
    {0, "interface", Does::IgnoredValue},
    {0, "dns-servers", Does::IgnoredValue},
    {0, "unix-socket", Does::IgnoredValue},
    {0, "abstract-unix-socket", Does::IgnoredValue},
    {0, "aws-sigv4", Does::IgnoredValue},
    {0, "variable", Does::IgnoredValue},
    {0, "request-target", Does::IgnoredValue},
    {0, "tls-max", Does::IgnoredValue},
    {0, "ciphers", Does::IgnoredValue},
    {'0', "http1.0", Does::Ignored},
    {0, "http1.1", Does::Ignored},
    {0, "http2", Does::Ignored},
    {0, "http2-prior-knowledge", Does::Ignored},
    {0, "http3", Does::Ignored},
    {'4', "ipv4", Does::Ignored},
    {'6', "ipv6", Does::Ignored},
    {'1', "tlsv1", Does::Ignored},
    {0, "tlsv1.2", Does::Ignored},
    {0, "tlsv1.3", Does::Ignored},
    {'j', "junk-session-cookies", Does::Ignored},
    {0, "digest", Does::Ignored},
    {0, "ntlm", Does::Ignored},
    {0, "negotiate", Does::Ignored},
    {0, "anyauth", Does::Ignored},
    {0, "basic", Does::Quiet},
    {0, "path-as-is", Does::Ignored},
    {'n', "netrc", Does::Ignored},
    {0, "tcp-nodelay", Does::Quiet},
};

// Lists the kinds without a value and lets the rest take one. A new flag kind must be added to the
// first group, or it would swallow the word after it.
bool takes_value(Does does) {
  switch (does) {
    case Does::Head: case Does::Get: case Does::Insecure: case Does::Quiet: case Does::Ignored:
      return false;
    default:
      return true;
  }
}

// Returns null for a letter without a row, which `read_options` turns into a warning. The pointer
// refers to the constant table and stays valid.
const Option* by_short(char name) {
  for (const Option& option : kOptions) {
    if (option.short_name == name) return &option;
  }
  return nullptr;
}

// `name` comes without the leading dashes and must match in full.
const Option* by_long(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.long_name == name) return &option;
  }
  return nullptr;
}

// The characters HTTP allows in a method or header name. Blanks, colons and line breaks are
// outside the set, so such a name cannot spill into the rest of its line; empty text is refused
// too.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
  });
}

// A line break would end a header or request line early. Other control characters, such as a tab,
// pass this check.
bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) {
    return c == '\r' || c == '\n' || c == '\0';
  });
}

std::string file_warning(std::string_view what, std::string_view file) {
  return fmt::format("{} reads the local file {}, which Kestov does not read: left out", what,
                     file);
}

// --data-urlencode's forms: "content", "=content", "name=content", "@file", "name@file".
std::optional<std::string> urlencoded(std::string_view value, Command& command) {
  const std::size_t equals = value.find('=');
  const std::size_t at = value.find('@');
  // Whichever of "=" and "@" comes first decides the form: "name@file" names a file, while
  // "mail=a@b" is a name with content.
  if (at != std::string_view::npos && (equals == std::string_view::npos || at < equals)) {
    command.warnings.push_back(file_warning("--data-urlencode", value.substr(at + 1)));
    return std::nullopt;
  }
  if (equals == std::string_view::npos) return escape(value);
  // The leading "=" only marks that there is no name and is not sent: "=a&b" becomes "a%26b".
  if (equals == 0) return escape(value.substr(1));
  // Only the content is escaped and the name is kept as written, so "q=a b" becomes "q=a%20b".
  return fmt::format("{}={}", value.substr(0, equals), escape(value.substr(equals + 1)));
}

// Adds one header to the command or explains in a warning why not. `option` is the option as the
// user wrote it and is used only in the text about a file.
void header(std::string_view value, std::string_view option, Command& command) {
  if (value.starts_with('@')) {
    command.warnings.push_back(file_warning(option, value.substr(1)));
    return;
  }
  std::string key;
  std::string text;
  const std::size_t colon = value.find(':');
  const std::size_t semicolon = value.find(';');
  // The semicolon form counts only without a colon and with nothing but white space after the
  // semicolon. "Accept: a;q=1" therefore goes to the branch below and keeps its semicolon.
  if (colon == std::string_view::npos && semicolon != std::string_view::npos &&
      text::trim(value.substr(semicolon + 1)).empty()) {
    key = std::string(text::trim(value.substr(0, semicolon)));  // "Key;": an empty value
  } else if (colon != std::string_view::npos) {
    key = std::string(text::trim(value.substr(0, colon)));
    text = std::string(text::trim(value.substr(colon + 1)));
    if (text.empty()) {
      command.warnings.push_back(fmt::format(
          "the header \"{}\" removes one of curl's own headers: left out", text::printable(value)));
      return;
    }
  }
  // Text with neither a colon nor a closing semicolon arrives here with an empty key, which
  // `is_token` refuses, so one check covers both bad names and missing ones.
  if (!is_token(key) || has_control(text)) {
    command.warnings.push_back(
        fmt::format("the header \"{}\" is not a valid header: left out", text::printable(value)));
    return;
  }
  command.headers.push_back({std::move(key), std::move(text), true});
}

// `literal` is set for --form-string, where a leading "@" or "<" belongs to the value. Without it
// these mark a local file, and the field is left out.
void form(std::string_view value, bool literal, Command& command) {
  const std::size_t equals = value.find('=');
  // Splits at the first "=", so "a=b=c" is the field "a" with the value "b=c". With "=" at the
  // start there would be no name to store.
  if (equals == std::string_view::npos || equals == 0) {
    command.warnings.push_back(
        fmt::format("the form field \"{}\" has no name: left out", text::printable(value)));
    return;
  }
  const std::string_view key = value.substr(0, equals);
  const std::string_view content = value.substr(equals + 1);
  if (!literal && (content.starts_with('@') || content.starts_with('<'))) {
    command.warnings.push_back(
        file_warning(fmt::format("the form field {}", key), content.substr(1)));
    return;
  }
  command.form.push_back({std::string(key), std::string(content), false, true});
}

// Turns curl's seconds, which may have a fraction, into milliseconds: "2.5" is stored as 2500. On
// a bad value the timeout set before, if any, stays.
void timeout(std::string_view value, Command& command) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The whole text must be a number, so "5s" is refused. The test is written as !(seconds > 0) so
  // that a NaN fails too, and the limit of 365 days keeps the rounded value far within the integer
  // range.
  if (error != std::errc() || end != value.data() + value.size() || !(seconds > 0) ||
      seconds > 86400.0 * 365) {
    command.warnings.push_back(
        fmt::format("--max-time {} is not a number of seconds: left out", text::printable(value)));
    return;
  }
  command.timeout_ms = std::uint64_t(std::llround(seconds * 1000));
}

// Carries out one option. `shown` is its spelling in the command, for warnings, and `value` is
// empty for options that take none.
void apply(const Option& option, std::string_view shown, std::string_view value,
           Command& command) {
  switch (option.does) {
    case Does::Url:
      if (command.url) {
        command.warnings.push_back(
            fmt::format("extra URL {} ignored: a request has one", text::printable(value)));
      } else {
        command.url = std::string(value);
      }
      break;
    case Does::Method:
      // A refused method leaves `method` as it was, so `parse` can still derive one from the other
      // options.
      if (is_token(value)) {
        command.method = std::string(value);
      } else {
        command.warnings.push_back(
            fmt::format("{} {} is not an HTTP method: left out", shown, text::printable(value)));
      }
      break;
    case Does::Header: header(value, shown, command); break;
    case Does::Data:
    case Does::DataBinary:
      // For these options a leading "@" names a file; --data-raw below takes the same text as
      // data.
      if (value.starts_with('@')) {
        command.warnings.push_back(file_warning(shown, value.substr(1)));
      } else {
        command.data.emplace_back(value);
      }
      break;
    case Does::DataRaw: command.data.emplace_back(value); break;
    case Does::DataUrlencode:
      if (auto encoded = urlencoded(value, command)) command.data.push_back(std::move(*encoded));
      break;
    case Does::Json:
      command.json = true;
      if (value.starts_with('@')) {
        command.warnings.push_back(file_warning(shown, value.substr(1)));
      } else {
        command.data.emplace_back(value);
      }
      break;
    case Does::Form: form(value, false, command); break;
    case Does::FormString: form(value, true, command); break;
    case Does::User: {
      const std::size_t colon = value.find(':');
      model::auth::Basic basic;
      // Only the first colon separates, so "ann:a:b" gives the password "a:b". Without a colon the
      // length is npos, the whole value is the user name and the password stays empty.
      basic.username = std::string(value.substr(0, colon));
      if (colon != std::string_view::npos) basic.password = std::string(value.substr(colon + 1));
      command.auth = basic;
      break;
    }
    case Does::UserAgent: header("User-Agent: " + std::string(value), shown, command); break;
    case Does::Referer: {
      std::string_view referer = value;
      // ";auto" tells curl to set the referer itself on redirects and is not part of the value.
      // When nothing else is left, no header is added and no warning given.
      if (referer.ends_with(";auto")) referer.remove_suffix(5);
      if (!referer.empty()) header("Referer: " + std::string(referer), shown, command);
      break;
    }
    case Does::Cookie:
      // curl takes a -b value without "=" as the name of a cookie file.
      if (value.find('=') == std::string_view::npos) {
        command.warnings.push_back(
            file_warning(fmt::format("{} (a cookie file)", shown), value));
      } else {
        command.cookies.emplace_back(value);
      }
      break;
    case Does::Head: command.head = true; break;
    case Does::Get: command.get = true; break;
    case Does::MaxTime: timeout(value, command); break;
    case Does::Insecure:
      command.warnings.push_back(
          fmt::format("{} was not taken over: Kestov checks certificates unless its network "
                      "settings say otherwise",
                      shown));
      break;
    case Does::Bearer: command.auth = model::auth::Bearer{std::string(value)}; break;
    case Does::UrlQuery: {
      std::string encoded;
      // A leading "+" means the rest is already encoded and is taken as it is. Otherwise the forms
      // of --data-urlencode apply, and a file form has left its warning and adds no piece.
      if (value.starts_with('+')) {
        encoded = std::string(value.substr(1));
      } else if (auto pair = urlencoded(value, command)) {
        encoded = std::move(*pair);
      } else {
        break;
      }
      command.query.push_back(std::move(encoded));
      break;
    }
    case Does::Quiet:
    case Does::QuietValue: break;
    case Does::Ignored: command.warnings.push_back(fmt::format("ignored option {}", shown)); break;
    case Does::IgnoredValue:
      command.warnings.push_back(
          fmt::format("ignored option {} {}", shown, text::printable(value)));
      break;
  }
}

Error missing_value(std::string_view shown) {
  return Error::parse(fmt::format("the curl option {} needs a value", shown));
}

// Starts at index 1, past the program name. When an option takes its value from the next word, `i`
// moves on as well, so that word is not read again as an option or URL.
Result<Command> read_options(const std::vector<std::string>& words) {
  Command command;
  bool options = true;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    // After "--" words are no longer options, even if they begin with a dash.
    if (options && word == "--") {
      options = false;
      continue;
    }
    if (options && word.starts_with("--")) {
      const Option* option = by_long(std::string_view(word).substr(2));
      if (!option) {
        command.warnings.push_back(fmt::format("ignored option {}", text::printable(word)));
        continue;
      }
      std::string_view value;
      if (takes_value(option->does)) {
        // Checked before `i` moves, so the last word of the command is never overrun.
        if (i + 1 == words.size()) return fail(missing_value(word));
        value = words[++i];
      }
      apply(*option, word, value, command);
      continue;
    }
    // A lone "-" fails the size test and falls through to the plain words below.
    if (options && word.size() > 1 && word.starts_with('-')) {
      // A cluster of short options ("-sSL"); one that takes a value takes the rest of the
      // word ("-XPOST") or else the next word.
      for (std::size_t j = 1; j < word.size(); ++j) {
        const std::string shown = fmt::format("-{}", word[j]);
        const Option* option = by_short(word[j]);
        if (!option) {
          command.warnings.push_back(fmt::format("ignored option {}", text::printable(shown)));
          continue;
        }
        if (!takes_value(option->does)) {
          apply(*option, shown, {}, command);
          continue;
        }
        std::string_view value;
        if (j + 1 < word.size()) {
          value = std::string_view(word).substr(j + 1);
        } else if (i + 1 < words.size()) {
          value = words[++i];
        } else {
          return fail(missing_value(shown));
        }
        apply(*option, shown, value, command);
        // The value has used up the rest of the word, so its letters must not be read as options.
        break;
      }
      continue;
    }
    if (!command.url) {
      command.url = word;
    } else {
      command.warnings.push_back(
          fmt::format("extra argument {} ignored", text::printable(word)));
    }
  }
  return command;
}

// The name of an imported request: the method and the URL's path ("GET /users").
std::string request_name(std::string_view method, std::string_view url) {
  // Cuts away the scheme, then the query and fragment, and keeps what starts at the first slash:
  // "host/users?page=2" is named by "/users", and a bare "host" by the host itself.
  std::string_view rest = url;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  // Done before the search for a slash, so that one inside a query, as in "host?next=/a", is not
  // taken for the start of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? rest : rest.substr(slash);
  if (path.empty() || path == "/") path = slash == std::string_view::npos ? rest : path;
  std::string name = fmt::format("{} {}", method, path);
  if (name.size() > 100) name = text::cut(name, 100);
  return name;
}

}  // namespace

bool looks_like_command(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' ||
                                 text[start] == '\n' || text[start] == '\r')) {
    ++start;
  }
  const std::string_view rest = text.substr(start);
  if (!rest.starts_with("curl")) return false;
  // The character after the word must end it, so text that starts with "curly" or "curl:" is not a
  // command. A backslash counts because a line continuation may follow at once.
  return rest.size() == 4 || rest[4] == ' ' || rest[4] == '\t' || rest[4] == '\n' ||
         rest[4] == '\r' || rest[4] == '\\';
}

// First come the checks that can fail for lack of a command or URL, then the URL and body, the
// headers, and last the method and name, which depend on what was settled before.
Result<Parsed> parse(std::string_view text) {
  auto words = curl::words(text);
  if (!words) return fail(std::move(words).error());
  if (words->empty() || (*words)[0] != "curl") {
    return fail(Error::parse("not a curl command: it must start with the word curl"));
  }
  auto command = read_options(*words);
  if (!command) return fail(std::move(command).error());
  if (!command->url || text::trim(*command->url).empty()) {
    return fail(Error::parse("the curl command has no URL"));
  }

  std::string url(text::trim(*command->url));
  // curl reads an address without a scheme as http; a {{variable}} start is left for the user.
  if (url.find("://") == std::string::npos && !url.starts_with("{{")) url = "http://" + url;

  // Pieces of --url-query come first; data moved here by -G is added after them as one piece.
  std::vector<std::string> query = std::move(command->query);
  std::optional<std::string> body;
  if (!command->data.empty()) {
    std::string joined;
    for (const std::string& piece : command->data) {
      // Two options -d a=1 -d b=2 become "a=1&b=2".
      if (!joined.empty()) joined += '&';
      joined += piece;
    }
    if (command->get) {
      // `body` stays unset in this case, so the method below is not turned into POST.
      query.push_back(std::move(joined));
    } else {
      body = std::move(joined);
    }
  }
  for (const std::string& piece : query) {
    // The query belongs before the fragment, so the fragment is set aside and put back for each
    // piece. "host/p#top" with "a=1" and then "b=2" ends as "host/p?a=1&b=2#top".
    const std::size_t hash = url.find('#');
    std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
    if (hash != std::string::npos) url.resize(hash);
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += piece;
    url += fragment;
  }
  // The engine sends the URL trimmed; stored the same way, what is shown is what is sent.
  url = std::string(text::trim(url));
  // Checked after -G moved the data into the query: no line break or NUL reaches the wire.
  if (has_control(url)) {
    return fail(Error::parse("the curl command's URL holds a line break or a NUL byte"));
  }
  // A request is given one of the two here, and the form wins.
  if (body && !command->form.empty()) {
    command->warnings.push_back("the command sends both a form and a body: the body was left out");
    body.reset();
  }

  Parsed out;
  model::Request& request = out.request;
  request.url = std::move(url);
  request.headers = std::move(command->headers);
  if (!command->cookies.empty()) {
    std::string cookie;
    for (const std::string& piece : command->cookies) {
      if (!cookie.empty()) cookie += "; ";
      cookie += piece;
    }
    request.headers.push_back({"Cookie", std::move(cookie), true});
  }
  // Looks at the request's headers at the moment of the call, so it sees the Cookie header and
  // those added just before.
  auto has_header = [&](std::string_view key) {
    return std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& header) {
      return text::equals_ignore_ascii_case(header.key, key);
    });
  };
  if (command->json) {
    // A header given with -H wins over the default, whatever the case of its name.
    if (!has_header("Content-Type")) request.headers.push_back({"Content-Type", "application/json", true});
    if (!has_header("Accept")) request.headers.push_back({"Accept", "application/json", true});
  } else if (body && !has_header("Content-Type")) {
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded", true});
  }
  request.body = std::move(body);
  request.form = std::move(command->form);
  request.auth = std::move(command->auth);
  if (command->timeout_ms) request.settings = model::Settings{command->timeout_ms, std::nullopt};

  std::string method = "GET";
  // From here each later rule overrides the one before: POST for a body or form, then HEAD for -I,
  // then the method of -X.
  if (request.body || !request.form.empty()) method = "POST";
  if (command->head) method = "HEAD";
  if (command->method) {
    // These words mark other kinds of saved request; a curl command only sends HTTP.
    if (protocols::marked_by(*command->method)) {
      out.warnings.push_back(
          fmt::format("-X {} is not an HTTP method: left out", *command->method));
    } else {
      method = *command->method;
    }
  }
  request.method = std::move(method);
  // Comes after the method and URL have their final form, since the name is made of both.
  request.name = request_name(request.method, request.url);
  // Puts the warnings of reading the options first and the one about -X, if there is one, after
  // them.
  command->warnings.insert(command->warnings.end(), out.warnings.begin(), out.warnings.end());
  out.warnings = std::move(command->warnings);
  return out;
}

Result<model::Collection> import(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return fail(std::move(parsed).error());
  model::Collection collection;
  // The name is copied here because the next line moves the request away.
  collection.name = parsed->request.name;
  collection.requests.emplace_back("", std::move(parsed->request));
  collection.warnings = std::move(parsed->warnings);
  return collection;
}

}  // namespace kestov::curl
