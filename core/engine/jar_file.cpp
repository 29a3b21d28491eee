/*
 * Turns a cookie jar into a JSON array and back, and keeps that array in a file. On the way out
 * each stored cookie becomes one object, which holds a Set-Cookie string beside separate path,
 * domain and expiry members. On the way in the string supplies the name, value and flags, and the
 * members supply the rest. Parsing is all or nothing: one bad element rejects the document, and
 * reading then tries to rename the file and hands back an empty jar. Writing passes errors to its
 * caller instead.
 */
#include "engine/jar_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace kestov::jar_file {
namespace {
namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;
using Stored = cookies::Jar::Stored;

// A folder full of kept corrupt files must not make a read spin; past this the file is
// left where it is and the next write replaces it.
constexpr int kMaxAsideNames = 100;

// Gives nothing when the year does not fit the calendar struct; element() then writes the cookie
// as one that ends with the session.
std::optional<std::tm> utc(std::int64_t seconds) {
  const std::time_t at = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&at, &tm)) return std::nullopt;
  return tm;
}

// The struct counts years from 1900 and months from 0, so second 0 is held as year 70, month 0 and
// comes out as "1970-01-01T00:00:00Z". read_expires() undoes the same two offsets.
std::string at_utc(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The HTTP date form, with English names whatever the locale.
std::string http_date(const std::tm& tm) {
  // Indexed by the struct's weekday, where 0 is Sunday, so the struct must come from utc(), which
  // fills that field in.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Path and Domain appear only if the cookie carries them as attributes: a suffix cookie may give
// "a=1; Secure; Path=/; Domain=example.com", while a host-only one has no Domain part.
std::string raw_cookie(const Stored& c, const std::optional<std::tm>& expires) {
  std::string out = fmt::format("{}={}", c.name, c.value);
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (c.path_attribute) out += fmt::format("; Path={}", c.path);
  if (!c.host_only) out += fmt::format("; Domain={}", c.domain);
  if (expires) out += fmt::format("; Expires={}", http_date(*expires));
  return out;
}

Json element(const Stored& c) {
  // Converted once, so that the raw string and the "expires" member agree on the date, or on
  // having none.
  const std::optional<std::tm> expires = c.expires ? utc(*c.expires) : std::nullopt;
  Json out = Json::object();
  out["raw_cookie"] = raw_cookie(c, expires);
  // The flag keeps a path that came from a Path attribute apart from one that did not; the path
  // alone could not tell.
  out["path"] = Json::array({c.path, c.path_attribute});
  if (c.domain.empty()) {
    out["domain"] = "Empty";
  } else {
    out["domain"] = Json::object({{c.host_only ? "HostOnly" : "Suffix", c.domain}});
  }
  if (expires) {
    out["expires"] = Json::object({{"AtUtc", at_utc(*expires)}});
  } else {
    out["expires"] = "SessionEnd";
  }
  return out;
}

Error malformed(std::string_view what) {
  return Error::parse(fmt::format("a cookie jar file holds {}", what));
}

// Name, value and the two flags from the Set-Cookie form; the other attributes have members
// of their own, which win.
Result<void> read_raw(std::string_view raw, Stored& c) {
  const auto semi = raw.find(';');
  const std::string_view pair = raw.substr(0, semi);
  // Only the first equals sign splits, so "a=b=c" is name "a" with value "b=c", and "=x" is
  // refused.
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos || eq == 0) return fail(malformed("a cookie without a name"));
  c.name = std::string(pair.substr(0, eq));
  c.value = std::string(pair.substr(eq + 1));
  std::string_view rest = semi == std::string_view::npos ? "" : raw.substr(semi + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    std::string_view attribute = rest.substr(0, next);
    rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    while (attribute.starts_with(' ')) attribute.remove_prefix(1);
    // The whole attribute is compared, in any letter case; one that matches neither flag is passed
    // over without an error.
    const std::string lowered = text::ascii_lower(attribute);
    if (lowered == "httponly") c.http_only = true;
    if (lowered == "secure") c.secure = true;
  }
  return {};
}

// Accepts "NotPresent" as well as "Empty", though element() writes only the latter; both leave
// host_only as it was.
Result<void> read_domain(const Json& domain, Stored& c) {
  if (domain.is_string()) {
    const auto& word = domain.get_ref<const std::string&>();
    if (word != "Empty" && word != "NotPresent") return fail(malformed("an unknown domain"));
    c.domain.clear();
    return {};
  }
  // The size check has to come before begin() is dereferenced, since an empty object has no first
  // member.
  if (!domain.is_object() || domain.size() != 1 || !domain.begin()->is_string()) {
    return fail(malformed("a malformed domain"));
  }
  const std::string& kind = domain.begin().key();
  if (kind != "HostOnly" && kind != "Suffix") return fail(malformed("an unknown domain"));
  c.host_only = kind == "HostOnly";
  c.domain = domain.begin()->get<std::string>();
  return {};
}

Result<void> read_expires(const Json& expires, Stored& c) {
  if (expires.is_string() && expires.get_ref<const std::string&>() == "SessionEnd") return {};
  if (!expires.is_object() || expires.size() != 1 || !expires.contains("AtUtc") ||
      !expires["AtUtc"].is_string()) {
    return fail(malformed("a malformed expiry"));
  }
  const auto& text = expires["AtUtc"].get_ref<const std::string&>();
  std::tm tm{};
  int consumed = 0;
  // %n adds nothing to the returned count, so six means six numbers, even if the final Z did not
  // match. In that case consumed stays 0 and the length test refuses the text; it also refuses
  // anything after the Z.
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != int(text.size())) {
    return fail(malformed("a malformed expiry"));
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, where mktime would apply the local zone. It also carries over
  // fields out of range, so month 13 becomes January of the next year.
  c.expires = static_cast<std::int64_t>(timegm(&tm));
  return {};
}

// Checks presence and shape before taking values out, because the JSON getters throw on a wrong
// type. Members other than the four are ignored.
Result<Stored> read_element(const Json& item) {
  if (!item.is_object()) return fail(malformed("an element that is no object"));
  const auto raw = item.find("raw_cookie");
  const auto path = item.find("path");
  const auto domain = item.find("domain");
  const auto expires = item.find("expires");
  if (raw == item.end() || !raw->is_string() || path == item.end() || domain == item.end() ||
      expires == item.end()) {
    return fail(malformed("a cookie without raw_cookie, path, domain or expires"));
  }
  if (!path->is_array() || path->size() != 2 || !(*path)[0].is_string() ||
      !(*path)[1].is_boolean()) {
    return fail(malformed("a malformed path"));
  }
  Stored c;
  if (auto read = read_raw(raw->get_ref<const std::string&>(), c); !read) return fail(read.error());
  c.path = (*path)[0].get<std::string>();
  c.path_attribute = (*path)[1].get<bool>();
  if (auto read = read_domain(*domain, c); !read) return fail(read.error());
  if (auto read = read_expires(*expires, c); !read) return fail(read.error());
  return c;
}

// Moves a file that is no jar out of the way, keeping it for the user to look at.
void set_aside(const stdfs::path& file) {
  // Tries "x.json.corrupt", then "x.json.corrupt-2" and so on. Only a name already taken leads to
  // another try; after any other failure the file stays where it is.
  for (int counter = 1; counter <= kMaxAsideNames; ++counter) {
    stdfs::path aside = file;
    aside += counter == 1 ? std::string(".corrupt") : fmt::format(".corrupt-{}", counter);
    auto moved = fs::rename_new(file, aside);
    if (moved || !fs::already_exists(moved.error())) return;
  }
}

}  // namespace

// The digest gives a file name of fixed length without path separators, whatever dir contains. An
// absent dir shares its name with an empty one.
std::string name(const std::optional<std::string>& dir) {
  return crypto::sha256_hex(dir ? *dir : std::string()) + ".json";
}

Result<std::string> to_json(const cookies::Jar& jar) {
  Json out = Json::array();
  for (const Stored& c : jar.stored()) out.push_back(element(c));
  // dump() throws on a string that is not valid UTF-8, which a cookie value may be; callers get an
  // Error instead.
  try {
    return out.dump(2);
  } catch (const std::exception& failure) {
    return fail(Error::message(fmt::format("cookies: {}", failure.what())));
  }
}

Result<std::vector<Stored>> from_json(std::string_view text) {
  // With exceptions turned off, broken JSON comes back as a discarded value, hence the test that
  // follows.
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return fail(malformed("no JSON array"));
  std::vector<Stored> out;
  out.reserve(doc.size());
  for (const Json& item : doc) {
    auto cookie = read_element(item);
    if (!cookie) return fail(std::move(cookie).error());
    // File order stands for creation order, which orders the Cookie header among equals.
    cookie->created = static_cast<std::int64_t>(out.size()) + 1;
    out.push_back(std::move(*cookie));
  }
  return out;
}

std::shared_ptr<cookies::Jar> read(const stdfs::path& file) {
  auto jar = std::make_shared<cookies::Jar>();
  auto text = fs::read_text(file);
  if (!text) {
    // A missing file is simply an empty jar; a file that fails to read for another reason is moved
    // away like a malformed one.
    if (text.error().code() != std::errc::no_such_file_or_directory) set_aside(file);
    return jar;
  }
  auto cookies = from_json(*text);
  if (!cookies) {
    set_aside(file);
    return jar;
  }
  jar->replace(std::move(*cookies));
  return jar;
}

Result<void> write(const stdfs::path& file, const cookies::Jar& jar) {
  // Serialised before any folder is made, so a jar that cannot be written as JSON leaves the disk
  // untouched.
  auto text = to_json(jar);
  if (!text) return fail(std::move(text).error());
  // The folder is the owner's alone, like the files in it.
  const stdfs::path folder = file.parent_path();
  std::error_code code;
  // mkdir makes one level only, so the folders above come first, with default permissions. A last
  // folder that already exists is accepted and keeps the mode it has.
  if (folder.has_parent_path()) stdfs::create_directories(folder.parent_path(), code);
  if (code) return fail(Error::io(code));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::last_os_error());
  return fs::write_private(file, *text);
}

}  // namespace kestov::jar_file
