/*
 * Feeds small hand-written HAR documents through har() and compares the resulting requests,
 * headers, bodies and warnings with exact values. Each test passes only the JSON text of an
 * entries array to entries(), which wraps it in the log object, parses it and runs the import.
 */
#include "interchange/har.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "model/request.hpp"

namespace kestov::importers {
namespace {

// Compared as a whole string, so the importer's wording and this copy must change together.
constexpr std::string_view kWarning =
    "cookies were left out and credentials replaced with {{variables}}; check URLs and bodies "
    "for others";

// The doubled braces are format escapes: a list of [] becomes {"log": {"entries": []}}. Text that
// does not parse fails the test without stopping it, and the caller gets an empty collection.
model::Collection entries(std::string_view list) {
  auto document = json::parse(fmt::format(R"({{"log": {{"entries": {}}}}})", list));
  EXPECT_TRUE(document) << to_string(document.error());
  return document ? har(*document) : model::Collection{};
}

TEST(HarImport, NamesRequestsAfterTheLastPathSegment) {
  struct Case { std::string_view url, name; };
  // The first URL loses its query, then its trailing slash, which leaves 42. Without a path the
  // host is used.
  const Case cases[] = {
      {"https://x.test/users/42/?x=1", "GET 42"},
      {"https://x.test/a/b#frag", "GET b"},
      {"https://x.test/a///", "GET a"},
      {"https://x.test", "GET x.test"},
      {"", "GET "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto collection =
        entries(fmt::format(R"([{{"request": {{"method": "GET", "url": "{}"}}}}])", c.url));
    // Stops the test before requests[0] is indexed.
    ASSERT_EQ(collection.requests.size(), 1u);
    EXPECT_EQ(collection.requests[0].second.name, c.name);
    EXPECT_EQ(collection.requests[0].first, "");
  }
  const auto empty = entries("[]");
  EXPECT_EQ(empty.name, "HAR");
  EXPECT_TRUE(empty.requests.empty());
  EXPECT_TRUE(empty.warnings.empty());
}

TEST(HarImport, DropsTransportHeadersAndReplacesCredentials) {
  // Names match in any case, and dropping these headers adds no warning.
  const auto plain = entries(R"([{"request": {"method": "GET", "url": "u", "headers": [
      {"name": "Host", "value": "h"}, {"name": "connection", "value": "c"},
      {"name": "Content-Length", "value": "1"}, {"name": "accept-encoding", "value": "gzip"},
      {"name": ":authority", "value": "x"}]}}])");
  EXPECT_TRUE(plain.requests[0].second.headers.empty());
  EXPECT_TRUE(plain.warnings.empty());

  // The second entry has no method or URL, yet still becomes a request.
  const auto replaced = entries(R"([{"request": {"method": "GET", "url": "u", "headers": [
      {"name": "X-Api-Key", "value": "k"}, {"name": "Authorization", "value": "Bearer t"},
      {"name": "Accept", "value": "*/*"}, {"name": "", "value": "e"}]}},
      {"request": {"headers": [{"name": "Cookie", "value": "sid=1"}]}}])");
  // The variable is the header's name in lower case, and it replaces the whole value, "Bearer"
  // included. Order is kept.
  const std::vector<model::Header> headers = {{"X-Api-Key", "{{x-api-key}}", true},
                                              {"Authorization", "{{authorization}}", true},
                                              {"Accept", "*/*", true},
                                              {"", "e", true}};
  EXPECT_EQ(replaced.requests[0].second.headers, headers);
  EXPECT_TRUE(replaced.requests[1].second.headers.empty());
  // Two credentials and a cookie still give one warning.
  EXPECT_EQ(replaced.warnings, std::vector<std::string>{std::string(kWarning)});

  const auto cookie_only = entries(R"([{"request": {"headers": [{"name": "cookie", "value": "a"}]}}])");
  EXPECT_EQ(cookie_only.warnings, std::vector<std::string>{std::string(kWarning)});
}

TEST(HarImport, KeepsPostDataWithItsMimeType) {
  const auto collection = entries(R"([
      {"request": {"method": "POST", "url": "u", "postData": {"text": "{}", "mimeType": "application/json"}}},
      {"request": {"method": "POST", "url": "u", "headers": [{"name": "content-type", "value": "a/b"}],
                   "postData": {"text": "x", "mimeType": "text/plain"}}},
      {"request": {"method": "GET", "url": "u", "postData": {"text": "", "mimeType": "text/plain"}}}])");
  EXPECT_EQ(collection.requests[0].second.body, "{}");
  EXPECT_EQ(collection.requests[0].second.headers,
            (std::vector<model::Header>{{"Content-Type", "application/json", true}}));
  // Still one header: the lower-case content-type keeps the MIME type from being added beside it.
  EXPECT_EQ(collection.requests[1].second.headers.size(), 1u);
  // Empty text leaves the body unset, and then its MIME type adds no header either.
  EXPECT_FALSE(collection.requests[2].second.body);
  EXPECT_TRUE(collection.requests[2].second.headers.empty());
}

}  // namespace
}  // namespace kestov::importers
