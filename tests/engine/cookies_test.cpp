/*
 * Exercises the cookie jar from Set-Cookie texts to the Cookie header it produces for an address.
 * Most tests fill a fresh jar through set_cookies() or load(), then ask cookies() for the header,
 * list() for the contents or for_url() for a name-to-value map. The domain, path, expiry and
 * Secure rules are checked by setting at one address and asking at another. The last tests cover
 * the JSON form, removal and use from several threads.
 */
#include "engine/cookies.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestov::cookies {
namespace {

TEST(CookieJar, NewJarHasNothing) {
  Jar jar;
  // No matching cookie gives nullopt and not an empty string, so a caller can leave the header out
  // altogether.
  EXPECT_EQ(jar.cookies("http://a.test/"), std::nullopt);
  EXPECT_TRUE(jar.list().empty());
  EXPECT_TRUE(jar.for_url("http://a.test/").empty());
}

TEST(CookieJar, StoresWhatRfc6265AllowsAndDropsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> set;
    const char* set_url;
    const char* ask_url;
    std::optional<std::string> header;
  };
  // Each row sets its cookies at set_url in a new jar and compares the header for ask_url. A
  // cookie set at /docs/page without a Path gets /docs, so /other does not see it. Path=/docs
  // matches /docs/x but not /docsx, since a match has to end at a slash boundary.
  const Case cases[] = {
      {"malformed middle value", {"a=1", "no equals sign", "c=3"}, "http://a.test/", "http://a.test/",
       "a=1; c=3"},
      {"non-ASCII value ignored whole", {"a=é", "b=2"}, "http://a.test/", "http://a.test/", "b=2"},
      {"foreign domain refused", {"a=1; Domain=other.test"}, "http://a.test/", "http://a.test/",
       std::nullopt},
      {"parent domain shared", {"a=1; Domain=.a.test"}, "http://www.a.test/", "http://x.a.test/",
       "a=1"},
      {"host-only not for subdomain", {"a=1"}, "http://a.test/", "http://www.a.test/",
       std::nullopt},
      {"later value replaces", {"a=1", "a=2"}, "http://a.test/", "http://a.test/", "a=2"},
      {"max-age 0 removes", {"a=1", "a=2; Max-Age=0"}, "http://a.test/", "http://a.test/",
       std::nullopt},
      {"max-age beats expires", {"a=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=60"},
       "http://a.test/", "http://a.test/", "a=1"},
      {"past expiry removes", {"a=1", "a=2; expires=Wed, 21 Oct 2015 07:28:00 GMT"},
       "http://a.test/", "http://a.test/", std::nullopt},
      {"huge max-age does not wrap", {"a=1; Max-Age=99999999999999999999999"}, "http://a.test/",
       "http://a.test/", "a=1"},
      {"default path is the folder", {"a=1"}, "http://a.test/docs/page", "http://a.test/other",
       std::nullopt},
      {"path matches below", {"a=1; Path=/docs"}, "http://a.test/", "http://a.test/docs/x", "a=1"},
      {"path prefix is no match", {"a=1; Path=/docs"}, "http://a.test/", "http://a.test/docsx",
       std::nullopt},
      {"longer path first", {"a=1; Path=/", "b=2; Path=/x"}, "http://a.test/", "http://a.test/x/y",
       "b=2; a=1"},
      {"secure only on https", {"s=1; Secure", "p=2"}, "https://a.test/", "http://a.test/", "p=2"},
      {"secure on https", {"s=1; Secure"}, "https://a.test/", "https://a.test/", "s=1"},
      {"no match gives no header", {"a=1"}, "http://a.test/", "http://b.test/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Jar jar;
    jar.set_cookies(c.set, c.set_url);
    EXPECT_EQ(jar.cookies(c.ask_url), c.header);
  }
}

TEST(CookieJar, RefusesCookiesForAPublicSuffix) {
  struct Case {
    const char* set;
    const char* set_url;
    const char* ask_url;
    std::optional<std::string> header;
  };
  const Case cases[] = {
      {"x=1; Domain=com", "http://www.example.com/", "http://other.com/", std::nullopt},
      {"x=1; Domain=com", "http://www.example.com/", "http://www.example.com/", std::nullopt},
      {"x=1; Domain=.co.uk", "http://shop.example.co.uk/", "http://bank.co.uk/", std::nullopt},
      {"x=1; Domain=github.io", "http://mine.github.io/", "http://theirs.github.io/",
       std::nullopt},
      {"x=1; Domain=example.com", "http://www.example.com/", "http://api.example.com/", "x=1"},
      // A suffix that is the host itself gives a cookie for that host alone.
      {"x=1; Domain=localhost", "http://localhost/", "http://localhost/", "x=1"},
      {"x=1; Domain=localhost", "http://localhost/", "http://a.localhost/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " from " + c.set_url);
    Jar jar;
    jar.set_cookies({c.set}, c.set_url);
    EXPECT_EQ(jar.cookies(c.ask_url), c.header);
  }
}

TEST(CookieJar, ListSortsByDomainThenNameThenPath) {
  Jar jar;
  // The cookies go in as b.test first and /x before /, the reverse of the expected order, so plain
  // insertion order would fail the comparison.
  jar.set_cookies({"a=1; Path=/"}, "http://b.test/");
  jar.set_cookies({"z=2; Path=/x", "z=3; Path=/"}, "http://a.test/");
  const std::vector<Cookie> want = {
      {"a.test", "/", "z", "3"}, {"a.test", "/x", "z", "2"}, {"b.test", "/", "a", "1"}};
  EXPECT_EQ(jar.list(), want);
}

TEST(CookieJar, ForUrlIsEmptyForTextsThatAreNoUrl) {
  Jar jar;
  jar.set_cookies({"a=1"}, "http://a.test/");
  EXPECT_TRUE(jar.for_url("plain words").empty());
  EXPECT_TRUE(jar.for_url("/a/path").empty());
  EXPECT_EQ(jar.for_url("http://a.test/x"), (std::map<std::string, std::string>{{"a", "1"}}));
}

// Both cookies match the address, yet the one with the control character costs the good one its
// header too. The jar still lists the two, so load() itself does not filter such values.
TEST(CookieJar, ALoadedUnprintableValueSuppressesTheWholeHeader) {
  Jar jar;
  ASSERT_TRUE(jar.load(R"([{"name":"a","value":"ok","domain":"a.test","path":"/"},
                           {"name":"b","value":"bad\u0001","domain":"a.test","path":"/"}])"));
  EXPECT_EQ(jar.cookies("http://a.test/"), std::nullopt);
  EXPECT_EQ(jar.list().size(), 2u);
}

TEST(CookieJar, JsonFormReadsBackEqual) {
  Jar jar;
  jar.set_cookies({"a=1; Domain=a.test; Path=/p; Secure; HttpOnly", "b=2; Max-Age=600"},
                  "https://www.a.test/");
  Jar copy;
  ASSERT_TRUE(copy.load(jar.to_json()));
  EXPECT_EQ(copy.list(), jar.list());
  // A sibling host gets a=1 and not b=2, which shows that the copy still tells a domain cookie
  // from a host-only one.
  EXPECT_EQ(copy.cookies("https://x.a.test/p"), "a=1");
  EXPECT_EQ(copy.cookies("https://www.a.test/p"), jar.cookies("https://www.a.test/p"));
  EXPECT_FALSE(copy.load("{\"not\":\"an array\"}"));
  EXPECT_EQ(copy.list().size(), 2u);  // a failed load keeps what was there
  // A cookie is identified by domain, path and name together. The return value says whether
  // something was removed, so repeating the call gives false.
  EXPECT_TRUE(copy.remove("a.test", "/p", "a"));
  EXPECT_FALSE(copy.remove("a.test", "/p", "a"));
  copy.clear();
  EXPECT_TRUE(copy.list().empty());
}

TEST(CookieJar, ParallelSettersAndReadersShareOneJar) {
  Jar jar;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The jar is captured by reference because it is shared, and t by value because the loop
    // changes it while the threads run.
    threads.emplace_back([&jar, t] {
      for (int i = 0; i < 200; ++i) {
        jar.set_cookies({"c" + std::to_string(t) + "=" + std::to_string(i)}, "http://a.test/");
        (void)jar.cookies("http://a.test/");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each thread overwrites its own name, c0 to c3, 200 times. Four entries at the end mean that no
  // name was lost or stored twice.
  EXPECT_EQ(jar.list().size(), 4u);
}

}  // namespace
}  // namespace kestov::cookies
