#include "interchange/curl.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "interchange/importers.hpp"
#include "model/request.hpp"

namespace kestov::curl {
namespace {

std::vector<std::string> header_lines(const model::Request& request) {
  std::vector<std::string> out;
  for (const model::Header& header : request.headers) out.push_back(header.key + ": " + header.value);
  return out;
}

TEST(CurlParse, ReadsWhatTheCommandSends) {
  struct Case {
    std::string command;
    std::string method, url;
    std::vector<std::string> headers;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"curl https://api.test/users", "GET", "https://api.test/users", {}, std::nullopt},
      {"curl -X PUT 'https://api.test/items/1' -H 'Accept: text/plain' --data-raw '{}'", "PUT",
       "https://api.test/items/1",
       {"Accept: text/plain", "Content-Type: application/x-www-form-urlencoded"}, "{}"},
      // -d makes a POST; several join with "&"; a content type of the command's own stays.
      {"curl api.test/form -d a=1 --data b=2 -H 'content-type: text/plain'", "POST",
       "http://api.test/form", {"content-type: text/plain"}, "a=1&b=2"},
      {"curl --json '{\"a\":1}' https://x.test", "POST", "https://x.test",
       {"Content-Type: application/json", "Accept: application/json"}, "{\"a\":1}"},
      {"curl -G https://x.test/s?q=1 -d 'page=2' --data-urlencode 'name=a b&c'", "GET",
       "https://x.test/s?q=1&page=2&name=a%20b%26c", {}, std::nullopt},
      {"curl -sSLI https://x.test", "HEAD", "https://x.test", {}, std::nullopt},
      {"curl -XDELETE https://x.test/1", "DELETE", "https://x.test/1", {}, std::nullopt},
      {"curl -H 'X-Empty;' -A 'agent/1' -e https://from.test -b 'a=1' -b 'b=2' https://x.test",
       "GET", "https://x.test",
       {"X-Empty: ", "User-Agent: agent/1", "Referer: https://from.test", "Cookie: a=1; b=2"},
       std::nullopt},
      // Backslash-newline continuations, as browsers copy commands.
      {"curl 'https://x.test/a' \\\n  -H 'Accept: */*' \\\n  --compressed", "GET",
       "https://x.test/a", {"Accept: */*"}, std::nullopt},
      {"curl --url-query 'q=a b' '{{base}}/find#top'", "GET", "{{base}}/find?q=a%20b#top", {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto parsed = parse(c.command);
    ASSERT_TRUE(parsed) << to_string(parsed.error());
    EXPECT_EQ(parsed->request.method, c.method);
    EXPECT_EQ(parsed->request.url, c.url);
    EXPECT_EQ(header_lines(parsed->request), c.headers);
    EXPECT_EQ(parsed->request.body, c.body);
    EXPECT_TRUE(parsed->warnings.empty()) << parsed->warnings.front();
  }
}

TEST(CurlParse, AuthFormsAndTimeLimit) {
  auto parsed = parse("curl -u 'ann:pa:ss' -F 'a=1' --form-string 'b=@literal' -m 2.5 "
                      "https://x.test/up");
  ASSERT_TRUE(parsed) << to_string(parsed.error());
  EXPECT_EQ(parsed->request.method, "POST");
  EXPECT_EQ(parsed->request.auth, model::Auth(model::auth::Basic{"ann", "pa:ss"}));
  ASSERT_EQ(parsed->request.form.size(), 2u);
  EXPECT_EQ(parsed->request.form[1].value, "@literal");
  EXPECT_FALSE(parsed->request.form[1].file);
  ASSERT_TRUE(parsed->request.settings);
  EXPECT_EQ(parsed->request.settings->timeout_ms, 2500u);
  EXPECT_EQ(parsed->request.name, "POST /up");

  parsed = parse("curl --oauth2-bearer tok https://x.test");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->request.auth, model::Auth(model::auth::Bearer{"tok"}));
}

// Nothing a pasted command names on the local disk is read or kept for a later send.
TEST(CurlParse, LeavesOutLocalFilesAndWarns) {
  struct Case { std::string command, warning; };
  const Case cases[] = {
      {"curl -d @/etc/passwd x.test", "-d reads the local file /etc/passwd"},
      {"curl --data-binary @body.bin x.test", "--data-binary reads the local file body.bin"},
      {"curl --json @a.json x.test", "--json reads the local file a.json"},
      {"curl --data-urlencode name@f.txt x.test", "--data-urlencode reads the local file f.txt"},
      {"curl -F 'up=@/home/u/.ssh/id_rsa' x.test", "the form field up reads the local file"},
      {"curl -F 'up=</etc/hosts' x.test", "the form field up reads the local file /etc/hosts"},
      {"curl -b cookies.txt x.test", "-b (a cookie file) reads the local file cookies.txt"},
      {"curl -H @headers.txt x.test", "-H reads the local file headers.txt"},
      {"curl -k x.test", "-k was not taken over"},
      {"curl --insecure x.test", "--insecure was not taken over"},
      {"curl --proxy http://p:1 x.test", "ignored option --proxy http://p:1"},
      {"curl --frobnicate x.test", "ignored option --frobnicate"},
      {"curl x.test y.test", "extra argument y.test ignored"},
      {"curl -H 'Accept:' x.test", "removes one of curl's own headers"},
      {"curl -H $'X-A: 1\\r\\nX-B: 2' x.test", "is not a valid header"},
      {"curl -X $'GET /\\r\\n' x.test", "is not an HTTP method"},
      {"curl -X MCP x.test", "-X MCP is not an HTTP method"},
      {"curl -m soon x.test", "--max-time soon is not a number of seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto parsed = parse(c.command);
    ASSERT_TRUE(parsed) << to_string(parsed.error());
    ASSERT_EQ(parsed->warnings.size(), 1u);
    EXPECT_NE(parsed->warnings[0].find(c.warning), std::string::npos) << parsed->warnings[0];
    EXPECT_FALSE(parsed->request.body_file);
    EXPECT_FALSE(parsed->request.body && parsed->request.body->starts_with('@'));
    for (const model::FormPart& part : parsed->request.form) EXPECT_FALSE(part.file);
    for (const model::Header& header : parsed->request.headers) {
      EXPECT_EQ(header.value.find_first_of("\r\n"), std::string::npos);
    }
    EXPECT_TRUE(parsed->request.method == "GET" || parsed->request.method == "POST");
  }
}

TEST(CurlParse, RefusesWhatIsNoCurlCommand) {
  struct Case { std::string command, error; };
  const Case cases[] = {
      {"", "parse error: not a curl command: it must start with the word curl"},
      {"wget https://x.test", "parse error: not a curl command: it must start with the word curl"},
      {"curl -H 'Accept: x", "parse error: the command has an unclosed quote"},
      {"curl -s -L", "parse error: the curl command has no URL"},
      {"curl https://x.test -H", "parse error: the curl option -H needs a value"},
      {"curl https://x.test --data", "parse error: the curl option --data needs a value"},
      {"curl $'https://x.test/\\nHost: evil'", "parse error: the curl command's URL holds a line break"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto parsed = parse(c.command);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(to_string(parsed.error()), c.error);
  }
}

// What export writes, parse reads back as the same request.
TEST(CurlParse, ReadsBackExportedCommands) {
  model::Request request = model::Request::make("PATCH", "https://x.test/items/1?a=b");
  request.headers = {{"Content-Type", "application/json", true}, {"X-Quote", "it's \"q\" $HOME", true}};
  request.auth = model::auth::Basic{"u", "p'w"};
  request.body = "{\"name\": \"it's\"}\nline two";
  auto parsed = parse(export_command(request));
  ASSERT_TRUE(parsed) << to_string(parsed.error());
  EXPECT_TRUE(parsed->warnings.empty());
  EXPECT_EQ(parsed->request.method, request.method);
  EXPECT_EQ(parsed->request.url, request.url);
  EXPECT_EQ(parsed->request.headers, request.headers);
  EXPECT_EQ(parsed->request.auth, request.auth);
  EXPECT_EQ(parsed->request.body, request.body);
}

TEST(CurlImport, ImportRecognisesCommandsBeforeParsing) {
  auto imported = importers::read_text("\n  curl -X POST https://x.test/users -d 'a=1' -k\n");
  ASSERT_TRUE(imported) << to_string(imported.error());
  const auto* collection = std::get_if<model::Collection>(&*imported);
  ASSERT_NE(collection, nullptr);
  ASSERT_EQ(collection->requests.size(), 1u);
  EXPECT_EQ(collection->requests[0].first, "");
  EXPECT_EQ(collection->requests[0].second.name, "POST /users");
  EXPECT_EQ(collection->name, "POST /users");
  ASSERT_EQ(collection->warnings.size(), 1u);

  // A YAML document that merely mentions curl is still YAML.
  EXPECT_FALSE(looks_like_command("curly: braces\n"));
  EXPECT_FALSE(looks_like_command("{\"curl\": 1}"));
  EXPECT_TRUE(looks_like_command("curl\\\n x.test"));
  auto broken = importers::read_text("curl 'x.test");
  ASSERT_FALSE(broken);
  EXPECT_EQ(to_string(broken.error()), "parse error: the command has an unclosed quote");
}

}  // namespace
}  // namespace kestov::curl
