#pragma once
// The cookie jar of one session: an RFC 6265 store behind one lock, shared by every send of the
// session, with the flat views the rest of the system reads and a JSON form for jar files.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kestov::url { struct Url; }

namespace kestov::cookies {

// The flat view of one stored cookie.
struct Cookie {
  std::string domain;
  std::string path;
  std::string name;
  std::string value;
  friend bool operator==(const Cookie&, const Cookie&) = default;
};

// Always held through a shared pointer: the session, its send contexts and the sends in flight
// share one jar. Every member may be called from any thread; none fails.
class Jar {
 public:
  Jar() = default;
  Jar(const Jar&) = delete;
  Jar& operator=(const Jar&) = delete;

  // Stores the Set-Cookie values of one response to `url`, in order. Values with bytes
  // outside printable ASCII (tab allowed), malformed ones and refused ones are dropped.
  void set_cookies(const std::vector<std::string>& values, std::string_view url);
  void set_cookies(const std::vector<std::string>& values, const url::Url& url);

  // The Cookie header value for a request to `url`; absent when no cookie matches, or when the
  // joined text holds a byte that a header may not carry.
  std::optional<std::string> cookies(std::string_view url) const;
  std::optional<std::string> cookies(const url::Url& url) const;

  // Every unexpired cookie, by domain, then name, then path (byte order).
  std::vector<Cookie> list() const;

  // Name to value of what a request to `url` would send; empty for a text that is no URL.
  std::map<std::string, std::string> for_url(std::string_view url) const;
  std::map<std::string, std::string> for_url(const url::Url& url) const;

  // Removes the cookie with exactly this domain, path and name; false when there was none.
  bool remove(std::string_view domain, std::string_view path, std::string_view name);
  void clear();

  // The whole store, session cookies included, as a JSON array that `load` reads back.
  std::string to_json() const;
  // Replaces the store with the cookies of a `to_json` text; on failure the store is unchanged.
  [[nodiscard]] Result<void> load(std::string_view json);

  // One stored cookie with everything RFC 6265 keeps about it.
  struct Stored {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    std::optional<std::int64_t> expires;  // seconds since 1970; absent for a session cookie
    std::int64_t created = 0;             // microseconds since 1970, orders the Cookie header
    bool host_only = true;
    bool path_attribute = false;  // the path came from a Path attribute, not from the URL
    bool secure = false;
    bool http_only = false;
  };

  // A copy of the whole store, expired and session cookies included, in storing order.
  std::vector<Stored> stored() const;
  // Replaces the whole store; cookies stored later count as created after every one of these.
  void replace(std::vector<Stored> cookies);

 private:
  std::vector<const Stored*> matching(const url::Url& url, std::int64_t now) const;

  mutable std::mutex mutex_;
  std::vector<Stored> store_;
  std::int64_t last_created_ = 0;
};

}  // namespace kestov::cookies
