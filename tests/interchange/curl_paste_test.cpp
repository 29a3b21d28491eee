#include "interchange/curl_paste.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/auth.hpp"

namespace kestov::curl_paste {
namespace {

std::vector<std::string> header_lines(const model::Request& request) {
  std::vector<std::string> out;
  for (const model::Header& header : request.headers) out.push_back(header.key + ": " + header.value);
  return out;
}

TEST(CurlPaste, ReadsTheDraftAndWarnsOfWhatItLeavesOut) {
  struct Case {
    std::string command;
    std::string method = "GET";
    std::string url = "http://a";
    std::vector<std::string> headers = {};
    std::optional<std::string> body = std::nullopt;
    std::vector<model::FormPart> form = {};
    std::vector<std::string> warnings = {};
  };
  const std::string form_type = "Content-Type: application/x-www-form-urlencoded";
  const Case cases[] = {
      // A copied prompt, once or twice, and a path to the program.
      {.command = "$ $ curl http://a/x", .url = "http://a/x"},
      {.command = "  \n$ curl http://a  ", .url = "http://a"},
      {.command = "/usr/bin/curl http://a"},
      // Methods: upper-cased; -I alone is HEAD, beside -X the -X wins.
      {.command = "curl -X post http://a", .method = "POST"},
      {.command = "curl --request=patch http://a", .method = "PATCH"},
      {.command = "curl -XDELETE http://a", .method = "DELETE"},
      {.command = "curl -X \xc3\xa9t\xc3\xa9 http://a", .method = "\xc3\x89T\xc3\x89"},
      {.command = "curl -I http://a", .method = "HEAD"},
      {.command = "curl -I -X GET http://a", .method = "GET"},
      // Bodies.
      {.command = "curl -d a=1 -d b=2 http://a", .method = "POST", .headers = {form_type},
       .body = "a=1&b=2"},
      {.command = "curl --json '{\"a\":1}' http://a", .method = "POST",
       .headers = {"Content-Type: application/json", "Accept: application/json"},
       .body = "{\"a\":1}"},
      {.command = "curl --json '{\"a\":' --json '1}' http://a", .method = "POST",
       .headers = {"Content-Type: application/json", "Accept: application/json"},
       .body = "{\"a\":1}"},
      {.command = "curl -H 'content-type: text/json' --json '{}' http://a", .method = "POST",
       .headers = {"content-type: text/json", "Accept: application/json"}, .body = "{}"},
      {.command = "curl -G 'http://a/s?x=1' -d y=2", .url = "http://a/s?x=1&y=2"},
      {.command = "curl --get http://a/s -d y=2 -d z=3", .url = "http://a/s?y=2&z=3"},
      {.command = "curl -d @body.json http://a",
       .warnings = {"`@body.json`: files are not read, add the body yourself"}},
      {.command = "curl --json @body.json http://a",
       .warnings = {"`@body.json`: files are not read, add the body yourself"}},
      {.command = "curl --data-raw @body.json http://a", .method = "POST", .headers = {form_type},
       .body = "@body.json"},
      {.command = "curl --data-urlencode 'q=a b&c' --data-urlencode =x http://a",
       .method = "POST", .headers = {form_type}, .body = "q=a%20b%26c&x"},
      // Form parts.
      {.command = "curl -F 'file=@photo.jpg;type=image/jpeg' -F note=hi http://a",
       .method = "POST",
       .form = {{"file", "photo.jpg", true, true}, {"note", "hi", false, true}}},
      {.command = "curl -F 'text=<notes.txt' http://a",
       .warnings = {"`text`: a field read from a file was not imported"}},
      {.command = "curl --form-string 'a=@b' -F flag http://a", .method = "POST",
       .form = {{"a", "@b", false, true}, {"flag", "", false, true}}},
      // Headers, always appended.
      {.command = "curl -H 'X-Empty;' -H '  Name  :  v  ' -HAccept:x -H Accept:y http://a",
       .headers = {"X-Empty: ", "Name: v", "Accept: x", "Accept: y"}},
      {.command = "curl -A agent/1 -e http://from -b a=b http://a",
       .headers = {"User-Agent: agent/1", "Referer: http://from", "Cookie: a=b"}},
      {.command = "curl -b cookies.txt http://a",
       .warnings = {"`cookies.txt`: cookie files are not read"}},
      // Options without a use here.
      {.command = "curl -sSL --compressed http://a"},
      {.command = "curl -o out -m 5 --retry=3 http://a",
       .warnings = {"`-o` was ignored", "`-m` was ignored", "`--retry` was ignored"}},
      {.command = "curl -k --insecure http://a",
       .warnings = {"`--insecure` is not supported: certificates are checked",
                    "`--insecure` is not supported: certificates are checked"}},
      {.command = "curl -sZ http://a", .warnings = {"`-Z` was ignored"}},
      // An unknown option takes no value: the word after it is the URL.
      {.command = "curl --bogus val http://a", .url = "val",
       .warnings = {"`--bogus` was ignored", "extra argument `http://a` was ignored"}},
      // --url replaces the URL found so far, silently; a second positional word is extra.
      {.command = "curl http://a http://b --url http://c", .url = "http://c",
       .warnings = {"extra argument `http://b` was ignored"}},
      {.command = "curl '' http://a"},
      // ANSI-C quoting knows \n \r \t \u; any other escaped character stands for itself.
      {.command = "curl $'http://a/\\x41'", .url = "http://a/x41"},
      {.command = "curl $'http://a/\\u0041'", .url = "http://a/A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto draft = import(c.command);
    ASSERT_TRUE(draft) << to_string(draft.error());
    EXPECT_EQ(draft->request.name, "");
    EXPECT_EQ(draft->request.method, c.method);
    EXPECT_EQ(draft->request.url, c.url);
    EXPECT_EQ(header_lines(draft->request), c.headers);
    EXPECT_EQ(draft->request.body, c.body);
    EXPECT_EQ(draft->request.form, c.form);
    EXPECT_FALSE(draft->request.auth);
    EXPECT_EQ(draft->warnings, c.warnings);
  }
}

TEST(CurlPaste, UserGivesBasicAuthAndTheLastOneWins) {
  auto draft = import("curl -u first:x -u 'ann:pa:ss' http://a");
  ASSERT_TRUE(draft) << to_string(draft.error());
  EXPECT_EQ(draft->request.auth, model::Auth(model::auth::Basic{"ann", "pa:ss"}));
  draft = import("curl --user ann http://a");
  ASSERT_TRUE(draft) << to_string(draft.error());
  EXPECT_EQ(draft->request.auth, model::Auth(model::auth::Basic{"ann", ""}));
}

TEST(CurlPaste, RefusesWhatIsNoCurlCommand) {
  struct Case {
    std::string command;
    std::string error;
  };
  const Case cases[] = {
      {"", "parse error: paste a command that starts with `curl`"},
      {"  $ ", "parse error: paste a command that starts with `curl`"},
      {"curlx http://a", "parse error: paste a command that starts with `curl`"},
      {"wget http://a", "parse error: paste a command that starts with `curl`"},
      {"curl 'http://a", "parse error: the command has an unclosed quote"},
      {"curl -s -L", "parse error: no URL found in the command"},
      {"curl --url ''", "parse error: no URL found in the command"},
      {"curl http://a -H", "parse error: `-H` needs a value"},
      {"curl http://a --data", "parse error: `--data` needs a value"},
      {"curl http://a -sd", "parse error: `-d` needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto draft = import(c.command);
    ASSERT_FALSE(draft);
    EXPECT_EQ(to_string(draft.error()), c.error);
  }
}

}  // namespace
}  // namespace kestov::curl_paste
