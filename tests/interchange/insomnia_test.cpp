/*
 * Checks the conversion of Insomnia exports into the shared collection model. Version 4 is a flat
 * resource list whose folders are rebuilt by following `parentId`, and version 5 is a nested tree
 * that `insomnia5::walk` descends; both stop at `kMaxFolderDepth`. Single requests are tested
 * apart from their container through `request_of`, where the caller's warning list is appended to
 * and can span several calls. References in the `_.name` style are expected to come out as plain
 * `{{name}}` in URLs, bodies and auth fields alike.
 */
#include "interchange/insomnia.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/yaml.hpp"
#include "model/request.hpp"

namespace kestov::importers {
namespace {

// Text that does not parse is reported here and gives an empty collection, so the calling test
// goes on to its own checks without touching a missing document.
model::Collection v4(std::string_view json) {
  auto document = json::parse(json);
  EXPECT_TRUE(document) << to_string(document.error());
  return document ? insomnia4(*document) : model::Collection{};
}

// New warnings are added to the caller's list and earlier ones stay. The text must be valid JSON,
// because the document is dereferenced whatever the check says.
model::Request request_of(std::string_view json, std::vector<std::string>& warnings) {
  auto document = json::parse(json);
  EXPECT_TRUE(document) << to_string(document.error());
  return insomnia_request(*document, warnings);
}

TEST(InsomniaPlainVariables, RewritesReferencesToDoubleBraceNames) {
  struct Case { std::string_view text, expected; };
  // Spaces inside the braces and a leading `_.` are removed, and a name without the prefix is only
  // trimmed. An opening without its closing braces is copied unchanged, as is a `{% %}` tag.
  const Case cases[] = {
      {"{{_.host}}", "{{host}}"},
      {"{{ _.host }}/a", "{{host}}/a"},
      {"{{host}}", "{{host}}"},
      {"{{ _. }}", "{{}}"},
      {"x {{ _.host", "x {{ _.host"},
      {"{% response 'body' %} {{ token }}", "{% response 'body' %} {{token}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plain_variables(c.text), c.expected);
  }
}

TEST(InsomniaVersion4, BuildsFolderPathsFromRequestGroupsAndNamesTheWorkspace) {
  // The request is listed before its groups, so parents have to be found by id over the whole
  // list. The chain runs req1, g2, g1, w; the workspace ends it and adds no segment, so the `Shop`
  // in the path comes from g1. The slash in `Orders/Old` becomes a dash, or it would create
  // another level.
  const auto collection = v4(R"({"_type": "export", "resources": [
      {"_id": "req1", "_type": "request", "parentId": "g2", "name": "list", "method": "GET", "url": "{{ _.base }}/o"},
      {"_id": "w", "_type": "workspace", "name": "Shop"},
      {"_id": "w2", "_type": "workspace", "name": "Other"},
      {"_id": "g1", "_type": "request_group", "parentId": "w", "name": "Shop"},
      {"_id": "g2", "_type": "request_group", "parentId": "g1", "name": "Orders/Old"},
      {"_id": "env", "_type": "environment", "data": {"b": "2", "a": "1", "n": 3, "o": {}}},
      {"_id": "env2", "_type": "environment", "data": {"a": "x"}},
      {"_type": "grpc_request", "name": "rpc"},
      {"_type": "websocket_request", "name": "socket"},
      {"_type": "cookie_jar", "name": "jar"}]})");
  EXPECT_EQ(collection.name, "Shop");
  ASSERT_EQ(collection.requests.size(), 1u);
  EXPECT_EQ(collection.requests[0].first, "Shop/Orders-Old");
  EXPECT_EQ(collection.requests[0].second.url, "{{base}}/o");
  // Only string values are taken, so `n` and `o` are missing. Keys are sorted within one
  // environment, environments keep their order, and the second `a` is kept beside the first.
  const std::vector<std::pair<std::string, std::string>> variables = {{"a", "1"}, {"b", "2"}, {"a", "x"}};
  EXPECT_EQ(collection.variables, variables);
  // Request types that cannot be imported are reported by name, while the cookie jar is passed
  // over in silence.
  const std::vector<std::string> warnings = {"rpc: this request type was not imported",
                                             "socket: this request type was not imported"};
  EXPECT_EQ(collection.warnings, warnings);
  EXPECT_EQ(v4(R"({"_type": "export", "resources": [{"_type": "workspace"}]})").name, "");
}

TEST(InsomniaVersion4, ParentCyclesStopAtTheDepthCap) {
  const auto collection = v4(R"({"_type": "export", "resources": [
      {"_type": "request", "parentId": "a", "name": "r", "method": "GET", "url": "u"},
      {"_id": "a", "_type": "request_group", "parentId": "b", "name": "A"},
      {"_id": "b", "_type": "request_group", "parentId": "a", "name": "B"}]})");
  ASSERT_EQ(collection.requests.size(), 1u);
  std::string expected;
  // The path grows at the front because the walk goes from the request upwards: A, then B/A, then
  // A/B/A, until `kMaxFolderDepth` segments are reached.
  for (std::size_t i = 0; i < kMaxFolderDepth; ++i) expected = (i % 2 ? "B" : "A") + (expected.empty() ? "" : "/" + expected);
  EXPECT_EQ(collection.requests[0].first, expected);
}

TEST(InsomniaRequest, AddsQueryParametersAndReadsBodies) {
  std::vector<std::string> warnings;
  // The URL already has a query, so the parameter is joined with `&`; the next request has none
  // and gets `?`. Disabled parameters and those without a name are left out.
  const auto query = request_of(R"({"method": "GET", "url": "http://x/?a=1", "parameters": [
      {"name": "b", "value": "{{ _.v }}"}, {"name": "off", "value": "1", "disabled": true},
      {"name": "", "value": "e"}]})", warnings);
  EXPECT_EQ(query.url, "http://x/?a=1&b={{v}}");
  EXPECT_EQ(request_of(R"({"url": "http://x", "parameters": [{"name": "b", "value": "2"}]})", warnings).url,
            "http://x?b=2");

  // Unlike a query parameter, a form field with an empty name is kept and gives `=v`. The disabled
  // field is dropped, because a plain body has no place to mark it as off.
  const auto form = request_of(R"({"body": {"mimeType": "application/x-www-form-urlencoded", "params": [
      {"name": "", "value": "v"}, {"name": "a", "value": "1", "disabled": true}, {"name": "b", "value": "2"}]}})", warnings);
  EXPECT_EQ(form.body, "=v&b=2");
  EXPECT_EQ(form.headers, (std::vector<model::Header>{{"Content-Type", "application/x-www-form-urlencoded", true}}));

  // A form part can carry its own enabled flag, the last field, so the disabled part is kept and
  // switched off. The third field marks a file, whose value is its path. A multipart Content-Type
  // needs a boundary, and no header is added here.
  const auto multipart = request_of(R"({"body": {"mimeType": "multipart/form-data", "params": [
      {"name": "f", "type": "file", "fileName": "/tmp/a.png"}, {"name": "t", "value": "v", "disabled": true}]}})", warnings);
  EXPECT_EQ(multipart.form, (std::vector<model::FormPart>{{"f", "/tmp/a.png", true, true}, {"t", "v", false, false}}));
  EXPECT_TRUE(multipart.headers.empty());

  // The body text is itself JSON, so it is parsed a second time and `variables` is written back as
  // compact text. Text that is not JSON, as in the next request, leaves both parts empty.
  const auto graphql = request_of(R"({"body": {"mimeType": "application/graphql",
      "text": "{\"query\": \"{ a }\", \"variables\": {\"x\": 1}}"}})", warnings);
  EXPECT_EQ(graphql.graphql, (model::GraphQl{"{ a }", R"({"x":1})"}));
  EXPECT_EQ(request_of(R"({"body": {"mimeType": "application/graphql", "text": "{ a }"}})", warnings).graphql,
            (model::GraphQl{"", ""}));
  const auto text = request_of(R"({"body": {"mimeType": "text/plain", "text": "{{ _.a }}"}})", warnings);
  EXPECT_EQ(text.body, "{{a}}");
  EXPECT_EQ(text.headers.size(), 1u);
  // The one list was passed to each request above, so this covers them all.
  EXPECT_TRUE(warnings.empty());
}

TEST(InsomniaRequest, ReadsAuthUnlessDisabled) {
  struct Case { std::string_view authentication; std::optional<model::Auth> auth; bool warned; };
  // `none` and a disabled entry give no auth and no warning, even for a type that is not
  // supported. Only an active unsupported type warns. The last ApiKey field is true when the key
  // goes into the query.
  const Case cases[] = {
      {R"({"type": "none"})", std::nullopt, false},
      {R"({"type": "digest", "disabled": true})", std::nullopt, false},
      {R"({"type": "digest"})", std::nullopt, true},
      {R"({"type": "basic", "username": "{{ _.u }}", "password": "p"})", model::auth::Basic{"{{u}}", "p"}, false},
      {R"({"type": "bearer", "token": "t"})", model::auth::Bearer{"t"}, false},
      {R"({"type": "apikey", "key": "k", "value": "v", "addTo": "queryParams"})", model::auth::ApiKey{"k", "v", true}, false},
      {R"({"type": "apikey", "key": "k", "value": "v", "addTo": "header"})", model::auth::ApiKey{"k", "v", false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authentication);
    std::vector<std::string> warnings;
    const auto request = request_of(std::string(R"({"name": "n", "authentication": )") +
                                        std::string(c.authentication) + "}", warnings);
    EXPECT_EQ(request.auth, c.auth);
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) EXPECT_EQ(warnings[0], "n: `digest` auth was not imported");
  }
}

TEST(InsomniaVersion5, WalksFoldersToTheDepthCap) {
  std::string nested = "[{name: r, url: u, method: GET}]";
  // Each round wraps the list in one more folder, and `deep` adds another below, so the inner `r`
  // lies beyond the cap and must not appear. The entry without a method is skipped as well, which
  // leaves one request.
  for (std::size_t i = 0; i < kMaxFolderDepth + 1; ++i) nested = "[{name: f, children: " + nested + "}]";
  auto document = yaml::parse("- {name: a/b, children: [{name: r, url: http://x, method: POST}, {name: nomethod, url: u}]}\n"
                              "- {name: deep, children: " + nested + "}\n");
  ASSERT_TRUE(document) << to_string(document.error());
  model::Collection collection;
  insomnia5::walk(document->items, "", 0, collection);
  ASSERT_EQ(collection.requests.size(), 1u);
  EXPECT_EQ(collection.requests[0].first, "a-b");
  EXPECT_EQ(collection.requests[0].second.method, "POST");
}

}  // namespace
}  // namespace kestov::importers
