#pragma once
// URLs as browsers read them: parsing (absolute, or relative to a base), the serialized form,
// origins, default ports and form encoding. The engine, uploads, OAuth and cookies share it so
// they all agree on what a host, a port and an origin are.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kestov::url {

// A parsed URL; every text is already in its serialized (percent-encoded, ASCII) form.
struct Url {
  std::string scheme;                 // lower case, without the ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;    // domain in lower-case ASCII, IPv4 dotted, IPv6 "[…]"
  std::optional<std::uint16_t> port;  // only when explicit and not the scheme's default
  std::string path;                   // "/a/b" for hierarchical URLs, else the opaque path
  bool opaque_path = false;           // "mailto:x", "localhost:8080"
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // Whether the scheme is one of http, https, ws, wss, ftp and file.
  bool special() const;
  // The explicit port, else the scheme's default; absent for schemes without one.
  std::optional<std::uint16_t> port_or_default() const;
  // The whole URL as text.
  std::string href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" for every other URL.
  std::string origin() const;
  // The path and the query ("/a?b"), as a request line carries them.
  std::string target() const;
  // The host without IPv6 brackets, as a socket or cookie domain uses it.
  std::string hostname() const;
};

// Parses `text` as an absolute URL, or relative to `base` when given. Failures are `Message`
// errors whose text names the problem ("relative URL without a base", "invalid port number").
[[nodiscard]] Result<Url> parse(std::string_view text, const Url* base = nullptr);

// An address and its parse, made once for a send and read by each step of it that asks about
// that very text, so one hop parses its address once.
struct Parsed {
  std::string text;
  Result<Url> url;
};

// The parse of `text`: `known` itself when it holds that very text, else a new one.
std::shared_ptr<const Parsed> parsed(std::string_view text,
                                     std::shared_ptr<const Parsed> known = nullptr);
// `parse(text)`, copied from `known` when it holds that very text.
[[nodiscard]] Result<Url> parse_known(std::string_view text, const Parsed* known);

// 80 for http and ws, 443 for https and wss, 21 for ftp; absent for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The ASCII origin of an absolute address; a text that is no absolute URL fails with
// "enter a full address, starting with http:// or https://".
[[nodiscard]] Result<std::string> origin(std::string_view address);
// The same of an address parsed already; null stands for one that is no absolute URL.
[[nodiscard]] Result<std::string> origin(const Url* parsed);

// The application/x-www-form-urlencoded byte serializer: letters, digits and "*-._" stay,
// a space becomes "+", every other byte "%XX".
std::string form_encode(std::string_view text);
// "name=value" pairs, each side form-encoded, joined by "&".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Appends one form-encoded pair to the query, after a "&" when the query has content.
void append_query(Url& url, std::string_view name, std::string_view value);

// "%XX" sequences decoded to their bytes; malformed ones are kept as written.
std::string percent_decode(std::string_view text);

}  // namespace kestov::url
