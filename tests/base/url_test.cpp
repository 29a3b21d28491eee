#include "base/url.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestov::url {
namespace {

TEST(UrlParse, SerializesAsBrowsersDo) {
  struct Case { std::string_view input; std::string_view href; };
  const Case cases[] = {
      {"http://Example.COM", "http://example.com/"},
      {"  https://a.test:443/x?y#z \n", "https://a.test/x?y#z"},
      {"http://a.test:8080/", "http://a.test:8080/"},
      {"HTTP://a.test/a/./b/../c", "http://a.test/a/c"},
      {"http://a.test/a b?c d#e f", "http://a.test/a%20b?c%20d#e%20f"},
      {"http://a.test/%2e%2E/x", "http://a.test/x"},
      {"http:\\\\a.test\\p\\q", "http://a.test/p/q"},
      {"http://user:p@ss@a.test/", "http://user:p%40ss@a.test/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://[::1]:81/", "http://[::1]:81/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://bücher.example/", "http://xn--bcher-kva.example/"},
      {"localhost:8080", "localhost:8080"},
      {"mailto:a@b.test", "mailto:a@b.test"},
      {"foo://Host/p", "foo://Host/p"},
      {"file:///tmp/a b", "file:///tmp/a%20b"},
      {"ws://a.test:80/x", "ws://a.test/x"},
      {"http://a.test/?q='x'", "http://a.test/?q=%27x%27"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parse(c.input);
    ASSERT_TRUE(parsed) << to_string(parsed.error());
    EXPECT_EQ(parsed->href(), c.href);
  }
}

TEST(UrlParse, RefusesWhatIsNoAbsoluteUrl) {
  struct Case { std::string_view input; std::string_view why; };
  const Case cases[] = {
      {"api/users", "relative URL without a base"},
      {"127.0.0.1:8080", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://a.test:99999/", "invalid port number"},
      {"http://a.test:8x/", "invalid port number"},
      {"http://a b/", "invalid domain character"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parse(c.input);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(to_string(parsed.error()), c.why);
  }
}

TEST(UrlParse, ResolvesAgainstABase) {
  auto base = parse("http://a.test:8080/x/y/z?q#f");
  ASSERT_TRUE(base);
  struct Case { std::string_view input; std::string_view href; };
  const Case cases[] = {
      {"/abs", "http://a.test:8080/abs"},
      {"rel", "http://a.test:8080/x/y/rel"},
      {"../up?k=v", "http://a.test:8080/x/up?k=v"},
      {"?only", "http://a.test:8080/x/y/z?only"},
      {"#frag", "http://a.test:8080/x/y/z?q#frag"},
      {"", "http://a.test:8080/x/y/z?q"},
      {"//other.test/p", "http://other.test/p"},
      {"https://b.test/", "https://b.test/"},
      {"http:same", "http://a.test:8080/x/y/same"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parse(c.input, &*base);
    ASSERT_TRUE(parsed) << to_string(parsed.error());
    EXPECT_EQ(parsed->href(), c.href);
  }
}

TEST(UrlOrigin, IsSchemeHostAndOnlyANonDefaultPort) {
  struct Case { std::string_view address; std::string_view origin; };
  const Case cases[] = {
      {"https://api.test:443/v1?x=1", "https://api.test"},
      {"https://api.test:8443/v1", "https://api.test:8443"},
      {"http://API.test/path#f", "http://api.test"},
      {"ws://h.test:81", "ws://h.test:81"},
      {"localhost:8080", "null"},
      {"file:///etc/hosts", "null"},
      {"mailto:a@b.test", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = origin(c.address);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.origin);
  }
  for (std::string_view bad : {"api/users", "127.0.0.1:8080", ""}) {
    SCOPED_TRACE(bad);
    auto got = origin(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(to_string(got.error()), "enter a full address, starting with http:// or https://");
  }
}

// A send parses its address once and hands the parse to every step that asks about that very
// text; any other text is parsed on its own, failures included.
TEST(UrlParsed, IsSharedOnlyForTheSameText) {
  const auto once = parsed("http://a.test/x?y=1");
  ASSERT_TRUE(once->url);
  EXPECT_EQ(once->text, "http://a.test/x?y=1");
  EXPECT_EQ(parsed("http://a.test/x?y=1", once), once);
  const auto other = parsed("http://b.test/x?y=1", once);
  EXPECT_NE(other, once);
  ASSERT_TRUE(other->url);
  EXPECT_EQ(other->url->host, "b.test");
  const auto broken = parsed("api/users", once);
  EXPECT_FALSE(broken->url);
  EXPECT_EQ(to_string(broken->url.error()), to_string(parse("api/users").error()));

  auto known = parse_known("http://a.test/x?y=1", once.get());
  ASSERT_TRUE(known);
  EXPECT_EQ(known->href(), "http://a.test/x?y=1");
  auto fresh = parse_known("https://c.test/", once.get());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->origin(), "https://c.test");
  EXPECT_FALSE(parse_known("api/users", nullptr));

  ASSERT_TRUE(origin(&*known));
  EXPECT_EQ(*origin(&*known), "http://a.test");
  EXPECT_EQ(to_string(origin(nullptr).error()),
            "enter a full address, starting with http:// or https://");
}

TEST(UrlQuery, AppendsFormEncodedPairs) {
  auto url = parse("http://a.test/p");
  ASSERT_TRUE(url);
  append_query(*url, "api key", "a&b=c/é");
  EXPECT_EQ(url->href(), "http://a.test/p?api+key=a%26b%3Dc%2F%C3%A9");
  append_query(*url, "n", "");
  EXPECT_EQ(url->target(), "/p?api+key=a%26b%3Dc%2F%C3%A9&n=");
  EXPECT_EQ(form_encode({{"grant_type", "client_credentials"}, {"scope", "a b"}}),
            "grant_type=client_credentials&scope=a+b");
}

TEST(UrlParts, PortsAndHostNames) {
  auto v6 = parse("https://[::1]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->hostname(), "::1");
  EXPECT_EQ(v6->port_or_default(), 443);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("gopher"), std::nullopt);
  EXPECT_EQ(percent_decode("a%20b%zz%4"), "a b%zz%4");
}

}  // namespace
}  // namespace kestov::url
