/*
 * Feeds small hand-written JSON collections to import and compares the resulting model with
 * literal expectations. Most tests go through imported, which unwraps the result, or through one,
 * which wraps a request fragment in a one-item collection and hands back the parsed request. Tests
 * of folders, inherited settings or warnings need the whole collection, because one returns only
 * the request. The last test calls fill_path directly, the path-variable step whose effect also
 * shows in the URL test. The tests share no state and can run in any order.
 */
#include "interchange/postman.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/request.hpp"

namespace kestov::postman {
namespace {

// Unwraps a successful import. On failure it records the error text and returns an empty
// collection, so the caller runs on; a fatal ASSERT would not compile in a function that returns a
// value.
model::Collection imported(std::string_view json) {
  auto collection = import(json);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a successful result.
  EXPECT_TRUE(collection) << to_string(collection.error());
  return collection ? *collection : model::Collection{};
}

// A collection of one request item with `request` as its request member.
model::Request one(std::string_view request, std::string_view extra = "") {
  // Doubled braces are literal braces to fmt. The extra text lands inside the item object right
  // after the request value, so it must start with its own comma, as in `, "response": []`.
  auto collection = imported(fmt::format(
      R"({{"item": [{{"name": "r", "request": {} {}}}]}})", request, extra));
  EXPECT_EQ(collection.requests.size(), 1u);
  return collection.requests.empty() ? model::Request{} : collection.requests[0].second;
}

TEST(PostmanImport, NamesTheCollectionAndKeepsStringVariables) {
  // A missing info block gives the default name, while a name that is present but empty is kept as
  // it is.
  EXPECT_EQ(imported(R"({"item": []})").name, "Imported");
  EXPECT_EQ(imported(R"({"info": {"name": ""}, "item": []})").name, "");
  // The number 2 is dropped because it is not a string; the empty string is a valid value and
  // stays.
  const auto collection = imported(R"({"item": [], "variable": [
      {"key": "a", "value": "1"}, {"key": "n", "value": 2}, {"key": "b", "value": ""}]})");
  const std::vector<std::pair<std::string, std::string>> expected = {{"a", "1"}, {"b", ""}};
  EXPECT_EQ(collection.variables, expected);
  // An `item` of the wrong type is refused with the same message as a missing one. For malformed
  // JSON only the prefix is pinned, leaving the rest of the message free.
  EXPECT_EQ(to_string(import(R"({"item": {}})").error()),
            "parse error: not a Postman v2.x collection (no `item`)");
  EXPECT_TRUE(to_string(import("{").error()).starts_with("parse error: "));
}

TEST(PostmanImport, WalksFoldersInOrderWithSeqAndFolderPaths) {
  // Items without a request, or with a null one, are skipped and use up no seq number, so the
  // three real requests get 1, 2 and 3. A request given as a string is taken as its URL.
  const auto collection = imported(R"({"item": [
      {"name": "Users", "item": [{"name": "a/b", "request": "http://x/1"},
                                 {"name": "Deep", "item": [{"name": "c", "request": {}}]}]},
      {"name": "nothing"},
      {"request": null},
      {"request": "http://x/2"}]})");
  ASSERT_EQ(collection.requests.size(), 3u);
  EXPECT_EQ(collection.requests[0].first, "Users");
  // The slash in the item name stays in the name and adds no folder level; only nesting builds
  // paths such as Users/Deep.
  EXPECT_EQ(collection.requests[0].second.name, "a/b");
  EXPECT_EQ(collection.requests[0].second.url, "http://x/1");
  EXPECT_EQ(collection.requests[1].first, "Users/Deep");
  // A request outside any folder has an empty path, and a nameless one is called "request".
  EXPECT_EQ(collection.requests[2].first, "");
  EXPECT_EQ(collection.requests[2].second.name, "request");
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(collection.requests[i].second.seq, i + 1);
}

TEST(PostmanImport, InheritsScriptsOutermostFirstAndWarnsOnUnsupportedCalls) {
  const auto collection = imported(R"({
      "event": [{"listen": "prerequest", "script": {"exec": ["one", "1"]}}],
      "item": [{"name": "F", "event": [{"listen": "prerequest", "script": {"exec": "two"}},
                                       {"listen": "test", "script": {"exec": "  "}},
                                       {"listen": "test", "disabled": true, "script": {"exec": "x"}}],
                "item": [{"name": "r", "request": "u",
                          "event": [{"listen": "prerequest", "script": {"exec": ["three"]}},
                                    {"listen": "test", "script": {"exec": ["pm.cookies; require('a');"]}}]}]},
               {"name": "lone", "event": [{"listen": "test", "script": {"exec": "pm.sendRequest(1);"}}]}]})");
  ASSERT_EQ(collection.requests.size(), 1u);
  const auto& request = collection.requests[0].second;
  // Scripts of the collection, the folder and the request are joined in that order, each in its
  // own braces so that its let and const names stay local. Lines of an exec array are joined by
  // line breaks.
  EXPECT_EQ(request.pre_request, "{\none\n1\n}\n{\ntwo\n}\n{\nthree\n}");
  // The blank and the disabled folder scripts drop out, which leaves one test script, and a single
  // script is not wrapped in braces.
  EXPECT_EQ(request.tests, "pm.cookies; require('a');");
  // Within one script the warnings do not follow the text: pm.cookies comes first there but is
  // reported second. The item "lone" yields no request, yet its script is still checked.
  const std::vector<std::string> warnings = {
      "F/r: the script uses `require(`, which is not supported yet",
      "F/r: the script uses `pm.cookies`, which is not supported yet",
      "lone: the script uses `pm.sendRequest`, which is not supported yet"};
  EXPECT_EQ(collection.warnings, warnings);
}

TEST(PostmanImport, TakesTheNearestAuthAndWarnsOnUnsupportedKinds) {
  const auto collection = imported(R"({
      "auth": {"type": "bearer", "bearer": [{"key": "token", "value": "{{t}}"}]},
      "item": [
        {"name": "top", "request": "u"},
        {"name": "F", "auth": {"type": "basic", "basic": [{"key": "username", "value": "u"},
                                                          {"key": "password", "value": "p"}]},
         "item": [{"name": "in", "request": {}},
                  {"name": "off", "request": {"auth": {"type": "noauth"}}},
                  {"name": "digest", "request": {"auth": {"type": "digest"}}},
                  {"name": "key", "request": {"auth": {"type": "apikey", "apikey": [
                      {"key": "key", "value": "X-Key"}, {"key": "value", "value": "v"},
                      {"key": "in", "value": "query"}]}}},
                  {"name": "cc", "request": {"auth": {"type": "oauth2", "oauth2": [
                      {"key": "grant_type", "value": "client_credentials"},
                      {"key": "accessTokenUrl", "value": "T"}, {"key": "clientId", "value": "I"},
                      {"key": "clientSecret", "value": "S"}, {"key": "scope", "value": "s"}]}}},
                  {"name": "code", "request": {"auth": {"type": "oauth2", "oauth2": [
                      {"key": "grant_type", "value": "authorization_code_with_pkce"},
                      {"key": "authUrl", "value": "A"}]}}},
                  {"name": "implicit", "request": {"auth": {"type": "oauth2", "oauth2": [
                      {"key": "grant_type", "value": "implicit"}]}}},
                  {"name": "object", "request": {"auth": {"type": "basic", "basic": {"username": "u"}}}}]}]})");
  ASSERT_EQ(collection.requests.size(), 9u);
  // Index 0 is "top" and 1 to 8 are the items of folder F in order.
  const auto auth = [&](std::size_t i) { return collection.requests[i].second.auth; };
  EXPECT_EQ(auth(0), model::Auth(model::auth::Bearer{"{{t}}"}));
  EXPECT_EQ(auth(1), model::Auth(model::auth::Basic{"u", "p"}));
  // An explicit noauth blocks the folder's Basic and gives no warning. An unsupported kind such as
  // digest also ends up with no auth instead of falling back to the folder's, but is reported.
  EXPECT_FALSE(auth(2));
  EXPECT_FALSE(auth(3));
  // The last field is true when the key travels in the query.
  EXPECT_EQ(auth(4), model::Auth(model::auth::ApiKey{"X-Key", "v", true}));
  // The grant type picks the model type: client credentials give OAuth2, the authorization code
  // grants give OAuth2Code with missing fields left empty, and implicit gives none.
  EXPECT_EQ(auth(5), model::Auth(model::auth::OAuth2{"T", "I", "S", "s"}));
  EXPECT_EQ(auth(6), model::Auth(model::auth::OAuth2Code{"A", "", "", "", "", ""}));
  EXPECT_FALSE(auth(7));
  // Only the key/value array form is read. The object form still selects Basic, but both of its
  // fields stay empty.
  EXPECT_EQ(auth(8), model::Auth(model::auth::Basic{"", ""}));
  const std::vector<std::string> warnings = {"F/digest: `digest` auth was not imported",
                                             "F/implicit: `oauth2` auth was not imported"};
  EXPECT_EQ(collection.warnings, warnings);
}

TEST(PostmanImport, ReadsUrlsHeadersAndPathVariables) {
  const auto request = one(R"({"method": "post", "url": {"raw": "{{base}}/users/:id?x=:id",
      "variable": [{"key": "id", "value": "7"}, {"key": "gone", "value": ""}]},
      "header": [{"key": "A", "value": "1"}, {"key": "B", "value": 2, "disabled": true}, {}]})");
  // The method keeps the case it was written in; the default is GET.
  EXPECT_EQ(request.method, "post");
  // Only the path segment `:id` becomes 7, while the same text after the question mark stays.
  EXPECT_EQ(request.url, "{{base}}/users/7?x=:id");
  // The third field is the inverse of `disabled`. A value that is not a string reads as empty, and
  // even an empty header object keeps its place in the list.
  const std::vector<model::Header> headers = {{"A", "1", true}, {"B", "", false}, {"", "", true}};
  EXPECT_EQ(request.headers, headers);
  EXPECT_EQ(one(R"({"url": 5})").url, "");
  EXPECT_EQ(one(R"({"url": 5})").method, "GET");
}

TEST(PostmanImport, ReadsEachBodyMode) {
  // An empty `expected` means that no body is set at all. `header_count` includes a Content-Type
  // header that the import adds itself.
  struct Case { std::string name, body; std::string_view headers; std::optional<std::string> expected; std::size_t header_count; };
  // JSON and urlencoded bodies add a Content-Type unless an enabled one exists, compared without
  // case; a disabled one does not count, hence 2 headers. An empty raw body adds neither body nor
  // header. In urlencoded text a space becomes +, & becomes %26 and é its two UTF-8 bytes, while
  // {{token}} stays readable for later substitution.
  const Case cases[] = {
      {"raw json", R"({"mode": "raw", "raw": "{}", "options": {"raw": {"language": "json"}}})", "[]", "{}", 1},
      {"raw json with a content type", R"({"mode": "raw", "raw": "{}", "options": {"raw": {"language": "json"}}})",
       R"([{"key": "content-type", "value": "text/plain"}])", "{}", 1},
      {"raw json with it disabled", R"({"mode": "raw", "raw": "{}", "options": {"raw": {"language": "json"}}})",
       R"([{"key": "content-type", "value": "text/plain", "disabled": true}])", "{}", 2},
      {"empty raw", R"({"mode": "raw", "raw": "", "options": {"raw": {"language": "json"}}})", "[]", std::nullopt, 0},
      {"urlencoded", R"({"mode": "urlencoded", "urlencoded": [{"key": "a b", "value": "x&y"},
          {"key": "t", "value": "{{token}}"}, {"key": "off", "value": "1", "disabled": true},
          {"key": "é", "value": "*-._"}]})", "[]", "a+b=x%26y&t={{token}}&%C3%A9=*-._", 1},
      {"no mode", R"({"raw": "x"})", "[]", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // fmt does not scan inserted text again, so the braces in the body and header fragments need
    // no doubling.
    const auto request = one(fmt::format(R"({{"body": {}, "header": {}}})", c.body, c.headers));
    EXPECT_EQ(request.body, c.expected);
    EXPECT_EQ(request.headers.size(), c.header_count);
  }
  const auto file = one(R"({"body": {"mode": "file", "file": {}}})");
  EXPECT_EQ(file.body_file, "");
  // Variables given as an object instead of a string are read as empty.
  const auto graphql = one(R"({"body": {"mode": "graphql", "graphql": {"query": "{a}", "variables": {"x": 1}}}})");
  EXPECT_EQ(graphql.graphql, (model::GraphQl{"{a}", ""}));
  const auto form = one(R"({"body": {"mode": "formdata", "formdata": [
      {"key": "f", "type": "file", "src": ["a.png", "b.png"]}, {"key": "none", "type": "file", "src": []},
      {"key": "one", "type": "file", "src": "c.png", "disabled": true}, {"key": "t", "value": "v"}]}})");
  // The fields are name, value or path, is-file and enabled. A src array makes one part for each
  // path, so "f" appears twice and the empty array of "none" leaves no part.
  const std::vector<model::FormPart> parts = {{"f", "a.png", true, true}, {"f", "b.png", true, true},
                                              {"one", "c.png", true, false}, {"t", "v", false, true}};
  EXPECT_EQ(form.form, parts);
  auto collection = imported(R"({"item": [{"name": "r", "request": {"body": {"mode": "binary"}}}]})");
  EXPECT_EQ(collection.warnings, std::vector<std::string>{"r: `binary` body was not imported"});
}

TEST(PostmanImport, KeepsTheFirstSavedResponseAsTheExample) {
  // The second response is ignored, and the media type is picked out of the headers by name, not
  // by position.
  EXPECT_EQ(one(R"({})", R"(, "response": [{"code": 404, "body": "nope",
      "header": [{"key": "X", "value": "1"}, {"key": "Content-Type", "value": "text/plain"}]}, {"code": 500}])").example,
            (model::Example{404, "text/plain", "nope"}));
  // A response without members gives status 200, no content type and an empty body; an empty
  // response list gives no example.
  EXPECT_EQ(one(R"({})", R"(, "response": [{}])").example, (model::Example{200, std::nullopt, ""}));
  EXPECT_EQ(one(R"({})", R"(, "response": [{"code": 65537}])").example->status, 1);
  EXPECT_EQ(one(R"({})", R"(, "response": [{"code": -1}])").example->status, 200);
  EXPECT_FALSE(one(R"({})", R"(, "response": [])").example);
}

TEST(PostmanFillPath, ReplacesWholeSegmentsBeforeTheQuery) {
  struct Case { std::string_view url, expected; };
  // A name matches only a whole segment, so `:idx` is left alone when `id` is filled, and each
  // matching segment is replaced. A segment needs no leading slash, as the bare `:id` shows.
  const Case cases[] = {
      {"{{base}}/users/:id?x=:id", "{{base}}/users/7?x=:id"},
      {"/:id/:idx/:id", "/7/:idx/7"},
      {":id", "7"},
      {"/a/b", "/a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(fill_path(c.url, "id", "7"), c.expected);
  }
}

}  // namespace
}  // namespace kestov::postman
