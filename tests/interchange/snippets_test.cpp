/*
 * Checks the code written for a request in several languages. Three sample requests are passed
 * through generate and compared with golden files, and the same samples go through plain to pin
 * the auth and body rules directly. A string full of quoting characters is then written in each
 * language, and for JSON, PHP and the shell it is also decoded back to the original value. The
 * last test pins exact curl commands for requests where the choice of options matters.
 */
#include "interchange/snippets.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/shell_words.hpp"
#include "interchange/curl.hpp"
#include "model/request.hpp"
#include "interchange/support/golden.hpp"

namespace kestov::snippets {
namespace {
namespace stdfs = std::filesystem;

using kestov::testing::expect_golden;

// Combines the header cases: one enabled, one disabled, one with a blank name, one that the bearer
// auth must replace despite its lower case, and one with an empty value. The body holds both kinds
// of quote, so each language has to escape something.
model::Request posting() {
  model::Request request = model::Request::make("post", "{{base}}/items/:id?x=1");
  request.path_vars = {{"id", "7", true}};
  request.headers = {{"Accept", "application/json", true},
                     {"X-Off", "no", false},
                     {" ", "blank key", true},
                     {"authorization", "old", true},
                     {"X-Empty", "", true}};
  request.auth = model::auth::Bearer{"{{token}}"};
  request.body = R"({"name": "it's"})";
  return request;
}

// A form request whose own Content-Type must go, since a multipart type needs the boundary picked
// by whoever encodes the form. The third part is disabled and must not be written.
model::Request uploading() {
  model::Request request = model::Request::make("PUT", "https://x.test/up");
  request.headers = {{"Content-Type", "text/plain", true}};
  request.auth = model::auth::Basic{"ann", "p w"};
  request.form = {{"note", "hi", false, true}, {"doc", "files/a.pdf", true, true},
                  {"skip", "x", false, false}};
  return request;
}

// The key goes into the query of a URL that already has one, so it must be joined with & and not
// with a second question mark.
model::Request keyed() {
  model::Request request = model::Request::make("GET", "https://x.test/q?a=1");
  request.auth = model::auth::ApiKey{"k", "v", true};
  request.body_file = "body.bin";
  return request;
}

TEST(Snippets, EachLanguageMatchesItsGoldenFile) {
  struct Case { std::string name; model::Request request; };
  const Case cases[] = {{"posting", posting()}, {"uploading", uploading()}, {"keyed", keyed()}};
  // Each pair is the name generate takes and the extension of the golden file, so the curl output
  // of "posting" is compared with posting.sh.
  const std::pair<std::string_view, std::string_view> languages[] = {
      {"curl", "sh"}, {"http", "http"}, {"python", "py"}, {"javascript", "mjs"}, {"php", "php"},
      {"go", "go"}};
  for (const Case& c : cases) {
    for (const auto& [language, extension] : languages) {
      auto code = generate(c.request, language);
      ASSERT_TRUE(code) << to_string(code.error());
      // The fatal assertion inside expect_golden returns from that helper only, so a missing
      // golden file fails the test while the remaining languages still run.
      expect_golden(fmt::format("{}.{}", c.name, extension), *code);
    }
  }
}

TEST(Snippets, RefusesOtherKindsAndUnknownLanguages) {
  // "nope" is no language either, yet the error names the method: the request kind is checked
  // before the language.
  for (const char* method : {"WS", "MCP", "GRPC"}) {
    auto code = generate(model::Request::make(method, "x"), "nope");
    ASSERT_FALSE(code);
    EXPECT_EQ(to_string(code.error()), fmt::format("code is only written for HTTP requests, not {}", method));
  }
  // Language names are case-sensitive; "python" is accepted above.
  auto code = generate(model::Request::make("GET", "x"), "Python");
  ASSERT_FALSE(code);
  EXPECT_EQ(to_string(code.error()), "unknown language Python");
}

TEST(Snippets, PlainRecordAppliesAuthAndBodyRules) {
  const Plain post = plain(posting());
  EXPECT_EQ(post.url, "{{base}}/items/7?x=1");
  // The disabled and the blank header are gone, the empty value stays, and the header made from
  // the auth takes the place of the old one at the end of the list.
  EXPECT_EQ(post.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Accept", "application/json"}, {"X-Empty", ""},
                              {"Authorization", "Bearer {{token}}"}}));
  const Plain up = plain(uploading());
  EXPECT_TRUE(up.headers.empty());  // a form drops any content type
  EXPECT_EQ(std::get<FormBody>(up.body).parts.size(), 2u);
  EXPECT_EQ(plain(keyed()).url, "https://x.test/q?a=1&k=v");
  model::Request oauth = model::Request::make("GET", "u");
  oauth.auth = model::auth::OAuth2{"t", "c", "s", ""};
  // An OAuth2 request gets a fixed placeholder, as no token is fetched while writing code.
  EXPECT_EQ(plain(oauth).headers.back().second, "Bearer <access token>");
}

// A value that tries every way out of a string literal.
constexpr std::string_view kHostile = "a\"b'c$d\\e\nf`g${x}\t\x01/\u00e9";

// Undoes a PHP single-quoted literal; fails the test on an unescaped quote inside.
std::string unphp(std::string_view literal) {
  // Checked with EXPECT because the function returns a value; for a literal that is too short the
  // loop below does not run.
  EXPECT_TRUE(literal.size() >= 2 && literal.front() == '\'' && literal.back() == '\'');
  std::string out;
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    // PHP single quotes know just these two escapes, and a backslash before another character
    // stands for itself. Skipping the second character keeps an escaped backslash from being read
    // as the start of the next escape.
    if (literal[i] == '\\' && (literal[i + 1] == '\\' || literal[i + 1] == '\'')) {
      out += literal[++i];
    } else {
      EXPECT_NE(literal[i], '\'') << literal;
      out += literal[i];
    }
  }
  return out;
}

TEST(Snippets, EveryLanguageQuotesHostileValues) {
  // The same value goes into the URL, a header and the body, so each place where a writer quotes
  // text is exercised.
  model::Request request = model::Request::make("POST", std::string("https://x.test/") + std::string(kHostile));
  request.headers = {{"X-H", std::string(kHostile), true}};
  request.body = std::string(kHostile);
  // The literal each quoted language must contain, read back as its language reads it.
  EXPECT_EQ(nlohmann::json::parse(q(kHostile)).get<std::string>(), kHostile);
  // Double-quoted literals leave a single quote alone, PHP literals escape it, and both double the
  // backslash.
  EXPECT_EQ(q("a'b\\c"), R"("a'b\\c")");
  EXPECT_EQ(php("a'b\\c"), R"('a\'b\\c')");
  EXPECT_EQ(unphp(php(kHostile)), kHostile);
  // These three languages share the double-quoted form made by q, so one expected literal serves
  // them all.
  for (const char* language : {"python", "javascript", "go"}) {
    auto code = generate(request, language);
    ASSERT_TRUE(code);
    EXPECT_NE(code->find(fmt::format("{}", q(kHostile))), std::string::npos) << language;
    // No raw line break of the value survives into the program text.
    EXPECT_EQ(code->find("e\nf"), std::string::npos) << language;
  }
  auto code = generate(request, "php");
  ASSERT_TRUE(code);
  EXPECT_NE(code->find(php(kHostile)), std::string::npos);
  // PHP receives a header as one "Name: value" string, so the whole line is quoted together and
  // not the value alone.
  EXPECT_NE(code->find(php(fmt::format("X-H: {}", kHostile))), std::string::npos);
  // curl: the shell gives back exactly the stored value as one word.
  auto shell = generate(request, "curl");
  ASSERT_TRUE(shell);
  auto words = curl::words(*shell);
  ASSERT_TRUE(words) << *shell;
  // The command ends with -H, the header, --data-raw and the body, which puts the body last and
  // the header third from the end.
  EXPECT_EQ(words->back(), kHostile);
  EXPECT_EQ((*words)[words->size() - 3], fmt::format("X-H: {}", kHostile));
  // http has no quoting: a line break cannot start another header.
  auto http_text = generate(request, "http");
  ASSERT_TRUE(http_text);
  // The first and the last match must be the same place, so a second copy, coming from the URL or
  // the header, would fail here.
  EXPECT_EQ(http_text->find("\nf`g"), http_text->rfind("\nf`g"));  // only inside the body
}

TEST(CurlExport, WritesOneOptionPerLine) {
  struct Case { model::Request request; std::string command; };
  model::Request put = model::Request::make("PUT", "{{base}}/items");
  put.headers = {{"Accept", "text/plain", true}};
  put.body = "{}";
  model::Request get_body = model::Request::make("GET", "u");
  // curl switches to POST once data is given, so a GET with a body needs an explicit -X GET. For
  // the same reason the GraphQL POST below needs no -X, while a POST without a body does.
  get_body.body = "x";
  model::Request graphql = model::Request::make("POST", "u");
  // Variables are already JSON text: they are trimmed and inserted as they stand, keeping the
  // space in {"v": 1}, while the query is encoded as a JSON string.
  graphql.graphql = model::GraphQl{"{ a }", " {\"v\": 1} "};
  model::Request disabled_form = model::Request::make("GET", "u");
  // A form takes precedence over the body file even when its only part is disabled, so the command
  // sends neither.
  disabled_form.form = {{"a", "b", false, false}};
  disabled_form.body_file = "f";
  model::Request keyed_header = model::Request::make("get", "");
  // False puts the key in a header. The shell cannot escape a quote inside single quotes, so it is
  // written by closing, adding \' and reopening.
  keyed_header.auth = model::auth::ApiKey{"K", "it's", false};
  // The method is upper-cased, and quoted only when it holds characters the shell would act on;
  // PUT and DELETE stay bare.
  model::Request odd = model::Request::make("GET;rm -rf ~", "u");
  const Case cases[] = {
      // Braces and brackets are the URL's own characters, never curl's patterns.
      {put, "curl --globoff -X PUT '{{base}}/items' \\\n  -H 'Accept: text/plain' \\\n  --data-raw '{}'"},
      {model::Request::make("DELETE", "https://x.test/items/{a,b}"),
       "curl --globoff -X DELETE 'https://x.test/items/{a,b}'"},
      {model::Request::make("GET", "https://x.test/?filter[title]=x"),
       "curl --globoff 'https://x.test/?filter[title]=x'"},
      {model::Request::make("HEAD", "https://x.test/[1-3]"), "curl --globoff --head 'https://x.test/[1-3]'"},
      {get_body, "curl -X GET 'u' \\\n  --data-raw 'x'"},
      {model::Request::make("POST", "u"), "curl -X POST 'u'"},
      {model::Request::make("head", "u"), "curl --head 'u'"},
      {graphql, "curl 'u' \\\n  -H 'Content-Type: application/json' \\\n"
                "  --data-raw '{\"query\":\"{ a }\",\"variables\":{\"v\": 1}}'"},
      {disabled_form, "curl 'u'"},
      {keyed_header, "curl '' \\\n  -H 'K: it'\\''s'"},
      {odd, "curl -X 'GET;RM -RF ~' 'u'"},
  };
  for (const Case& c : cases) EXPECT_EQ(curl::export_command(c.request), c.command);
}

}  // namespace
}  // namespace kestov::snippets
