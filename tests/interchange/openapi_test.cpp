/*
 * Covers the way from an OpenAPI or Swagger text to requests, and the separate check that lists
 * its problems. `parse` turns JSON or YAML into one value, `Doc` resolves references in that value
 * and builds sample data from schemas, and `import` combines them into one request per operation.
 * `Doc` collects warnings as it goes and draws on a sampling budget, which the tests reset before
 * they sample. `check` reads the same text but reports problems in a list instead of failing. The
 * last test runs both ways over real descriptions, when the corpus is there.
 */
#include "interchange/openapi.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "interchange/importers.hpp"
#include "model/request.hpp"

namespace kestov::openapi {
namespace {
namespace stdfs = std::filesystem;
using nlohmann::json;

// The folder comes from the build as a macro. It may be absent, and the corpus test then skips
// itself.
const stdfs::path kCorpus = KESTOV_CORPUS_DIR;

// A failed import is reported here and replaced by an empty collection, so a test must check the
// number of requests before it uses an index.
model::Collection imported(std::string_view text) {
  auto collection = import(text);
  EXPECT_TRUE(collection) << to_string(collection.error());
  return collection ? *collection : model::Collection{};
}

// Yields null after a failed parse, which then fails the caller's comparison as well.
json value(std::string_view text) {
  auto parsed = parse(text);
  EXPECT_TRUE(parsed) << to_string(parsed.error());
  return parsed ? *parsed : json();
}

TEST(OpenApiParse, ReadsJsonOrYamlIntoOneValueModel) {
  // Repeated byte order marks are all removed before parsing.
  EXPECT_EQ(value("\xEF\xBB\xBF\xEF\xBB\xBF{\"a\": 1}"), json::parse(R"({"a": 1})"));
  // JSON keys are strings, so the YAML number 200 becomes "200"; without this, responses written
  // with bare status codes would not be found.
  EXPECT_EQ(value("responses:\n  200: ok\n"), json::parse(R"({"responses": {"200": "ok"}})"));
  // The keys 1 and '1' become the same string, and the later value wins.
  EXPECT_EQ(value("1: a\n'1': b\n"), json::parse(R"({"1": "b"})"));
  // Infinity has no JSON form and becomes null. A list used as a key is written as compact JSON
  // text.
  EXPECT_EQ(value("x: .inf\ny: true\n? [1, 2]\n: z\n"),
            json::parse(R"({"x": null, "y": true, "[1,2]": "z"})"));
  auto broken = parse("{\"a\": [1,");
  ASSERT_FALSE(broken);
  // Only the start is compared, because the parser's own explanation follows it.
  EXPECT_TRUE(to_string(broken.error()).starts_with("parse error: not valid JSON or YAML: "))
      << to_string(broken.error());
}

TEST(OpenApiParse, HostileDocumentsEndWithAnError) {
  std::string alias_bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // The first line holds 10 leaves and each later one ten times more, so `k` would expand to
  // 10^11. `c - 1` is an int after promotion; without the cast to char, fmt would print a number
  // instead of a letter.
  for (char c = 'b'; c <= 'k'; ++c) {
    alias_bomb += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c,
                              char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1),
                              char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1));
  }
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // Both texts are small enough to be read whole, so the refusal has to come from limits on
  // expansion and depth.
  for (const std::string& text : {alias_bomb, deep}) {
    auto parsed = parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(to_string(parsed.error()).starts_with("parse error: not valid JSON or YAML"));
  }
}

TEST(OpenApiDoc, ResolvesLocalReferencesOnlyAndBoundsCycles) {
  const json root = value(R"({
    "components": {"schemas": {
      "A": {"$ref": "#/components/schemas/B"}, "B": {"$ref": "#/components/schemas/A"},
      "S~/x": {"type": "string"}, "L": ["first", {"type": "boolean"}]}}})");
  Doc doc(root);
  // A bare `#` stands for the whole document.
  EXPECT_EQ(doc.resolve(json::parse(R"({"$ref": "#"})")), root);
  // In a JSON pointer `~1` stands for a slash and `~0` for a tilde, so `S~0~1x` finds the key
  // `S~/x`.
  EXPECT_EQ(doc.resolve(json::parse(R"({"$ref": "#/components/schemas/S~0~1x"})")),
            json::parse(R"({"type": "string"})"));
  // A number in the pointer selects an array element, counted from 0, so `1` skips "first".
  EXPECT_EQ(doc.resolve(json::parse(R"({"$ref": "#/components/schemas/L/1"})")),
            json::parse(R"({"type": "boolean"})"));
  // A cycle ends where the last lookup lands, without a warning.
  EXPECT_TRUE(doc.resolve(json::parse(R"({"$ref": "#/components/schemas/A"})")).contains("$ref"));
  doc.reset_budget();
  // Sampling the same cycle ends in null rather than in endless recursion.
  EXPECT_TRUE(doc.sample(json::parse(R"({"$ref": "#/components/schemas/A"})"), 0).is_null());
  EXPECT_TRUE(doc.warnings().empty());
  // Other files and URLs are neither read nor fetched: null and one warning each.
  for (int i = 0; i < 2; ++i) {
    for (std::string_view ref : {"other.yaml#/Pet", "https://example.com/x.json", "#/missing", ""}) {
      EXPECT_TRUE(doc.resolve(json{{"$ref", ref}}).is_null()) << ref;
    }
  }
  EXPECT_EQ(doc.warnings(), (std::vector<std::string>{
                                "`other.yaml#/Pet` is outside this file and was skipped",
                                "`https://example.com/x.json` is outside this file and was skipped",
                                "`#/missing` is outside this file and was skipped",
                                "`` is outside this file and was skipped"}));
}

TEST(OpenApiDoc, SamplesSchemas) {
  struct Case { std::string_view schema, sample; };
  // An `example` wins even when it is null, which shows that presence is tested and not the value.
  // The parts of `allOf` are merged and a part that gives no object is ignored, while `oneOf` and
  // a list of types use their first entry. A schema with `properties` counts as an object without
  // a `type`, and an empty schema gives null.
  const Case cases[] = {
      {R"({"type": "string", "example": null})", "null"},
      {R"({"type": "string", "default": "d"})", R"("d")"},
      {R"({"enum": [3, 4]})", "3"},
      {R"({"allOf": []})", "{}"},
      {R"({"allOf": [{"properties": {"a": {"type": "integer"}}}, {"type": "string"}]})",
       R"({"a": 0})"},
      {R"({"oneOf": [{"type": "boolean"}, {"type": "string"}]})", "false"},
      {R"({"type": ["string", "null"]})", R"("string")"},
      {R"({"type": ["null", "string"]})", "null"},
      {R"({"type": "array"})", "[null]"},
      {R"({"type": "string", "format": "date-time"})", R"("2026-01-01T00:00:00Z")"},
      {R"({"type": "string", "format": "uuid"})", R"("00000000-0000-0000-0000-000000000000")"},
      {R"({"type": "object"})", "{}"},
      {R"({"properties": {"b": {}, "a": {"type": "number"}}})", R"({"a": 0, "b": null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    const json root = json::object();
    Doc doc(root);
    // Each case gets its own document and a fresh budget, so no sample depends on the ones before
    // it.
    doc.reset_budget();
    EXPECT_EQ(doc.sample(json::parse(c.schema), 0), json::parse(c.sample));
  }
}

TEST(OpenApiDoc, SamplingStopsAtDepthAndBudget) {
  // The schema contains itself through its array items, so nothing in the document ends the
  // recursion.
  const json root = value(R"({"n": {"type": "object", "properties": {
      "children": {"type": "array", "items": {"$ref": "#/n"}}}}})");
  Doc doc(root);
  doc.reset_budget();
  json sample = doc.sample(root["n"], 0);
  int levels = 0;
  const json* node = &sample;
  // Walks down one object and one array per round, and stops at the first `children` that is no
  // longer an array.
  while (node->is_object() && node->at("children").is_array()) {
    node = &node->at("children").at(0);
    ++levels;
  }
  // Objects at depths 0, 2, 4, 6 and 8 with arrays between; at depth 9 the sample is null.
  EXPECT_EQ(levels, 4);
  EXPECT_TRUE(node->at("children").is_null());

  json wide = json::object();
  // The zeros in the names keep text order equal to number order, so `p0000` is sampled first and
  // `p3999` last. The budget runs out somewhere between them, and what follows is null.
  for (int i = 0; i < 4000; ++i) wide["properties"][fmt::format("p{:04}", i)] = {{"type", "integer"}};
  Doc spent(root);
  // A new document is used so that the nested sample above cannot have spent part of this budget.
  spent.reset_budget();
  const json many = spent.sample(wide, 0);
  EXPECT_EQ(many["p0000"], 0);
  EXPECT_TRUE(many["p3999"].is_null());
}

TEST(OpenApiDoc, PicksTheLowestSuccessResponse) {
  const json root = json::object();
  const Doc doc(root);
  struct Case { std::string_view responses; int code; };
  // Codes are compared as numbers, and `2XX` and `default` do not count as such. `+204` is read as
  // 204, 404 is no success and 70000 is out of range. An array in place of the object gives no
  // response.
  const Case cases[] = {
      {R"({"201": {}, "200": {}, "default": {}})", 200},
      {R"({"2XX": {}, "default": {}})", -1},
      {R"({"+204": {}, "404": {}, "70000": {}})", 204},
      {R"([])", -1},
  };
  for (const Case& c : cases) {
    auto found = doc.response(json::parse(c.responses));
    // -1 stands for no response found, since no status code has that value.
    EXPECT_EQ(found ? int(found->first) : -1, c.code) << c.responses;
  }
}

// One description in which each operation tries another rule. The `get` on pets mixes parameters
// from the path, the operation and a reference; the other methods vary the security scheme and the
// body type. `/users` switches security off. The tests for `import` and `check` share this text,
// so a change here affects the expectations of both.
constexpr std::string_view kPets = R"(openapi: 3.0.0
info: {title: Pets, version: "1"}
servers:
  - url: "https://{region}.pets.test/v{major}/"
    variables: {region: {default: eu}, major: {default: 2}}
security: [{bearer: []}]
components:
  securitySchemes:
    bearer: {type: http, scheme: Bearer}
    key: {type: apiKey, in: query, name: api_key}
    digest: {type: http, scheme: digest}
    cc: {type: oauth2, flows: {clientCredentials: {tokenUrl: "https://t.test/token"}}}
  parameters:
    Trace: {name: X-Trace, in: header, required: true}
paths:
  /users:
    get:
      operationId: listUsers
      security: []
      responses: {"201": {content: {application/json: {example: "made"}}}, default: {}}
  /pets/{id}:
    parameters:
      - {name: id, in: path, required: true}
      - {name: X-Req, in: header, required: true}
    get:
      summary: Get a pet
      tags: [pets/cats, other]
      parameters:
        - {name: X-Req, in: header, required: false}
        - {name: limit, in: query, required: true}
        - {name: page, in: query}
        - $ref: "#/components/parameters/Trace"
      responses:
        "200":
          content:
            application/json:
              schema: {type: object, properties: {id: {type: integer}, name: {type: string}}}
    post:
      security: [{key: []}]
      requestBody:
        content:
          application/json: {schema: {type: object, properties: {name: {type: string}}}}
      responses: {}
    put:
      security: [{digest: []}]
      requestBody:
        content:
          application/x-www-form-urlencoded:
            schema: {properties: {a: {type: string}, b: {type: integer}}}
            example: {a: one}
    patch:
      security: [{digest: []}]
      requestBody:
        content:
          multipart/form-data:
            schema:
              properties:
                files: {type: array, items: {type: string, format: binary}}
                note: {type: string}
            example: {note: {x: 1}}
    delete:
      security: [{cc: []}]
      requestBody: {content: {text/plain: {}}}
)";

TEST(OpenApiImport, MakesOneRequestPerOperation) {
  const model::Collection collection = imported(kPets);
  EXPECT_EQ(collection.name, "Pets");
  // The server's address becomes a single variable, with the default `eu` in place of `{region}`
  // and without the closing slash. The request URLs start with `{{baseUrl}}` and bring their own
  // slash.
  EXPECT_EQ(collection.variables,
            (std::vector<std::pair<std::string, std::string>>{{"baseUrl", "https://eu.pets.test/v"}}));
  ASSERT_EQ(collection.requests.size(), 6u);
  // Paths in sorted order: /pets/{id} before /users.
  const auto& [folder, get] = collection.requests[0];
  // Only the first tag names the folder, and its slash becomes a dash so that it stays one level.
  EXPECT_EQ(folder, "pets-cats");
  EXPECT_EQ(get.name, "Get a pet");
  EXPECT_EQ(get.method, "GET");
  // Path parameters become references. `limit` is required and is added to the query; `page` is
  // optional and is left out.
  EXPECT_EQ(get.url, "{{baseUrl}}/pets/{{id}}?limit={{limit}}");
  // The operation describes X-Req again as optional, and that overrides the required one of the
  // path, so the header is missing. X-Trace arrives through its reference.
  EXPECT_EQ(get.headers, (std::vector<model::Header>{{"X-Trace", "{{X-Trace}}", true}}));
  // The operation has no `security` of its own, so the document's bearer rule applies. The scheme
  // is written `Bearer` and is matched without regard to case.
  EXPECT_EQ(get.auth, model::Auth(model::auth::Bearer{"{{token}}"}));
  ASSERT_TRUE(get.example);
  EXPECT_EQ(get.example->status, 200);
  // The response has only a schema, so the example body is a sample built from it: 0 for the
  // integer and `string` for the text.
  EXPECT_EQ(get.example->body, "{\n  \"id\": 0,\n  \"name\": \"string\"\n}");
  EXPECT_EQ(get.seq, 1u);

  const model::Request& post = collection.requests[1].second;
  // With neither a summary nor an operationId, the name is made of the method and the path.
  EXPECT_EQ(post.name, "POST /pets/{id}");
  EXPECT_EQ(post.body, "{\n  \"name\": \"string\"\n}");
  // Nothing overrides the path's X-Req here, so it applies as required. The content type follows
  // the parameter headers.
  EXPECT_EQ(post.headers, (std::vector<model::Header>{
                              {"X-Req", "{{X-Req}}", true}, {"Content-Type", "application/json", true}}));
  // The true says that the key travels in the query, as `in: query` demands.
  EXPECT_EQ(post.auth, model::Auth(model::auth::ApiKey{"api_key", "{{apiKey}}", true}));
  EXPECT_FALSE(post.example);

  const model::Request& put = collection.requests[2].second;
  // The body's example is used, and it has no `b`; the field named by the schema still appears,
  // with an empty value.
  EXPECT_EQ(put.body, "a=one&b=");
  EXPECT_EQ(put.headers.back(), (model::Header{"Content-Type", "application/x-www-form-urlencoded", true}));
  EXPECT_EQ(put.auth, std::nullopt);

  const model::Request& patch = collection.requests[3].second;
  // An array of binary strings becomes a file part whose path is left empty for the user. The
  // object given for `note` is written as compact JSON, because a form value is text.
  EXPECT_EQ(patch.form, (std::vector<model::FormPart>{{"files", "", true, true},
                                                      {"note", R"({"x":1})", false, true}}));
  EXPECT_FALSE(patch.body);

  const model::Request& del = collection.requests[4].second;
  // `text/plain` is neither JSON nor a form, so the request arrives without a body and a warning
  // says so.
  EXPECT_FALSE(del.body);
  EXPECT_EQ(del.auth, model::Auth(model::auth::OAuth2{"https://t.test/token", "{{clientId}}",
                                                      "{{clientSecret}}", ""}));

  const model::Request& users = collection.requests[5].second;
  EXPECT_EQ(collection.requests[5].first, "");
  EXPECT_EQ(users.name, "listUsers");
  // An empty `security` list is not the same as a missing one: it turns off the document's bearer
  // rule for this operation.
  EXPECT_EQ(users.auth, std::nullopt);
  ASSERT_TRUE(users.example);
  EXPECT_EQ(users.example->status, 201);
  // The example is written as JSON, hence the quotes around the string.
  EXPECT_EQ(users.example->body, "\"made\"");
  // The sequence number counts through the whole document and does not start again in each folder.
  EXPECT_EQ(users.seq, 6u);

  // Two operations use `digest`, but the text names no operation and so appears once. The body
  // warning names its operation.
  EXPECT_EQ(collection.warnings,
            (std::vector<std::string>{"`digest` auth was not imported",
                                      "DELETE /pets/{id}: only JSON and form request bodies are imported"}));
}

TEST(OpenApiImport, SwaggerTwoDefaultsAndBodies) {
  const model::Collection bare = imported(R"({"swagger": "2.0", "paths": {}})");
  EXPECT_EQ(bare.name, "API");
  EXPECT_EQ(bare.variables[0].second, "https://localhost");
  const model::Collection collection = imported(R"({"swagger": "2.0", "host": "h.test",
      "schemes": ["http"], "basePath": "/v1/", "securityDefinitions": {"b": {"type": "basic"}},
      "security": [{"b": []}],
      "paths": {"/x": {"post": {"parameters": [{"in": "body", "schema": {"type": "string"}}],
          "responses": {"200": {"examples": {"application/json": {"ok": true}}}}}}}})");
  EXPECT_EQ(collection.variables[0].second, "http://h.test/v1");
  const model::Request& post = collection.requests.at(0).second;
  // A body that is a plain string is written without JSON quotes, unlike the string example of a
  // response in the test before.
  EXPECT_EQ(post.body, "string");
  // The operation names no body type, so JSON is assumed.
  EXPECT_EQ(post.headers.back().value, "application/json");
  EXPECT_EQ(post.auth, model::Auth(model::auth::Basic{"{{username}}", "{{password}}"}));
  EXPECT_EQ(post.example->body, "{\n  \"ok\": true\n}");
}

TEST(OpenApiImport, RefusesWhatIsNoDescription) {
  struct Case { std::string_view text, error; };
  // A single word is valid YAML, so the refusal comes from its shape and not from the parser.
  // `paths` must be an object; an empty array counts as missing.
  const Case cases[] = {
      {"just-a-word", "parse error: not an OpenAPI or Swagger description"},
      {R"({"openapi": "3.0.0"})", "parse error: the description has no `paths`"},
      {R"({"swagger": "2.0", "paths": []})", "parse error: the description has no `paths`"},
  };
  for (const Case& c : cases) {
    auto collection = import(c.text);
    ASSERT_FALSE(collection) << c.text;
    EXPECT_EQ(to_string(collection.error()), c.error);
  }
}

TEST(OpenApiImport, ImportDetectionHandsDescriptionsOver) {
  // The `item` member would also fit a Postman collection, so the description has to be recognised
  // first. An operation with an empty body still gives a request.
  auto result = importers::read_text(R"({"swagger": "2.0", "item": [], "paths": {"/a": {"get": {}}}})");
  ASSERT_TRUE(result) << to_string(result.error());
  const auto& collection = std::get<model::Collection>(*result);
  ASSERT_EQ(collection.requests.size(), 1u);
  EXPECT_EQ(collection.requests[0].second.url, "{{baseUrl}}/a");
}

TEST(OpenApiCheck, ReportsProblemsInOrder) {
  struct Case {
    std::string_view text;
    std::string title;
    std::vector<std::string> operations, problems;
  };
  // Paths are reported in sorted order, so `/{id}/{sub` precedes `x/{id}`, and `{sub` counts as a
  // parameter although its brace is never closed. The first use of operationId `a` is accepted and
  // each later one is reported. The DELETE has a parameter reference that leads nowhere, and no
  // missing path parameter is reported for it.
  const Case cases[] = {
      {"{\"a\": [", "", {}, {"parse error: not valid JSON or YAML: "}},
      {"word", "", {}, {"parse error: not an OpenAPI or Swagger description"}},
      {R"({"openapi": "3.0.0", "paths": {}})", "API", {},
       {"info.title is missing", "info.version is missing"}},
      {R"({"openapi": "3.0.0", "info": {"title": "T", "version": ""}, "paths": {
          "x/{id}": {"get": {"summary": "Get  ", "operationId": "a", "responses": {"200": {}}},
                     "put": {"operationId": "a"}, "delete": {"operationId": "a",
                        "parameters": [{"$ref": "#/p"}]}},
          "/{id}/{sub": {"parameters": [{"name": "id", "in": "path"}],
                         "get": {"responses": {"200": {}}}}}})",
       "T",
       {"GET /{id}/{sub", "GET x/{id}  Get", "PUT x/{id}  a", "DELETE x/{id}  a"},
       {"info.version is missing", "GET /{id}/{sub: the path parameter sub is not described",
        "x/{id}: a path starts with /", "GET x/{id}: the path parameter id is not described",
        "PUT x/{id}: no responses are described", "PUT x/{id}: the operationId a is used twice",
        "PUT x/{id}: the path parameter id is not described",
        "DELETE x/{id}: no responses are described",
        "DELETE x/{id}: the operationId a is used twice"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Check result = check(c.text);
    EXPECT_EQ(result.title, c.title);
    EXPECT_EQ(result.operations, c.operations);
    // The sizes must agree before the loop indexes both lists; a mismatch prints all problems
    // found.
    ASSERT_EQ(result.problems.size(), c.problems.size()) << fmt::format("{}", fmt::join(result.problems, "\n"));
    for (std::size_t i = 0; i < c.problems.size(); ++i) {
      // Compared as prefixes, because a syntax error continues with the parser's own text.
      EXPECT_TRUE(result.problems[i].starts_with(c.problems[i])) << result.problems[i];
    }
  }
}

TEST(OpenApiCheck, WarningsAloneDoNotFail) {
  const Check result = check(kPets);
  // A response entry without a schema or example is enough, so neither GET is listed. The skipped
  // auth and body types appear under warnings and not here.
  EXPECT_EQ(result.problems, (std::vector<std::string>{"POST /pets/{id}: no responses are described",
                                                       "PUT /pets/{id}: no responses are described",
                                                       "PATCH /pets/{id}: no responses are described",
                                                       "DELETE /pets/{id}: no responses are described"}));
  EXPECT_EQ(result.warnings.size(), 2u);
}

// Every description in the corpus imports and checks; the problems are pinned.
TEST(OpenApiCorpus, EveryDescriptionImportsAndChecks) {
  if (!stdfs::is_directory(kCorpus / "openapi")) GTEST_SKIP() << "no corpus";
  // A request count of 0 means that the number is not pinned for that file, not that it has no
  // operations.
  struct Case { std::string file; std::size_t requests; std::vector<std::string> problems; std::size_t warnings; };
  const Case cases[] = {
      {"netlify--swagger.yml", 0, {}, 1},
      {"oai--v2.0-petstore-separate/spec/swagger.yaml", 0, {}, 4},
      {"oai--v2.0-uber.json", 5, {}, 0},
      {"oai--v3.0-uspto.yaml", 3, {}, 0},
      {"oai--v3.1-webhook-example.json", 0, {"parse error: the description has no `paths`"}, 0},
      {"readme-oas-examples--2.0-petstore.yaml", 0, {}, 1},
      {"readme-oas-examples--3.0-request-examples.json", 0, {}, 0},
      {"readme-oas-examples--3.0-star-trek.json", 0, {}, 0},
      {"readme-oas-examples--3.1-security.json", 0, {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto text = fs::read_text(kCorpus / "openapi" / c.file);
    ASSERT_TRUE(text);
    const Check result = check(*text);
    EXPECT_EQ(result.problems, c.problems);
    EXPECT_EQ(result.warnings.size(), c.warnings);
    // The one entry with a problem has no `paths`, and the import refuses such a description, so
    // there is nothing more to compare.
    if (!c.problems.empty()) continue;
    // Goes through the general file import and not `openapi::import`, so detection by content is
    // tested on real files too.
    auto via_import = importers::read(kCorpus / "openapi" / c.file);
    ASSERT_TRUE(via_import) << to_string(via_import.error());
    const auto& collection = std::get<model::Collection>(*via_import);
    // The check and the import walk the operations separately, and this ties their counts together
    // for each file.
    EXPECT_EQ(collection.requests.size(), result.operations.size());
    if (c.requests != 0) EXPECT_EQ(collection.requests.size(), c.requests);
  }
}

}  // namespace
}  // namespace kestov::openapi
