/*
 * Parses text into a Url and turns a Url back into text, an origin or a request target. parse
 * trims the input, looks for a scheme, then hands the rest to parse_authority, to parse_relative
 * or to its own path-only branches. The pieces go through parse_host, parse_path and
 * set_query_fragment, which encode as they go, so href only joins members. The scheme must be set
 * first, because Url::special decides on backslashes, host rules and the query's encode set. No
 * state is kept between calls; parsed and parse_known reuse a result only when the caller passes
 * it in.
 */
#include "base/url.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include <fmt/format.h>
#include <unicode/uidna.h>

namespace kestov::url {
namespace {

constexpr std::string_view kNoOrigin = "enter a full address, starting with http:// or https://";

// One row serves two questions: is_special asks whether the scheme is listed, default_port asks
// for its port. "file" is listed without a port, so an absent default port does not mean that a
// scheme is not special.
struct Special {
  std::string_view scheme;
  std::optional<std::uint16_t> port;
};
constexpr Special kSpecial[] = {
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", std::nullopt},
};

bool is_special(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.scheme == scheme) return true;
  }
  return false;
}

// ASCII only and independent of the locale; bytes of a UTF-8 sequence are neither letters nor
// digits here, and lower leaves them alone.
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Shortens the error returns of functions that yield a Url; the host parsers yield strings and
// call fail directly.
Result<Url> failure(std::string_view why) { return fail(Error::message(std::string(why))); }

// The percent-encode sets of the URL standard, from the smallest up.
enum class Set { Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Tests the sets in order, the later ones building on `query` and `path`. Fragment has its own
// list because it holds "`" but not "#". "%" is in none of them, so an escape already in the
// input, such as "%41", is kept and encoding a text twice changes nothing more.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == Set::Control) return false;
  if (set == Set::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == Set::Query) return query;
  if (set == Set::SpecialQuery) return query || c == '\'';
  const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == Set::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|';
}

void encode_into(std::string& out, std::string_view text, Set set) {
  // The loop variable must be unsigned: as a negative char, a byte of 0x80 or more would not
  // format as two hex digits.
  for (unsigned char c : text) {
    if (in_set(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string encode(std::string_view text, Set set) {
  std::string out;
  encode_into(out, text, set);
  return out;
}

int hex_value(char c) {
  if (digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses one IPv4 part: decimal, "0x" hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // The prefix picks the base and is cut off: "0x1F" is 31, "017" is 15. A lone "0" is too short
  // for either prefix and stays decimal.
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // Only a bare "0x" gets here from parse_ipv4, which turns empty parts away itself; it counts as
  // zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    value = value * base + d;
    // The value returned is 2^32, one more than the largest address, so parse_ipv4 rejects it in
    // any position. Stopping here also keeps the 64-bit multiplication from overflowing on long
    // digit runs.
    if (value > 0xFFFFFFFFull) return 0x100000000ull;  // too large either way; stop growing
  }
  return value;
}

// Yields at least one part, an empty one for an empty host, so callers may use back() unchecked.
// "a.b." gives "a", "b" and "".
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A domain whose last label is a number is an IPv4 address, so "0x7f.1" means 127.0.0.1.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is allowed, so "127.0.0.1." is still seen as an address; parse_ipv4 drops the
  // same empty part.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  const auto last = parts.back();
  if (last.empty()) return false;
  bool decimal = true;
  for (char c : last) decimal = decimal && digit(c);
  if (decimal) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(Error::message("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = part.empty() ? std::nullopt : ipv4_number(part);
    if (!n) return fail(Error::message("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  // Each part before the last stands for exactly one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(Error::message("invalid IPv4 address"));
  }
  // The last part fills the bytes the others leave over. With two parts it may use three bytes, so
  // the limit is 1 << 24; with four parts it is 1 << 8; with one part it is the whole 32 bits.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(Error::message("invalid IPv4 address"));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                     address & 255);
}

// Serializes with the longest run (two or more) of zero pieces written as "::".
Result<std::string> parse_ipv6(std::string_view inside) {
  in6_addr address{};
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(inside);
  if (inet_pton(AF_INET6, text.c_str(), &address) != 1) {
    return fail(Error::message("invalid IPv6 address"));
  }
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) {
    // s6_addr is in network order, so the first byte of each pair is the high one.
    pieces[i] = (unsigned{address.s6_addr[2 * i]} << 8) | address.s6_addr[2 * i + 1];
  }
  // Starting the best length at 1 leaves a single zero piece written as "0". The strict comparison
  // below keeps the first of two equally long runs.
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // A piece before the run has already written its own ":", so one more makes "::"; a run at
      // the start has to write both. 1:0:0:0:0:0:0:2 comes out as "[1::2]" and the all-zero
      // address as "[::]".
      out += i == 0 ? "::" : ":";
      // The loop's own ++i skips the last piece of the run.
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i < 7) out += ':';
  }
  return out + "]";
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  bool plain = true;
  for (unsigned char c : domain) plain = plain && c < 0x80;
  // A plain ASCII name needs only lower-casing and skips ICU. One that contains "xn--" goes
  // through ICU although it is ASCII, so that its encoded labels are checked.
  if (plain && domain.find("xn--") == std::string::npos) {
    std::string out;
    for (char c : domain) out += lower(c);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return fail(Error::message("invalid international domain name"));
  // ICU writes into a buffer of fixed size; a result that does not fit sets a failing status and
  // is reported as an invalid name.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // Closed before the result is looked at, so the error return below does not leak the handle.
  uidna_close(idna);
  // Length and hyphen rules are DNS concerns that browsers do not enforce in URLs.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU reports problems of the name itself in info.errors while `status` may still be a success,
  // so both are needed. An empty result is refused as well.
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || length <= 0) {
    return fail(Error::message("invalid international domain name"));
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return fail(Error::message("invalid IPv6 address"));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (unsigned char c : input) {
      if (c != '%' && forbidden_host(c)) return fail(Error::message("invalid host character"));
    }
    return encode(input, Set::Control);
  }
  const std::string decoded = percent_decode(input);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return ascii;
  if (ascii->empty()) return fail(Error::message("empty host"));
  // The check runs on the decoded and mapped name, so a delimiter written as an escape, such as
  // "%2F", is caught too. A "%" still present here comes from a malformed or doubly encoded
  // sequence.
  for (unsigned char c : *ascii) {
    if (forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F) {
      return fail(Error::message("invalid domain character"));
    }
  }
  // This has to follow the mapping, which can turn other forms of digits into ASCII ones.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// A dot may be written as "%2e" in either case, so ".%2E" also climbs one level. The two-character
// case is settled first without building a string.
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string lowered;
  for (char c : s) lowered += lower(c);
  return lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// Splits at "/" (and "\" for special schemes), resolving "." and ".." segments.
std::string parse_path(std::string_view input, bool special, std::vector<std::string> segments) {
  // `segments` holds what the path is resolved against and is taken as encoded already; only
  // segments from `input` are encoded. The bound is `<=` so that an empty input or a trailing
  // slash still yields a final empty segment: "" gives "/" and "a/" gives "/a/".
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = start;
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
    const auto segment = input.substr(start, end - start);
    const bool last = end >= input.size();
    if (double_dot(segment)) {
      // A ".." with nothing left to remove is dropped, so a path cannot climb above its root.
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end names a directory, and the empty segment keeps its slash:
      // "a/b/.." becomes "/a/", not "/a".
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(segment, Set::Path));
    }
    start = end + 1;
  }
  std::string path;
  for (const auto& s : segments) path += "/" + s;
  return path;
}

struct Rest {  // what follows the authority or the path
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// The fragment is cut off first because a "?" after "#" belongs to it: "a#b?c" has the fragment
// "b?c" and no query. The optionals tell "a?", with an empty query, from "a", with none.
Rest split_rest(std::string_view text) {
  Rest rest;
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    rest.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (auto mark = text.find('?'); mark != std::string_view::npos) {
    rest.query = text.substr(mark + 1);
    text = text.substr(0, mark);
  }
  rest.path = text;
  return rest;
}

// Absent parts are left untouched, which lets parse_relative put the base's query in place
// beforehand and have it replaced only when the text brings its own.
void set_query_fragment(Url& url, const Rest& rest) {
  if (rest.query) {
    url.query = encode(*rest.query, url.special() ? Set::SpecialQuery : Set::Query);
  }
  if (rest.fragment) url.fragment = encode(*rest.fragment, Set::Fragment);
}

// `text` starts right after "//": userinfo, host and port, then path, query and fragment.
Result<Url> parse_authority(Url url, std::string_view text) {
  const bool special = url.special();
  std::size_t end = 0;
  while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
         !(special && text[end] == '\\')) {
    ++end;
  }
  std::string_view authority = text.substr(0, end);
  // The last "@" separates the host, while the first ":" separates the password. "u@v:p:q@h" gives
  // the user "u%40v", the password "p%3Aq" and the host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), Set::Userinfo);
    if (colon != std::string_view::npos) {
      url.password = encode(userinfo.substr(colon + 1), Set::Userinfo);
    }
    authority = authority.substr(at + 1);
  }
  std::string_view host_text = authority;
  // Colons inside IPv6 brackets are not port separators: "[::1]" has its last colon before the "]"
  // and so no port, while "[::1]:81" has one.
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host_text = authority.substr(0, colon);
    const auto port_text = authority.substr(colon + 1);
    if (!port_text.empty()) {
      unsigned value = 0;
      auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
      // Leftover characters, as in "80a", fail just as overflow does, since from_chars stops
      // quietly at the first non-digit.
      if (ec != std::errc() || ptr != port_text.data() + port_text.size() || value > 65535) {
        return failure("invalid port number");
      }
      if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
  }
  if (host_text.empty()) {
    if (special && url.scheme != "file") return failure("empty host");
    if (url.port || !url.username.empty()) return failure("empty host");
    url.host = "";
  } else {
    auto host = parse_host(host_text, special);
    if (!host) return fail(std::move(host).error());
    url.host = url.scheme == "file" && *host == "localhost" ? "" : *host;
  }
  const Rest rest = split_rest(text.substr(end));
  // rest.path is empty or begins with the slash that ended the authority. That slash is removed
  // because parse_path writes one before each segment.
  url.path = parse_path(rest.path.empty() ? std::string_view{} : rest.path.substr(1), special, {});
  if (rest.path.empty() && !special) url.path.clear();
  set_query_fragment(url, rest);
  return url;
}

bool slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// A text without a scheme of its own, read against `base`.
Result<Url> parse_relative(std::string_view text, const Url& base) {
  const bool special = base.special();
  // An opaque path has no segments to resolve against, so "mailto:x" as a base accepts nothing but
  // a new fragment.
  if (base.opaque_path) {
    if (!text.starts_with('#')) return failure("relative URL without a base");
    Url url = base;
    url.fragment = encode(text.substr(1), Set::Fragment);
    return url;
  }
  Url url;
  url.scheme = base.scheme;
  // "//host/x" takes only the scheme from the base; credentials, host and port come from the text.
  if (text.size() >= 2 && slash(text[0], special) && slash(text[1], special)) {
    return parse_authority(std::move(url), text.substr(2));
  }
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
  const Rest rest = split_rest(text);
  if (!rest.path.empty() && slash(rest.path[0], special)) {
    url.path = parse_path(rest.path.substr(1), special, {});
  } else if (!rest.path.empty()) {
    // The base path without its last segment, which the relative path replaces.
    std::vector<std::string> segments;
    std::string_view base_path = base.path;
    // The base "/a/b/c" becomes "a/b/c", is cut to "a/b" and gives the segments "a" and "b"; the
    // relative path "../d" then yields "/a/d".
    if (base_path.starts_with('/')) base_path.remove_prefix(1);
    const auto last = base_path.rfind('/');
    base_path = last == std::string_view::npos ? std::string_view{} : base_path.substr(0, last);
    // The loop is skipped when the base has a single segment. Otherwise "x" against "/c" would
    // start from an empty segment and give "//x" instead of "/x".
    for (std::size_t start = 0; last != std::string_view::npos;) {
      const auto next = base_path.find('/', start);
      if (next == std::string_view::npos) {
        segments.emplace_back(base_path.substr(start));
        break;
      }
      segments.emplace_back(base_path.substr(start, next - start));
      start = next + 1;
    }
    url.path = parse_path(rest.path, special, std::move(segments));
  } else {
    // An empty path keeps the base's path and query, so "#f" points into the same resource and
    // "?q" replaces just the query. The base's fragment is not carried over.
    url.path = base.path;
    url.query = base.query;
  }
  set_query_fragment(url, rest);
  return url;
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks vanish everywhere.
std::string clean(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // Removing characters needs a copy; parse keeps it in a local variable, and the views cut from
  // it are used only while it lives.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

bool Url::special() const { return is_special(scheme); }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A password without a user name is still written, as ":secret@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.starts_with("//")) {
    out += "/.";  // keeps a path that starts with "//" from reading back as a host
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  // An opaque origin is the text "null" and not an error, so callers that need a real origin must
  // compare for it.
  if (!special() || scheme == "file" || !host) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += fmt::format(":{}", *port);
  return out;
}

std::string Url::target() const {
  std::string out = path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::hostname() const {
  if (!host) return {};
  if (host->starts_with('[') && host->ends_with(']')) return host->substr(1, host->size() - 2);
  return *host;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.scheme == scheme) return s.port;
  }
  return std::nullopt;
}

Result<Url> parse(std::string_view input, const Url* base) {
  const std::string text = clean(input);
  std::size_t colon = std::string::npos;
  // A scheme starts with a letter and runs up to the first ":". In "a/b:c" the slash stops the
  // scan, so the text has no scheme and is read as relative.
  if (!text.empty() && alpha(text[0])) {
    std::size_t i = 1;
    while (i < text.size() && (alpha(text[i]) || digit(text[i]) || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.')) {
      ++i;
    }
    if (i < text.size() && text[i] == ':') colon = i;
  }
  if (colon == std::string::npos) {
    if (!base) return failure("relative URL without a base");
    return parse_relative(text, *base);
  }
  Url url;
  for (char c : std::string_view(text).substr(0, colon)) url.scheme += lower(c);
  std::string_view rest = std::string_view(text).substr(colon + 1);
  const bool special = url.special();
  if (special && base && base->scheme == url.scheme && !rest.empty() && !slash(rest[0], true)) {
    return parse_relative(rest, *base);
  }
  if (url.scheme == "file") {
    if (rest.starts_with("//")) return parse_authority(std::move(url), rest.substr(2));
    const Rest parts = split_rest(rest);
    url.host = "";
    url.path = parse_path(parts.path.empty() ? parts.path : parts.path.substr(1), true, {});
    set_query_fragment(url, parts);
    return url;
  }
  // The number of slashes does not matter here: "https:h", "https:/h" and "https:\\h" lead to the
  // same host.
  if (special) {
    while (!rest.empty() && slash(rest[0], true)) rest.remove_prefix(1);
    return parse_authority(std::move(url), rest);
  }
  // Other schemes have a host only after exactly "//". A single slash starts a path, and with none
  // the rest is opaque: "localhost:8080" has the scheme "localhost" and the path "8080".
  if (rest.starts_with("//")) return parse_authority(std::move(url), rest.substr(2));
  const Rest parts = split_rest(rest);
  if (parts.path.starts_with('/')) {
    url.path = parse_path(parts.path.substr(1), false, {});
  } else {
    url.opaque_path = true;
    url.path = encode(parts.path, Set::Control);
  }
  set_query_fragment(url, parts);
  return url;
}

std::shared_ptr<const Parsed> parsed(std::string_view text, std::shared_ptr<const Parsed> known) {
  if (known && known->text == text) return known;
  return std::make_shared<const Parsed>(Parsed{std::string(text), parse(text)});
}

Result<Url> parse_known(std::string_view text, const Parsed* known) {
  if (known != nullptr && known->text == text) return known->url;
  return parse(text);
}

Result<std::string> origin(std::string_view address) {
  auto parsed = parse(address);
  // The parser's own message is dropped here; null makes the overload below answer with kNoOrigin,
  // whatever was wrong with the address.
  return origin(parsed ? &*parsed : nullptr);
}

Result<std::string> origin(const Url* parsed) {
  if (parsed == nullptr) return fail(Error::message(std::string(kNoOrigin)));
  return parsed->origin();
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (alpha(static_cast<char>(c)) || digit(static_cast<char>(c)) || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // An empty output can only mean the first pair, since a pair with empty name and value still
    // writes "=".
    if (!out.empty()) out += '&';
    out += form_encode(name) + "=" + form_encode(value);
  }
  return out;
}

void append_query(Url& url, std::string_view name, std::string_view value) {
  // An absent and an empty query are treated alike, so the result never starts with "&". What the
  // query already holds is not encoded again.
  std::string query = url.query.value_or("");
  if (!query.empty()) query += '&';
  query += form_encode(name) + "=" + form_encode(value);
  url.query = std::move(query);
}

// Makes one pass and does not decode its own output: "%2541" becomes "%41". After a malformed "%"
// the scan goes on with the next character, so "%%41" becomes "%A". A "+" is left as it is, so
// this does not undo form_encode's spaces.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace kestov::url
