/*
 * Keeps cookies from responses and picks those to send with a later request. set_cookies parses
 * each value, checks its domain against the host and replaces a stored cookie of the same name,
 * domain and path. matching is the common filter behind cookies and for_url; it takes no lock, so
 * its callers hold mutex_ for as long as they use the pointers it returns. store_ and
 * last_created_ are shared between threads under that mutex. to_json and load carry the store
 * through JSON text.
 */
#include "engine/cookies.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include <libpsl.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/url.hpp"

namespace kestov::cookies {
namespace {

using Stored = Jar::Stored;

// The latest expiry a cookie can have; Max-Age values past it are held here, not wrapped.
constexpr std::int64_t kForever = std::numeric_limits<std::int64_t>::max() / 1'000'000;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Used for creation times only. Expiry counts whole seconds, so the two must not be compared.
std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Allows tab and the ASCII range 32 to 126. Line breaks, other control characters and non-ASCII
// bytes fail, so none of them can get into a header; empty text passes.
bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

std::string_view trim_wsp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ip(std::string_view host) {
  if (host.starts_with('[')) return true;
  return !host.empty() && std::all_of(host.begin(), host.end(),
                                      [](char c) { return is_digit(c) || c == '.'; });
}

// The suffix must begin at a dot. For "a.example.com" and "example.com" the index is 13 - 11 - 1 =
// 1, a dot, so they match; "badexample.com" has a "d" there and does not. An IP address matches
// only itself.
bool domain_match(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return !is_ip(host) && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// The public-suffix list: Debian's `publicsuffix` file when it is newer than the copy built
// into libpsl. Loaded once; the context is read-only afterwards, so threads share it.
const psl_ctx_t* suffixes() {
  static const psl_ctx_t* context = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return context;
}

// Whether cookies for `domain` (lower case) would reach hosts of many owners: `com`, `co.uk`,
// `github.io`. Without any list, a name without a dot counts as one.
bool public_suffix(const std::string& domain) {
  if (const psl_ctx_t* context = suffixes()) {
    return psl_is_public_suffix(context, domain.c_str()) != 0;
  }
  return domain.find('.') == std::string::npos;
}

// The cookie path must end at a segment border: "/docs" covers "/docs" and "/docs/a" but not
// "/docsx". At the last line the request path is the longer one, so the index is in range.
bool path_match(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

// The directory part without its last slash: "/a/b" gives "/a", while "/a" and an empty path give
// "/".
std::string default_path(std::string_view path) {
  if (!path.starts_with('/')) return "/";
  const auto last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

// Reads leading digits of `token`, between `min` and `max` of them, or nothing.
std::optional<int> leading_number(std::string_view token, std::size_t min, std::size_t max) {
  // All leading digits are counted before the limits apply, so "1994" with a maximum of 2 gives
  // nothing, not 19. Text after the digits is ignored. Callers ask for at most 4 digits, so the
  // value cannot overflow.
  std::size_t n = 0;
  while (n < token.size() && is_digit(token[n])) ++n;
  if (n < min || n > max) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) value = value * 10 + (token[i] - '0');
  return value;
}

// Only the first three letters count, in any case, so "September" is found as "sep". The result
// runs from 0 to 11, as tm_mon expects.
std::optional<int> month_of(std::string_view token) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return std::nullopt;
  const std::string head = text::ascii_lower(token.substr(0, 3));
  for (int i = 0; i < 12; ++i) {
    if (head == kMonths[i]) return i;
  }
  return std::nullopt;
}

// The colon (0x3A) is left out of the ranges so that "08:49:37" stays one token; the hyphen is in,
// so "06-Nov-1994" splits into three.
bool is_delimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

struct Clock { int hour, minute, second; };

// Reads three numbers of one or two digits with colons between them and ignores what follows.
// Ranges are left to parse_date: "25:00:00" is accepted here and refused there.
std::optional<Clock> time_of(std::string_view token) {
  Clock clock{};
  int* fields[] = {&clock.hour, &clock.minute, &clock.second};
  for (int i = 0; i < 3; ++i) {
    auto n = leading_number(token, 1, 2);
    if (!n) return std::nullopt;
    *fields[i] = *n;
    // leading_number does not tell how many digits it read, so they are counted again to step over
    // them.
    std::size_t used = 0;
    while (used < token.size() && is_digit(token[used])) ++used;
    token.remove_prefix(used);
    if (i < 2) {
      if (!token.starts_with(':')) return std::nullopt;
      token.remove_prefix(1);
    }
  }
  return clock;
}

// The cookie-date algorithm: tolerant of every date form servers have sent.
std::optional<std::int64_t> parse_date(std::string_view text) {
  std::optional<Clock> clock;
  std::optional<int> day, month, year;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_delimiter(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_delimiter(text[j])) ++j;
    const auto token = text.substr(i, j - i);
    i = j;
    if (token.empty()) continue;
    // Each token goes to the first field that is still empty and can read it. In "Sun, 06 Nov 1994
    // 08:49:37 GMT", "Sun" fits none, "06" becomes the day, "Nov" the month, "1994" is too long
    // for a time and becomes the year, and the rest gives the clock. The day is tried before the
    // year, so a two-digit year must come after the day.
    if (!clock && (clock = time_of(token))) continue;
    if (!day && (day = leading_number(token, 1, 2))) continue;
    if (!month && (month = month_of(token))) continue;
    if (!year) year = leading_number(token, 2, 4);
  }
  if (!clock || !day || !month || !year) return std::nullopt;
  int y = *year;
  // Two-digit years fall between 1970 and 2069: 94 means 1994, 69 means 2069. Other short years
  // stay as they are and fail the 1601 limit.
  if (y >= 70 && y <= 99) y += 1900;
  if (y >= 0 && y <= 69) y += 2000;
  if (*day < 1 || *day > 31 || y < 1601 || clock->hour > 23 || clock->minute > 59 ||
      clock->second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = *month;
  tm.tm_mday = *day;
  tm.tm_hour = clock->hour;
  tm.tm_min = clock->minute;
  tm.tm_sec = clock->second;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

struct Parsed {
  Stored cookie;
  // Kept apart from cookie.domain because it is only a claim until set_cookies has checked it
  // against the host.
  std::optional<std::string> domain_attribute;
};

// Gives nothing without an "=" in the first part or with an empty name; an empty value is fine.
// Unknown attributes are skipped, and when one is repeated the last usable one counts.
std::optional<Parsed> parse_set_cookie(std::string_view text, const url::Url& url,
                                       std::int64_t now) {
  const auto semi = text.find(';');
  const auto pair = text.substr(0, semi);
  // Splits at the first "=", so "a=b=c" is the name "a" with the value "b=c".
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  Parsed parsed;
  Stored& c = parsed.cookie;
  c.name = trim_wsp(pair.substr(0, eq));
  c.value = trim_wsp(pair.substr(eq + 1));
  if (c.name.empty()) return std::nullopt;
  std::optional<std::int64_t> max_age, expires;
  std::optional<std::string> path;
  std::string_view rest = semi == std::string_view::npos ? "" : text.substr(semi + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const auto attribute = rest.substr(0, next);
    rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    const auto aeq = attribute.find('=');
    const std::string name = text::ascii_lower(trim_wsp(attribute.substr(0, aeq)));
    const auto value = aeq == std::string_view::npos ? "" : trim_wsp(attribute.substr(aeq + 1));
    if (name == "expires") {
      // A date that cannot be read leaves an earlier Expires in force.
      if (auto at = parse_date(value)) expires = *at;
    } else if (name == "max-age") {
      const bool negative = value.starts_with('-');
      const auto digits = negative ? value.substr(1) : value;
      // A malformed Max-Age is passed over as if absent, so Expires can still apply.
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) continue;
      std::int64_t delta = 0;
      for (char d : digits) {
        // The test comes before the multiplication, so the number sticks at kForever however many
        // digits follow and never overflows.
        delta = delta > (kForever / 10) ? kForever : delta * 10 + (d - '0');
      }
      // Zero or a negative age becomes the smallest time, which is always expired. Otherwise the
      // age is added to now: 60 at time 1000 gives 1060, capped at kForever.
      max_age = (negative || delta == 0) ? std::numeric_limits<std::int64_t>::min()
                                         : std::min(kForever, now + std::min(delta, kForever));
    } else if (name == "domain") {
      if (value.empty()) continue;
      // One leading dot is dropped, so ".Example.com" and "example.com" name the same domain.
      auto domain = value.starts_with('.') ? value.substr(1) : value;
      parsed.domain_attribute = text::ascii_lower(domain);
    } else if (name == "path") {
      c.path_attribute = value.starts_with('/');
      // A Path that does not start with a slash falls back to the directory of the request's own
      // path.
      path = c.path_attribute ? std::string(value) : default_path(url.path);
    } else if (name == "secure") {
      c.secure = true;
    } else if (name == "httponly") {
      c.http_only = true;
    }
  }
  // Max-Age beats Expires in whichever order they came. With neither, `expires` stays empty and
  // the cookie never ages out of the jar.
  c.expires = max_age ? max_age : expires;
  c.path = path ? *path : default_path(url.path);
  return parsed;
}

}  // namespace

void Jar::set_cookies(const std::vector<std::string>& values, std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return;
  set_cookies(values, *parsed);
}

void Jar::set_cookies(const std::vector<std::string>& values, const url::Url& url) {
  const std::string host = url.host.value_or("");
  const bool http = url.scheme == "http" || url.scheme == "https";
  // Read once, so all values of one response are judged against the same moment.
  const std::int64_t now = now_seconds();
  std::lock_guard lock(mutex_);
  for (const auto& value : values) {
    if (!printable(value) || host.empty()) continue;
    auto parsed = parse_set_cookie(value, url, now);
    if (!parsed) continue;
    Stored& c = parsed->cookie;
    // A Domain that is a public suffix is refused, unless it names the host itself, which
    // then gets a host-only cookie.
    if (parsed->domain_attribute && public_suffix(*parsed->domain_attribute)) {
      if (*parsed->domain_attribute != host) continue;
      parsed->domain_attribute.reset();
    }
    if (parsed->domain_attribute) {
      // A host may set cookies for itself and its parent domains only: "a.example.com" may name
      // "example.com" but not "b.example.com".
      if (!domain_match(host, *parsed->domain_attribute)) continue;
      c.domain = *parsed->domain_attribute;
      c.host_only = false;
    } else {
      c.domain = host;
    }
    // An HttpOnly cookie is taken only from http and https addresses, the same schemes matching
    // later gives it to.
    if (c.http_only && !http) continue;
    // Creation times order the Cookie header, so they must be strictly increasing.
    c.created = std::max(now_micros(), last_created_ + 1);
    // If the clock stands still or steps back, the next number is used: with 500 on both sides the
    // cookie gets 501.
    last_created_ = c.created;
    auto same = std::find_if(store_.begin(), store_.end(), [&](const Stored& s) {
      return s.name == c.name && s.domain == c.domain && s.path == c.path;
    });
    if (same != store_.end()) {
      // The replacement takes over the old creation time, so a new value does not move the cookie
      // within the header. It must be read before erase, which invalidates `same`.
      c.created = same->created;
      store_.erase(same);
    }
    if (c.expires && *c.expires <= now) continue;  // an expired cookie only removes
    store_.push_back(std::move(c));
  }
}

// Call with mutex_ held. The pointers lead into store_ and are good only until the lock is
// released or the store changes.
std::vector<const Stored*> Jar::matching(const url::Url& url, std::int64_t now) const {
  const std::string host = url.host.value_or("");
  const bool http = url.scheme == "http" || url.scheme == "https";
  const bool secure = url.scheme == "https" || url.scheme == "wss";
  const std::string path = url.path.starts_with('/') ? url.path : "/";
  std::vector<const Stored*> out;
  for (const auto& c : store_) {
    if (c.expires && *c.expires <= now) continue;
    // A host-only cookie needs the exact host; any other also goes to hosts below its domain.
    if (c.host_only ? host != c.domain : !domain_match(host, c.domain)) continue;
    if (!path_match(path, c.path)) continue;
    if (c.secure && !secure) continue;
    if (c.http_only && !http) continue;
    out.push_back(&c);
  }
  // Longer paths first, then the older cookie: the order RFC 6265 recommends.
  std::stable_sort(out.begin(), out.end(), [](const Stored* a, const Stored* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  return out;
}

std::optional<std::string> Jar::cookies(std::string_view address) const {
  auto parsed = url::parse(address);
  if (!parsed) return std::nullopt;
  return cookies(*parsed);
}

std::optional<std::string> Jar::cookies(const url::Url& url) const {
  std::string header;
  {
    // The header text is built under the lock because the matches point into store_.
    std::lock_guard lock(mutex_);
    for (const Stored* c : matching(url, now_seconds())) {
      if (!header.empty()) header += "; ";
      header += c->name + "=" + c->value;
    }
  }
  // Cookies that came in through load or replace were not tested by set_cookies, so the finished
  // header is tested here. One bad cookie among the matches withholds the whole header.
  if (header.empty() || !printable(header)) return std::nullopt;
  return header;
}

std::vector<Cookie> Jar::list() const {
  std::vector<Cookie> out;
  const std::int64_t now = now_seconds();
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : store_) {
      // Expired cookies are hidden, not erased; they stay in store_ until replaced, removed or
      // cleared.
      if (c.expires && *c.expires <= now) continue;
      out.push_back({c.domain, c.path, c.name, c.value});
    }
  }
  // Sorts copies, so the lock is no longer needed.
  std::stable_sort(out.begin(), out.end(), [](const Cookie& a, const Cookie& b) {
    if (a.domain != b.domain) return a.domain < b.domain;
    if (a.name != b.name) return a.name < b.name;
    return a.path < b.path;
  });
  return out;
}

std::map<std::string, std::string> Jar::for_url(std::string_view address) const {
  auto parsed = url::parse(address);
  if (!parsed) return {};
  return for_url(*parsed);
}

std::map<std::string, std::string> Jar::for_url(const url::Url& url) const {
  std::map<std::string, std::string> out;
  std::lock_guard lock(mutex_);
  for (const Stored* c : matching(url, now_seconds())) out[c->name] = c->value;
  return out;
}

// All three texts must equal the stored ones exactly; a domain from set_cookies is stored without
// its leading dot. The result tells whether anything was removed.
bool Jar::remove(std::string_view domain, std::string_view path, std::string_view name) {
  std::lock_guard lock(mutex_);
  const auto before = store_.size();
  std::erase_if(store_, [&](const Stored& c) {
    return c.domain == domain && c.path == path && c.name == name;
  });
  return store_.size() != before;
}

void Jar::clear() {
  std::lock_guard lock(mutex_);
  // last_created_ stays as it was, so cookies added later still get higher numbers than any
  // before.
  store_.clear();
}

// A full copy, expired cookies included, unlike list.
std::vector<Jar::Stored> Jar::stored() const {
  std::lock_guard lock(mutex_);
  return store_;
}

void Jar::replace(std::vector<Stored> cookies) {
  std::lock_guard lock(mutex_);
  store_ = std::move(cookies);
  // Only ever raised, so new cookies sort after the ones brought in, even if those carry times
  // ahead of the clock.
  for (const auto& c : store_) last_created_ = std::max(last_created_, c.created);
}

std::string Jar::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  std::lock_guard lock(mutex_);
  for (const auto& c : store_) {
    nlohmann::ordered_json item;
    item["name"] = c.name;
    item["value"] = c.value;
    item["domain"] = c.domain;
    item["path"] = c.path;
    // A cookie without an expiry is written as null, which load turns back into no expiry because
    // it accepts only integers there.
    item["expires"] = c.expires ? nlohmann::ordered_json(*c.expires) : nullptr;
    item["created"] = c.created;
    item["host_only"] = c.host_only;
    item["secure"] = c.secure;
    item["http_only"] = c.http_only;
    out.push_back(std::move(item));
  }
  return out.dump();
}

// All or nothing: cookies are gathered in `loaded`, and a bad entry returns before store_ is
// touched. Parsing runs without exceptions, so broken JSON shows up as a discarded value.
Result<void> Jar::load(std::string_view json) {
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    return fail(Error::parse("a cookie jar is a JSON array of cookies"));
  }
  std::vector<Stored> loaded;
  for (const auto& item : doc) {
    // Null for a missing key and for a value that is not a string, so one test covers both.
    const auto text = [&](const char* key) -> const nlohmann::json* {
      auto it = item.find(key);
      return it != item.end() && it->is_string() ? &*it : nullptr;
    };
    const auto flag = [&](const char* key) {
      auto it = item.find(key);
      return it != item.end() && it->is_boolean() && it->get<bool>();
    };
    if (!item.is_object() || !text("name") || !text("value") || !text("domain") ||
        !text("path")) {
      return fail(Error::parse("a cookie needs the texts name, value, domain and path"));
    }
    Stored c;
    c.name = *text("name");
    c.value = *text("value");
    c.domain = *text("domain");
    c.path = *text("path");
    if (auto it = item.find("expires"); it != item.end() && it->is_number_integer()) {
      c.expires = it->get<std::int64_t>();
    }
    if (auto it = item.find("created"); it != item.end() && it->is_number_integer()) {
      c.created = it->get<std::int64_t>();
    }
    // When host_only is missing the narrower reading is taken, and the cookie goes to its exact
    // host alone. The other two flags count as false when missing.
    c.host_only = !item.contains("host_only") || flag("host_only");
    c.secure = flag("secure");
    c.http_only = flag("http_only");
    loaded.push_back(std::move(c));
  }
  // Locked only now, so other threads are not held up while the text is parsed.
  std::lock_guard lock(mutex_);
  store_ = std::move(loaded);
  for (const auto& c : store_) last_created_ = std::max(last_created_, c.created);
  return {};
}

}  // namespace kestov::cookies
