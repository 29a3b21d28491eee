#include "workspace/leaks.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/request.hpp"

namespace kestov::leaks {
namespace {

using Findings = std::vector<std::string>;

model::Request request_to(std::string url) {
  model::Request request;
  request.method = "POST";
  request.url = std::move(url);
  return request;
}

TEST(LeaksSensitive, JudgesNamesOnly) {
  struct Case { std::string_view name; bool sensitive; };
  const Case cases[] = {
      {"X-Api-Key", true},   {"Authorization", true}, {"refresh_token", true},
      {"client_secret", true}, {"Password", true},    {"Cookie", true},
      {"Proxy-Authorization", true}, {"x-signature", true}, {"APIKEY", true},
      {"api-key", true},     {"PASSWD", true},        {"ТОКЕН", false},
      {"Set-Cookie", false}, {"key", false},          {"auth", false},
      {"x-signed", false},   {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sensitive(c.name), c.sensitive);
  }
}

TEST(LeaksRedact, BlanksTheSecretOfEachAuthKind) {
  namespace a = model::auth;
  struct Case { model::Auth in, out; Findings findings; };
  const Case cases[] = {
      {a::None{}, a::None{}, {}},
      {a::Bearer{"t0k"}, a::Bearer{"<redacted>"}, {"bearer token"}},
      {a::Bearer{"{{token}}"}, a::Bearer{"{{token}}"}, {}},
      {a::Basic{"me", "pw"}, a::Basic{"me", "<redacted>"}, {"password"}},
      {a::Basic{"me", "  "}, a::Basic{"me", "  "}, {}},
      {a::ApiKey{"plain", "v", false}, a::ApiKey{"plain", "<redacted>", false}, {"API key"}},
      {a::OAuth2{"u", "id", "s", "scope"}, a::OAuth2{"u", "id", "<redacted>", "scope"},
       {"client secret"}},
      {a::OAuth2Code{"au", "tu", "id", "s", "sc", "r"},
       a::OAuth2Code{"au", "tu", "id", "<redacted>", "sc", "r"}, {"client secret"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(model::tag(c.in));
    auto request = request_to("https://h");
    request.auth = c.in;
    EXPECT_EQ(redact(request), c.findings);
    EXPECT_EQ(request.auth, c.out);
  }
}

TEST(LeaksRedact, BlanksSecretQueryParametersAsWritten) {
  struct Case { std::string_view in, out; Findings findings; };
  const Case cases[] = {
      {"https://h/p?a=1&api_key=abc&flag", "https://h/p?a=1&api_key=<redacted>&flag",
       {"query parameter api_key"}},
      {"https://h/p", "https://h/p", {}},
      {"https://h/p?token=&x={{k}}&secret={{s}}", "https://h/p?token=&x={{k}}&secret={{s}}", {}},
      {"https://h/p?Token=a=b#frag", "https://h/p?Token=<redacted>", {"query parameter Token"}},
      {"https://h/p?api%5Fkey=x&&", "https://h/p?api%5Fkey=x&&", {}},  // names are not decoded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto request = request_to(std::string(c.in));
    EXPECT_EQ(redact(request), c.findings);
    EXPECT_EQ(request.url, c.out);
  }
}

TEST(LeaksRedact, RewritesBodiesOnlyWhenSomethingWasBlanked) {
  struct Case { std::string_view in, out; Findings findings; };
  const Case cases[] = {
      {R"({ "password" : "<redacted>", "token": "{{t}}", "b": 1 })",
       R"({ "password" : "<redacted>", "token": "{{t}}", "b": 1 })", {}},
      {R"({"b":1,"a":{"token":"x"}})",
       "{\n  \"a\": {\n    \"token\": \"<redacted>\"\n  },\n  \"b\": 1\n}",
       {"body field token"}},
      {R"([{"secret":"s"},{"x":"y"}])",
       "[\n  {\n    \"secret\": \"<redacted>\"\n  },\n  {\n    \"x\": \"y\"\n  }\n]",
       {"body field secret"}},
      {R"({"password":{"token":"t"},"api_key":5})",
       "{\n  \"api_key\": 5,\n  \"password\": {\n    \"token\": \"<redacted>\"\n  }\n}",
       {"body field token"}},
      // A byte order mark before the value does not hide it: the value reader skips it too.
      {"\xEF\xBB\xBF{\"password\":\"PW\"}", "{\n  \"password\": \"<redacted>\"\n}",
       {"body field password"}},
      {"\xEF\xBB\xBF {\"a\":1}", "\xEF\xBB\xBF {\"a\":1}", {}},
      {"user=a&password=b", "user=a&password=<redacted>", {"body field password"}},
      {"user=a&password=b\n", "user=a&password=b\n", {}},
      {"<x password=b>", "<x password=b>", {}},
      {"plain text", "plain text", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto request = request_to("https://h");
    request.body = std::string(c.in);
    EXPECT_EQ(redact(request), c.findings);
    EXPECT_EQ(request.body, std::string(c.out));
  }
}

// Only a plain ASCII text without escapes is judged by its letters alone; a name that an
// escape spells, or one that lower-cases to a sensitive word only outside ASCII (the Kelvin
// sign becomes "k"), is still found by parsing.
TEST(LeaksRedact, FindsNamesSpelledByEscapesOrOutsideAscii) {
  struct Case { std::string_view in, out; Findings findings; };
  const Case cases[] = {
      {R"({"pass\u0077ord":"p"})", "{\n  \"password\": \"<redacted>\"\n}",
       {"body field password"}},
      {"{\"API\u212AEY\":\"k\"}", "{\n  \"API\u212AEY\": \"<redacted>\"\n}",
       {"body field API\u212AEY"}},
      {R"({"name":"caf\u00e9"})", R"({"name":"caf\u00e9"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto request = request_to("https://h");
    request.body = std::string(c.in);
    request.graphql = model::GraphQl{"query { a }", std::string(c.in)};
    request.example = model::Example{200, "application/json", std::string(c.in)};
    Findings expected = c.findings;
    for (const std::string& finding : c.findings) expected.push_back(finding);
    for (const std::string& finding : c.findings) expected.push_back("saved example, " + finding);
    EXPECT_EQ(redact(request), expected);
    EXPECT_EQ(request.body, std::string(c.out));
    EXPECT_EQ(request.graphql->variables, std::string(c.out));
    EXPECT_EQ(request.example->body, std::string(c.out));
  }
}

TEST(LeaksRedact, ReportsFindingsInTheOrderBlanked) {
  auto request = request_to("https://h/p?access_token=q");
  request.auth = model::auth::Bearer{"b"};
  request.form = {{"token", "/etc/passwd", true, true}, {"password", "pw", false, false}};
  request.headers = {{"Authorization", "{{auth}}", true}, {"X-Api-Key", "", true},
                     {"Cookie", "a=b", false}, {"Accept", "secret", true}};
  request.body = R"({"secret":"s"})";
  request.graphql = model::GraphQl{"query { secret }", R"({"apiKey":"k"})"};
  request.example = model::Example{200, "application/json", R"({"token":"t"})"};
  request.pre_request = "const password = 'x';";

  const Findings expected = {"bearer token",
                             "form field password",
                             "header Cookie",
                             "query parameter access_token",
                             "body field secret",
                             "body field apiKey",
                             "saved example, body field token"};
  EXPECT_EQ(redact(request), expected);
  EXPECT_EQ(request.form[0].value, "/etc/passwd");  // a file part is never blanked
  EXPECT_EQ(request.form[1].value, "<redacted>");
  EXPECT_EQ(request.headers[0].value, "{{auth}}");
  EXPECT_EQ(request.headers[1].value, "");
  EXPECT_EQ(request.headers[2].value, "<redacted>");
  EXPECT_EQ(request.headers[3].value, "secret");  // the value's look never counts
  EXPECT_EQ(request.graphql->query, "query { secret }");
  EXPECT_EQ(request.graphql->variables, "{\n  \"apiKey\": \"<redacted>\"\n}");
  EXPECT_EQ(request.example->body, "{\n  \"token\": \"<redacted>\"\n}");
  EXPECT_EQ(request.pre_request, "const password = 'x';");
}

TEST(LeaksRedact, LeavesARequestWithoutSecretsAlone) {
  auto request = request_to("https://h/p?q=1");
  request.headers = {{"Accept", "text/plain", true}};
  request.body = R"({"name":"n"})";
  const auto before = request;
  EXPECT_TRUE(redact(request).empty());
  EXPECT_EQ(request, before);
}

TEST(LeaksRedactBody, CleansJsonAndLeavesOtherTextsAlone) {
  struct Case { std::string_view in, out; };
  const Case cases[] = {
      {R"({"token":"t","n":1.5})", "{\n  \"n\": 1.5,\n  \"token\": \"<redacted>\"\n}"},
      {R"({"token" :"<redacted>"})", R"({"token" :"<redacted>"})"},
      {"password=b", "password=b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string body(c.in);
    redact_body(body);
    EXPECT_EQ(body, c.out);
  }
}

TEST(LeaksRedactJson, WalksDepthFirstInKeyOrder) {
  auto value = nlohmann::json::parse(
      R"({"z":{"secret":"1"},"a_token":"2","arr":[{"password":"3"}],"token":5,"x":"y"})");
  std::vector<std::string> labels;
  redact_json(value, [&](const std::string& label, std::string& member) {
    labels.push_back(label);
    member = "seen";
  });
  EXPECT_EQ(labels, (std::vector<std::string>{"body field a_token", "body field password",
                                              "body field secret"}));
  EXPECT_EQ(value["z"]["secret"], "seen");
  EXPECT_EQ(value["token"], 5);
}

TEST(LeaksMask, ReplacesEveryOccurrenceLongestValueFirst) {
  struct Case { std::string text; std::vector<std::string> values; std::string out; };
  const Case cases[] = {
      {"expected abc to equal x", {"abc"}, "expected <redacted> to equal x"},
      {"abc abcabc", {"abc"}, "<redacted> <redacted><redacted>"},
      {"token abcdef", {"abc", "abcdef"}, "token <redacted>"},
      {"nothing here", {"", "zzz"}, "nothing here"},
      {"a value <redacted>", {"redacted"}, "a value <<redacted>>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask(c.text, c.values), c.out);
  }
}

// What was typed into a request is known to be secret in every form a server hands it back in;
// a reference to a variable is not a secret of the request itself.
TEST(LeaksTypedSecrets, ScrubBlanksEachTypedCredentialAsAServerEchoesIt) {
  namespace a = model::auth;
  struct Case { std::string what; model::Request request; std::string echoed; };
  auto bearer = request_to("https://h");
  bearer.auth = a::Bearer{"TYPED-TOKEN-3"};
  auto basic = request_to("https://h");
  basic.auth = a::Basic{"ann", "hunter22"};
  auto header = request_to("https://h");
  header.headers = {{"X-Api-Key", "k e y/1", true}};
  auto query = request_to("https://h/x?api_key=ab%2Bcd");
  auto address = request_to("https://ann:p%40ss@h/x");
  const Case cases[] = {
      {"bearer", bearer, R"({"auth":"Bearer TYPED-TOKEN-3"})"},
      {"basic", basic, "Basic YW5uOmh1bnRlcjIy"},
      {"header, percent-encoded", header, "key=k%20e%20y%2F1"},
      {"header, JSON-escaped", header, R"({"h":"k e y\/1"})"},
      {"query, decoded", query, "got ab+cd"},
      {"address password, decoded", address, "pw p@ss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string scrubbed = scrub(c.echoed, typed_secrets(c.request));
    EXPECT_NE(scrubbed, c.echoed);
    EXPECT_NE(scrubbed.find(kPlaceholder), std::string::npos) << scrubbed;
  }
  auto referred = request_to("https://{{user}}:{{pw}}@h");
  referred.auth = a::Bearer{"{{token}}"};
  EXPECT_TRUE(typed_secrets(referred).empty());
}

TEST(LeaksBlankPassword, FindsThePasswordByItsPlaceInTheAddress) {
  struct Case { std::string url, out; };
  const Case cases[] = {
      {"http://user:URL-PASSWORD-9@127.0.0.1:81/x", "http://user:<redacted>@127.0.0.1:81/x"},
      {"https://a@b:p:w@api.test/p@q", "https://a@b:<redacted>@api.test/p@q"},
      {"https://me@api.test/x", "https://me@api.test/x"},
      {"https://me:@api.test/x", "https://me:@api.test/x"},
      {"https://api.test:81/x?u=me:pw@b", "https://api.test:81/x?u=me:pw@b"},
      {"me:pw@api.test/x", "me:pw@api.test/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string url = c.url;
    blank_password(url);
    EXPECT_EQ(url, c.out);
  }
}

// JSON that the value reader refuses or folds is still JSON: each blankable member is blanked
// where it stands and everything else is kept as written, in the body, the GraphQL variables
// and the saved example alike, each with its finding.
TEST(LeaksRedact, BlanksMembersOfJsonTheValueReaderRefuses) {
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  struct Case { std::string in, out; Findings findings; };
  const Case cases[] = {
      {R"({"password":"PW","x":)" + deep127 + "}",
       R"({"password":"<redacted>","x":)" + deep127 + "}", {"body field password"}},
      {R"({"password":"PW","x":1e400})", R"({"password":"<redacted>","x":1e400})",
       {"body field password"}},
      {R"({"password":"PW","x":"\ud800"})", R"({"password":"<redacted>","x":"\ud800"})",
       {"body field password"}},
      // A lone surrogate in a key or a value reads as U+FFFD; the name is judged on that.
      {R"({"token\udc00":"\ud800 t","x":-0.5E-7})", R"({"token\udc00":"<redacted>","x":-0.5E-7})",
       {"body field token\uFFFD"}},
      {R"([{"secret" : "a\\\"b","n":1e400}, {"token":"{{t}}"}, true, null])",
       R"([{"secret" : "<redacted>","n":1e400}, {"token":"{{t}}"}, true, null])",
       {"body field secret"}},
      // Nor does a byte order mark before the value, which stays where it is.
      {"\xEF\xBB\xBF" R"({"password":"PW","x":)" + deep127 + "}",
       "\xEF\xBB\xBF" R"({"password":"<redacted>","x":)" + deep127 + "}",
       {"body field password"}},
      // Invalid UTF-8 elsewhere does not hide a member either.
      {"{\"password\":\"PW\",\"x\":\"\xff\"}", "{\"password\":\"<redacted>\",\"x\":\"\xff\"}",
       {"body field password"}},
      // The value reader keeps only the last of a repeated key: the text keeps both.
      {R"({"password":"PW","password":"{{p}}"})",
       R"({"password":"<redacted>","password":"{{p}}"})", {"body field password"}},
      {R"({"password":{"token":"T"},"password":"<redacted>","b":2e999})",
       R"({"password":{"token":"<redacted>"},"password":"<redacted>","b":2e999})",
       {"body field token"}},
      // Findings come in text order here: there is no value whose keys could be sorted.
      {R"({"z_token":"1","a_token":"2","n":1e400})",
       R"({"z_token":"<redacted>","a_token":"<redacted>","n":1e400})",
       {"body field z_token", "body field a_token"}},
      // Nothing to blank: the text stays byte for byte.
      {R"({"password":"<redacted>","x":1e400})", R"({"password":"<redacted>","x":1e400})", {}},
      {R"({"password":"","x":"\ud800"})", R"({"password":"","x":"\ud800"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 80));
    auto request = request_to("https://h");
    request.body = c.in;
    request.graphql = model::GraphQl{"query { a }", c.in};
    request.example = model::Example{200, "application/json", c.in};
    Findings expected = c.findings;
    for (const std::string& finding : c.findings) expected.push_back(finding);
    for (const std::string& finding : c.findings) expected.push_back("saved example, " + finding);
    EXPECT_EQ(redact(request), expected);
    EXPECT_EQ(request.body, c.out);
    EXPECT_EQ(request.graphql->variables, c.out);
    EXPECT_EQ(request.example->body, c.out);
    std::string body = c.in;
    redact_body(body);
    EXPECT_EQ(body, c.out);
  }
}

// What the grammar refuses is no JSON, and stays as it was.
TEST(LeaksRedact, LeavesTextsThatAreNotJsonAlone) {
  const std::string_view texts[] = {
      R"({"password":"PW",})",       R"({"password":"PW"} x)", R"({"password":"PW")",
      R"({"password":"P)",           R"({"password":"\x"})",   R"({"password":01})",
      R"({"password":"PW","n":1.})", R"({"password" "PW"})",   "{\"password\":\"a\tb\"}",
      R"({"password":"PW"]})",       R"([{"password":"PW"}})", R"({"password":"\ud800\uzzzz"})",
      // A byte order mark is skipped only where the text begins.
      " \xEF\xBB\xBF{\"password\":\"PW\"}", "\xEF\xBB\xBF\xEF\xBB\xBF{\"password\":\"PW\"}",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    auto request = request_to("https://h");
    request.graphql = model::GraphQl{"query { a }", std::string(text)};
    EXPECT_TRUE(redact(request).empty());
    EXPECT_EQ(request.graphql->variables, text);
  }
}

// Outside JSON of any depth: a member beside a value nested deeper than any cap is blanked where
// it stands, and a value built that deep is walked without recursion.
TEST(LeaksRedactJson, SurvivesAnyDepth) {
  const std::size_t depth = 60'000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  const std::string deep = R"({"token":"t","x":)" + nested + "}";
  const std::string blanked = R"({"token":"<redacted>","x":)" + nested + "}";
  std::string body = deep;
  redact_body(body);
  EXPECT_TRUE(body == blanked);  // not EXPECT_EQ: a failure would print 120,000 brackets

  model::Request request = model::Request::make("POST", "https://api.test/");
  request.body = deep;
  request.example = model::Example{200, std::nullopt, deep};
  EXPECT_EQ(redact(request), (Findings{"body field token", "saved example, body field token"}));
  EXPECT_TRUE(request.body == blanked);
  EXPECT_TRUE(request.example->body == blanked);

  nlohmann::json value = nlohmann::json::object({{"password", "p"}});
  for (std::size_t i = 0; i < depth; ++i) value = nlohmann::json::array({std::move(value)});
  std::vector<std::string> labels;
  redact_json(value, [&](const std::string& label, std::string&) { labels.push_back(label); });
  EXPECT_EQ(labels, std::vector<std::string>{"body field password"});
}

TEST(LeaksLiterals, ListsWhatRedactBlanksAsItWasWritten) {
  auto request = request_to("https://h/p?api_key=Q%2F1&a=b");
  request.auth = model::auth::Basic{"me", "pw-basic"};
  request.form = {{"password", "form-pw", false, true}, {"token", "/a/file", true, true}};
  request.headers = {{"X-Api-Key", "{{key}}", true}, {"Cookie", "c=1", true}};
  request.body = R"({"password":"body\u0041pw","n":1e400})";
  request.graphql = model::GraphQl{"query { a }", R"({"secret":"gql-s"})"};
  request.example = model::Example{200, std::nullopt, R"({"token":"ex-t"})"};
  const auto before = request;
  EXPECT_EQ(literals(request), (std::vector<std::string>{"pw-basic", "form-pw", "c=1", "Q%2F1",
                                                         "bodyApw", "body\\u0041pw", "gql-s",
                                                         "ex-t"}));
  EXPECT_EQ(request, before);
}

}  // namespace
}  // namespace kestov::leaks
