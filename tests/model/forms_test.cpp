/*
 * Checks how a Request, with its auth and other parts, is read from YAML and JSON and written
 * back, down to the wording of the errors. The expected texts are exact, so a change of key order,
 * quoting or message in the reader or writer shows up here. The table tests walk a list of cases
 * through one small loop, with a trace naming the case that failed. At the end a seeded generator
 * builds records from awkward texts and edge numbers and sends them through YAML, JSON text and
 * JSON values, expecting an equal record each time. The tests share helpers but no state, so their
 * order does not matter.
 */
#include "model/forms.hpp"

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/yaml.hpp"

namespace kestov::model {
namespace {

// The reader's text without its position, for tables about the wording.
std::string wording(const Error& error) {
  std::string text = to_string(error);
  // The last match is cut, since the place stands at the end: a message that quotes the same words
  // earlier keeps them. A text without a place comes back whole.
  auto at = text.rfind(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

std::string yaml_of(const Request& request) {
  auto text = to_yaml(request);
  // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. After a failure the empty string goes back, so the caller's comparison fails as well
  // instead of reading a missing result.
  EXPECT_TRUE(text) << to_string(text.error());
  return text ? *text : std::string();
}

// Comments and unknown keys are dropped, so `extra` does not come back. `name` is written even
// when it was never given, while the optional parts that are absent leave no key.
TEST(RequestYaml, MinimalFileReadsWithDefaultsAndWritesThreeKeys) {
  auto request = request_from_yaml("# a comment\nurl: http://x\nmethod: GET\nextra: [1]\n");
  ASSERT_TRUE(request) << to_string(request.error());
  EXPECT_EQ(*request, Request::make("GET", "http://x"));
  EXPECT_EQ(yaml_of(*request), "name: ''\nmethod: GET\nurl: http://x\n");
}

// Covers which defaults are written and which are left out. `enabled` is written even when true,
// but `file` only when true; empty `variables`, `proto` and `kind` vanish, while an empty `tool`,
// `arguments` or example `body` stays.
TEST(RequestYaml, PartsTakeTheirDefaultsAndWriteByTheirRules) {
  auto request = request_from_yaml(
      "method: POST\nurl: u\nheaders:\n  - key: A\n    value: 123\n    other: x\n"
      "form:\n  - key: f\n  - key: g\n    value: p\n    file: true\n    enabled: false\n"
      "settings: {}\ngraphql:\n  query: q\n  variables: ''\ngrpc:\n  method: m\n  proto: ''\n"
      "mcp:\n  kind: ''\nexample:\n  status: 200\nseq: 4294967295\n");
  ASSERT_TRUE(request) << to_string(request.error());
  // A header's plain number is taken as text and written back in quotes, so the next read sees a
  // string again. Auth fields are stricter and refuse a plain number.
  EXPECT_EQ(request->headers, (std::vector<Header>{{"A", "123", true}}));
  EXPECT_EQ(request->form, (std::vector<FormPart>{{"f", "", false, true}, {"g", "p", true, false}}));
  // An empty `settings: {}` is a present value with nothing set, not an absent one, and is written
  // back as `{}`.
  EXPECT_EQ(request->settings, Settings{});
  EXPECT_EQ(request->mcp, Mcp{});
  EXPECT_EQ(request->example, (Example{200, std::nullopt, ""}));
  // The largest number 32 bits hold; one more is refused, as the table of errors below shows.
  EXPECT_EQ(request->seq, 4294967295u);
  EXPECT_EQ(yaml_of(*request),
            "name: ''\nmethod: POST\nurl: u\nheaders:\n- key: A\n  value: '123'\n  enabled: true\n"
            "form:\n- key: f\n  value: ''\n  enabled: true\n- key: g\n  value: p\n  file: true\n"
            "  enabled: false\nsettings: {}\ngraphql:\n  query: q\ngrpc:\n  method: m\n"
            "mcp:\n  tool: ''\n  arguments: ''\nexample:\n  status: 200\n  body: ''\n"
            "seq: 4294967295\n");
}

// Separates absent from empty. A bare `headers:` gives an empty list, and `~`, `null` or nothing
// leaves an optional part unset, but `tests: ''` is a text that is present and empty. An anchor
// that no alias uses does no harm.
TEST(RequestYaml, NullsEmptyValuesAndAnchors) {
  auto request = request_from_yaml(
      "method: GET\nurl: u\nheaders:\nbody: ~\npre_request: null\ntests: ''\nsettings:\n"
      "path_vars: &vars\n  - {key: id, value: '7'}\nform: []\nauth:\nexample: ~\n");
  ASSERT_TRUE(request) << to_string(request.error());
  EXPECT_TRUE(request->headers.empty());
  EXPECT_FALSE(request->body);
  EXPECT_FALSE(request->pre_request);
  EXPECT_EQ(request->tests, "");
  EXPECT_FALSE(request->settings);
  EXPECT_FALSE(request->auth);
  EXPECT_FALSE(request->example);
  EXPECT_EQ(request->path_vars, (std::vector<Header>{{"id", "7", true}}));

  // An alias stands for the whole anchored node, be it a single text or a list, so `url` becomes
  // "GET" and both lists hold the same header.
  auto aliased = request_from_yaml("method: &m GET\nurl: *m\nheaders: &h [{key: a, value: b}]\n"
                                   "path_vars: *h\n");
  ASSERT_TRUE(aliased) << to_string(aliased.error());
  EXPECT_EQ(aliased->url, "GET");
  EXPECT_EQ(aliased->path_vars, aliased->headers);
}

// Lines and columns count from 1. A wrong value is reported where the value starts, a repeated key
// at its second appearance, and a missing field at the start of the mapping that lacks it. For
// `headers: [{key: a, value: b, enabled: yes}]` the word `yes` starts at column 39. An explicit
// `~` or `null` for a list is refused, though a bare `headers:` is accepted.
TEST(RequestYaml, RefusesWithTheReadersTexts) {
  struct Case { std::string_view yaml; std::string_view message; };
  const Case cases[] = {
      {"", "parse error: EOF while parsing a value"},
      {"---\n", "parse error: missing field `method` at line 2 column 1"},
      {"method: GET\nurl: u\n---\nmethod: GET\n",
       "parse error: deserializing from YAML containing more than one document is not supported"},
      {"- method: GET\n",
       "parse error: invalid type: sequence, expected struct Request at line 1 column 1"},
      {"method: GET\nmethod: POST\nurl: u\n",
       "parse error: duplicate field `method` at line 2 column 1"},
      {"name: n\nmethod: GET\n", "parse error: missing field `url` at line 1 column 1"},
      {"method: GET\nurl: u\nheaders:\n  - key: a\n",
       "parse error: missing field `value` at line 4 column 5"},
      {"method: GET\nurl: u\nheaders: ~\n",
       "parse error: invalid type: unit value, expected a sequence at line 3 column 10"},
      {"method: GET\nurl: u\nheaders: null\n",
       "parse error: invalid type: unit value, expected a sequence at line 3 column 10"},
      {"method: GET\nurl: u\nheaders: [{key: a, value: b, enabled: yes}]\n",
       "parse error: invalid type: string \"yes\", expected a boolean at line 3 column 39"},
      {"method: GET\nurl: u\nseq: -1\n",
       "parse error: invalid value: integer `-1`, expected u32 at line 3 column 6"},
      {"method: GET\nurl: u\nseq: 4294967296\n",
       "parse error: invalid value: integer `4294967296`, expected u32 at line 3 column 6"},
      {"method: GET\nurl: u\nseq: '1'\n",
       "parse error: invalid type: string \"1\", expected u32 at line 3 column 6"},
      {"method: GET\nurl: u\nexample: {body: b}\n",
       "parse error: missing field `status` at line 3 column 10"},
      {"method: GET\nurl: u\nexample: {status: 70000}\n",
       "parse error: invalid value: integer `70000`, expected u16 at line 3 column 19"},
      {"method: GET\nurl: u\nsettings: {timeout_ms: 18446744073709551616}\n",
       "parse error: invalid value: integer `18446744073709551616`, expected u64 at line 3 column 24"},
      {"method: GET\nurl: u\nsettings: [1]\n",
       "parse error: invalid type: sequence, expected struct Settings at line 3 column 11"},
      {"method: GET\nurl: u\ngraphql: x\n",
       "parse error: invalid type: string \"x\", expected struct GraphQl at line 3 column 10"},
      {"method: GET\nurl: u\ngrpc: {}\n", "parse error: missing field `method` at line 3 column 7"},
      {"method: GET\nurl: u\nmcp: 1\n",
       "parse error: invalid type: integer `1`, expected struct Mcp at line 3 column 6"},
      {"method: GET\nurl: u\nform: [1]\n",
       "parse error: invalid type: integer `1`, expected struct FormPart at line 3 column 8"},
      {"method: GET\nurl: u\npath_vars: [[]]\n",
       "parse error: invalid type: sequence, expected struct Header at line 3 column 13"},
      {"method: GET\nurl: {a: 1}\n",
       "parse error: invalid type: map, expected a string at line 2 column 6"},
      {"method: GET\nurl: u\nexample: {status: 1}\nexample: {status: 2}\n",
       "parse error: duplicate field `example` at line 4 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto request = request_from_yaml(c.yaml);
    // Fatal, because the next line asks for the error, which is there only when the read failed.
    ASSERT_FALSE(request);
    EXPECT_EQ(to_string(request.error()), c.message);
  }
}

// The writer picks the block style by the text: `|` when it ends in a line break, `|-` when it
// does not. A first line that starts with spaces needs `|2`, or the reader would take those spaces
// for the block's indent; its two spaces then follow the two of the indent, four in all. A space
// before a line break sends the text to double quotes.
TEST(RequestYaml, MultiLineTextsStayReadable) {
  struct Case { std::string text; std::string_view yaml; };
  const Case cases[] = {
      {"pm.test('ok');\nif (a) {\n  b();\n}\n",
       "tests: |\n  pm.test('ok');\n  if (a) {\n    b();\n  }\n"},
      {"no final break\nx", "tests: |-\n  no final break\n  x\n"},
      {"  indented first\nx\n", "tests: |2\n    indented first\n  x\n"},
      {"trailing space \nx", "tests: \"trailing space \\nx\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Request request = Request::make("GET", "u");
    request.tests = c.text;
    std::string text = yaml_of(request);
    EXPECT_EQ(text, "name: ''\nmethod: GET\nurl: u\n" + std::string(c.yaml));
    auto back = request_from_yaml(text);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(back->tests, c.text);
  }
}

Result<Request> with_auth(std::string_view auth) {
  return request_from_yaml("method: GET\nurl: u\nauth: " + std::string(auth) + "\n");
}

// `type` may stand anywhere in the mapping, and keys that belong to another kind are ignored
// whatever their type. A sequence works too: the first item is the kind and the rest are its
// fields in order, so `[basic, user]` leaves the password empty. No auth and `type: none` are
// different results: the first is unset, the second is a value.
TEST(AuthYaml, ReadsEveryKindAndItsDefaults) {
  struct Case { std::string_view yaml; std::optional<Auth> auth; };
  const Case cases[] = {
      {"", std::nullopt},
      {"~", std::nullopt},
      {"Null", std::nullopt},
      {"{type: none}", auth::None{}},
      {"{type: none, token: left, n: 1}", auth::None{}},
      {"{token: abc, type: bearer}", auth::Bearer{"abc"}},
      {"{type: bearer, token: '12345'}", auth::Bearer{"12345"}},
      {"{type: bearer, token: '{{t}}', username: gone}", auth::Bearer{"{{t}}"}},
      {"{type: bearer, token: '', other: 12}", auth::Bearer{""}},
      {"{type: basic, username: u}", auth::Basic{"u", ""}},
      {"{type: basic, username: u, password: \"p\"}", auth::Basic{"u", "p"}},
      {"{type: apikey, key: k, value: v}", auth::ApiKey{"k", "v", false}},
      {"{type: apikey, key: k, value: v, in_query: True}", auth::ApiKey{"k", "v", true}},
      {"{type: oauth2, token_url: t, client_id: c}", auth::OAuth2{"t", "c", "", ""}},
      {"{type: oauth2code, auth_url: a, token_url: t, client_id: c}",
       auth::OAuth2Code{"a", "t", "c", "", "", ""}},
      {"\n  'type': \"bearer\"\n  token: |\n    x\n", auth::Bearer{"x\n"}},
      {"[bearer, abc]", auth::Bearer{"abc"}},
      {"[basic, user]", auth::Basic{"user", ""}},
      {"[apikey, k, v, true]", auth::ApiKey{"k", "v", true}},
      {"[none]", auth::None{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto request = with_auth(c.yaml);
    ASSERT_TRUE(request) << to_string(request.error());
    EXPECT_EQ(request->auth, c.auth);
  }
}

// Also fixes which fault wins when there are several. A repeated `type` is reported before a wrong
// token, and a wrong value before a field that is missing, as in `{type: apikey, in_query: x}`. A
// YAML tag is refused even inside a key that would otherwise be ignored. In the sequence form the
// reported length leaves out the kind, so `[apikey, k]` has length 1.
TEST(AuthYaml, RefusesWithTheReadersTexts) {
  const std::string kVariants =
      "expected one of `none`, `bearer`, `basic`, `apikey`, `oauth2`, `oauth2code`";
  // The message is an owned string here, since some cases are joined with `kVariants` at run time;
  // a view of such a temporary would dangle.
  struct Case { std::string_view yaml; std::string message; };
  const Case cases[] = {
      {"bearer", "invalid type: string \"bearer\", expected internally tagged enum Auth"},
      {"12", "invalid type: integer `12`, expected internally tagged enum Auth"},
      {"'null'", "invalid type: string \"null\", expected internally tagged enum Auth"},
      {"!bearer {token: x}", "invalid type: enum, expected internally tagged enum Auth"},
      {"{token: x}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {"{type: bearer, type: bearer, token: x}", "duplicate field `type`"},
      {"{type: bearer, token: 1, type: [x]}", "duplicate field `type`"},
      {"{type: Bearer}", "unknown variant `Bearer`, " + kVariants},
      {"{type: 1}", "unknown variant `1`, " + kVariants},
      {"{type: {a: b}}", "invalid type: map, expected variant identifier"},
      {"{type: bearer, token: !secret x}",
       "untagged and internally tagged enums do not support enum input"},
      {"{type: none, n: [!x 1]}", "untagged and internally tagged enums do not support enum input"},
      {"{type: bearer, token: x, token: y}", "duplicate field `token`"},
      {"{type: bearer, token: 12345}", "invalid type: integer `12345`, expected a string"},
      {"{type: bearer, token: 1.5}", "invalid type: floating point `1.5`, expected a string"},
      {"{type: bearer, token: true}", "invalid type: boolean `true`, expected a string"},
      {"{type: bearer, token: ~}", "invalid type: unit value, expected a string"},
      {"{type: basic, username: u, password: }", "invalid type: unit value, expected a string"},
      {"{type: bearer, token: [x]}", "invalid type: sequence, expected a string"},
      {"{type: bearer, username: u}", "missing field `token`"},
      {"{type: bearer, token: 5, other: x}", "invalid type: integer `5`, expected a string"},
      {"{type: apikey, in_query: x}", "invalid type: string \"x\", expected a boolean"},
      {"{type: apikey, key: k, value: v, in_query: 'true'}",
       "invalid type: string \"true\", expected a boolean"},
      {"{type: apikey, key: k, value: v, in_query: yes}",
       "invalid type: string \"yes\", expected a boolean"},
      {"{type: apikey}", "missing field `key`"},
      {"{type: apikey, key: 1}", "invalid type: integer `1`, expected a string"},
      {"{type: oauth2code, token_url: t, client_id: c}", "missing field `auth_url`"},
      {"{type: oauth2, token_url: t}", "missing field `client_id`"},
      {"[basic]", "invalid length 0, expected struct variant Auth::Basic with 2 elements"},
      {"[bearer]", "invalid length 0, expected struct variant Auth::Bearer with 1 element"},
      {"[apikey, k]", "invalid length 1, expected struct variant Auth::ApiKey with 3 elements"},
      {"[bearer, a, b]", "invalid length 2, expected 1 element in sequence"},
      {"[none, x]", "invalid length 1, expected 0 elements in sequence"},
      {"[basic, u, p, x]", "invalid length 3, expected 2 elements in sequence"},
      {"[bearer, 5]", "invalid type: integer `5`, expected a string"},
      {"[[bearer], x]", "invalid type: sequence, expected variant identifier"},
      {"[bearer, !x a]", "untagged and internally tagged enums do not support enum input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto request = with_auth(c.yaml);
    ASSERT_FALSE(request);
    // Only the wording is compared, so the table need not work out a column for each case; the
    // next test checks places.
    EXPECT_EQ(wording(request.error()), "parse error: " + c.message);
  }
}

TEST(AuthYaml, FaultsCarryTheirPlace) {
  auto request = with_auth("\n  type: bearer\n  token: 12345\n");
  ASSERT_FALSE(request);
  EXPECT_EQ(to_string(request.error()),
            "parse error: invalid type: integer `12345`, expected a string at line 5 column 10");
  auto missing = with_auth("\n  token: x\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "parse error: missing field `type` at line 4 column 3");
}

// Unlike the optional parts of a request, auth fields are written even at their defaults, such as
// `in_query: false` and an empty password. The quotes matter: a plain `12345` would read back as
// an integer and be refused, and a plain `{{token}}` would open a flow mapping.
TEST(AuthYaml, WritesEveryFieldWithTypeFirst) {
  struct Case { Auth auth; std::string_view yaml; };
  const Case cases[] = {
      {auth::None{}, "auth:\n  type: none\n"},
      {auth::Bearer{"{{token}}"}, "auth:\n  type: bearer\n  token: '{{token}}'\n"},
      {auth::Bearer{"12345"}, "auth:\n  type: bearer\n  token: '12345'\n"},
      {auth::Basic{"u", ""}, "auth:\n  type: basic\n  username: u\n  password: ''\n"},
      {auth::ApiKey{"k", "v", false},
       "auth:\n  type: apikey\n  key: k\n  value: v\n  in_query: false\n"},
      {auth::OAuth2Code{"a", "t", "c", "", "", ""},
       "auth:\n  type: oauth2code\n  auth_url: a\n  token_url: t\n  client_id: c\n"
       "  client_secret: ''\n  scope: ''\n  redirect_uri: ''\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Request request = Request::make("GET", "u");
    request.auth = c.auth;
    std::string text = yaml_of(request);
    EXPECT_EQ(text, "name: ''\nmethod: GET\nurl: u\n" + std::string(c.yaml));
    auto back = request_from_yaml(text);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(back->auth, c.auth);
  }
}

// Empty lists and unset parts leave no key, while a present but empty `settings` is written as
// `{}`.
TEST(RequestJson, WritesCompactRecordsInFieldOrder) {
  Request request = Request::make("GET", "http://x");
  request.auth = auth::Bearer{"abc"};
  request.settings = Settings{};
  request.seq = 3;
  EXPECT_EQ(to_json(request),
            R"({"name":"","method":"GET","url":"http://x","auth":{"type":"bearer","token":"abc"},)"
            R"("settings":{},"seq":3})");
  // The value keeps the order in which its keys were added; an object sorted by name would put
  // `in_query` first.
  EXPECT_EQ(to_json_value(Auth{auth::ApiKey{"k", "v", false}}).dump(),
            R"({"type":"apikey","key":"k","value":"v","in_query":false})");
  EXPECT_EQ(to_json_value(Auth{auth::None{}}).dump(), R"({"type":"none"})");
}

// JSON states its types, so some input that YAML accepts is refused here: a header value of 123 is
// not turned into text. A numeric `type` is also worded differently, as a wrong type here and as
// an unknown variant `1` in YAML. Text after the closing brace is an error, not ignored.
TEST(RequestJson, IsStrictWhereJsonTypesAre) {
  struct Case { std::string_view json; std::string_view message; };
  const Case cases[] = {
      {R"({"method":"GET","url":"u","headers":[{"key":"a","value":123}]})",
       "invalid type: integer `123`, expected a string"},
      {R"({"method":"GET","url":"u","headers":null})",
       "invalid type: unit value, expected a sequence"},
      {R"({"method":null,"url":"u"})", "invalid type: unit value, expected a string"},
      {R"({"method":"GET","url":"u","headers":[{"key":"a","value":"b","enabled":"true"}]})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"method":"GET","url":"u","seq":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"method":"GET","url":"u","seq":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"method":"GET","url":"u","auth":{"type":"bearer","token":null}})",
       "invalid type: unit value, expected a string"},
      {R"({"method":"GET","url":"u","auth":{"type":"apikey","key":"k","value":"v","in_query":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"method":"GET","url":"u","auth":{"type":1}})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"method":"GET","url":"u","auth":"bearer"})",
       "invalid type: string \"bearer\", expected internally tagged enum Auth"},
      {R"({"method":"GET","method":"GET","url":"u"})", "duplicate field `method`"},
      {R"({"method":"GET"})", "missing field `url`"},
      {R"([])", "invalid type: sequence, expected struct Request"},
      {R"({"method":"GET","url":"u"} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto request = request_from_json(c.json);
    ASSERT_FALSE(request);
    EXPECT_EQ(wording(request.error()), "parse error: " + std::string(c.message));
  }
  // Null means unset for the optional parts, including one inside `settings`, which itself stays
  // present. The unknown key `z` is skipped.
  auto nulls = request_from_json(
      R"({"method":"GET","url":"u","auth":null,"body":null,"settings":{"timeout_ms":null},"z":[1]})");
  ASSERT_TRUE(nulls) << to_string(nulls.error());
  EXPECT_FALSE(nulls->auth);
  EXPECT_FALSE(nulls->body);
  EXPECT_EQ(nulls->settings, Settings{});
  // The sequence form of auth is accepted in JSON as well, with the kind first.
  auto sequence = request_from_json(R"({"method":"GET","url":"u","auth":["basic","u","p"]})");
  ASSERT_TRUE(sequence) << to_string(sequence.error());
  EXPECT_EQ(sequence->auth, (Auth{auth::Basic{"u", "p"}}));
}

// --- every record written reads back equal ---

class Generator {
 public:
  // The same seed repeats the same records with a given standard library, so a failing round can
  // be run again. The standard leaves the distribution's algorithm open, so another library may
  // draw different ones.
  explicit Generator(unsigned seed) : random_(seed) {}

  std::string text() {
    // Pieces that a careless writer would get wrong when left plain: words that read as booleans,
    // nulls or numbers, YAML indicators, edge spaces, line breaks, control characters and text
    // beyond ASCII. The zero byte is built with a count, because a literal would end at it and
    // give an empty string.
    static const std::vector<std::string> pieces = {
        "",     "true", "123", "{{x}}", "\n",   " ",   "  lead", "trail ", "Zürich", "日本",
        "'",    "\"",   ": ",  "#",     " #",   "- ",  "---",    "~",      "null",   "\\",
        "[a]",  "{",    "&a",  "*a",    "!t",   "|",   ">",      "%",      "@",      "\t",
        "\r\n", "1e3",  "no",  "GET",   "\x7f", "\xc2\xa0", "\xe2\x80\xa8", "\xf0\x9f\x98\x80",
        "line\n  indented\n", std::string(1, '\0'),
    };
    std::string out;
    // Joins none to four pieces, so the empty text comes up too, and pieces meet in ways no table
    // lists, such as a break followed by "---".
    for (std::size_t n = pick(5); n > 0; --n) out += pieces[pick(pieces.size())];
    return out;
  }
  // Unset and empty are both possible results, and a form that mixed them up would fail the
  // comparison.
  std::optional<std::string> maybe_text() {
    if (coin()) return std::nullopt;
    return text();
  }
  bool coin() { return pick(2) == 0; }
  // Gives 0 to n - 1, so n must be at least 1: with 0 the upper bound would wrap around to the
  // largest value.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  std::uint64_t number() {
    static const std::uint64_t edges[] = {0, 1, 65535, 4294967295u, 18446744073709551615u};
    // The 5 is the length of `edges` and has to change with it. The other half of the draws are
    // full 64-bit numbers.
    return coin() ? edges[pick(5)] : random_();
  }

  std::vector<Header> headers() {
    std::vector<Header> out(pick(3));
    for (Header& h : out) h = {text(), text(), coin()};
    return out;
  }

  Auth auth() {
    // A new kind of auth is covered only once it has a case here and the count is raised. The last
    // kind is the default, so that every path returns.
    switch (pick(6)) {
      case 0: return auth::None{};
      case 1: return auth::Bearer{text()};
      case 2: return auth::Basic{text(), text()};
      case 3: return auth::ApiKey{text(), text(), coin()};
      case 4: return auth::OAuth2{text(), text(), text(), text()};
      default: return auth::OAuth2Code{text(), text(), text(), text(), text(), text()};
    }
  }

  Request request() {
    // The order in which the two arguments are drawn is up to the compiler, so records may differ
    // between compilers; the round trip has to hold for either order.
    Request r = Request::make(text(), text());
    r.name = text();
    r.headers = headers();
    if (coin()) r.auth = auth();
    r.body = maybe_text();
    r.form.resize(pick(3));
    for (FormPart& part : r.form) part = {text(), text(), coin(), coin()};
    r.body_file = maybe_text();
    r.path_vars = headers();
    // Two coins inside the first also produce settings that are present with nothing set, which
    // must not read back as absent.
    if (coin()) {
      Settings settings;
      if (coin()) settings.timeout_ms = number();
      // The first coin decides whether the option is set at all, the second its value, so unset,
      // true and false all occur.
      if (coin()) settings.follow_redirects = coin();
      r.settings = settings;
    }
    if (coin()) r.graphql = GraphQl{text(), text()};
    if (coin()) r.grpc = Grpc{text(), text()};
    if (coin()) r.mcp = Mcp{text(), text(), text()};
    // The cast keeps the low 16 bits, so the edges 65535, 4294967295 and 18446744073709551615 all
    // become 65535, the largest status the field holds.
    if (coin()) r.example = Example{static_cast<std::uint16_t>(number()), maybe_text(), text()};
    r.pre_request = maybe_text();
    r.tests = maybe_text();
    if (coin()) r.seq = static_cast<std::uint32_t>(number());
    return r;
  }

 private:
  // Each draw moves this state on, so adding or removing a draw anywhere changes the records that
  // follow for the same seed.
  std::mt19937_64 random_;
};

TEST(RequestForms, EveryRecordWrittenReadsBackEqual) {
  // One generator serves all rounds; made anew inside the loop, it would build the same record 500
  // times.
  Generator generate(1215);
  for (int round = 0; round < 500; ++round) {
    Request request = generate.request();
    auto yaml = to_yaml(request);
    ASSERT_TRUE(yaml) << to_string(yaml.error());
    // Set only after the check above, since there is no text to show when writing failed. From
    // here on a failure prints the whole document.
    SCOPED_TRACE(*yaml);
    auto from_yaml = request_from_yaml(*yaml);
    ASSERT_TRUE(from_yaml) << to_string(from_yaml.error());
    EXPECT_EQ(*from_yaml, request);
    std::string json = to_json(request);
    auto from_json = request_from_json(json);
    ASSERT_TRUE(from_json) << to_string(from_json.error()) << "\n" << json;
    EXPECT_EQ(*from_json, request);
    // Reads the JSON value directly, without going through text, so a fault in this path is told
    // apart from one in parsing or printing.
    auto from_value = request_from_json_value(to_json_value(request));
    ASSERT_TRUE(from_value) << to_string(from_value.error());
    EXPECT_EQ(*from_value, request);
  }
}

}  // namespace
}  // namespace kestov::model
