// `kestov openapi`, `export`, `code` and `docs` as a user meets them: files on disk, the built
// program's output lines and exit status.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/support/program.hpp"

namespace kestov::testing {
namespace {
namespace fs = std::filesystem;

class Interchange : public Folder {};

TEST_F(Interchange, OpenapiListsOperationsAndFailsOnProblems) {
  write("ok.yaml", "openapi: 3.0.0\ninfo: {title: T, version: '1'}\npaths:\n"
                   "  /a: {get: {summary: List, responses: {'200': {}}},"
                   " post: {requestBody: {content: {text/plain: {}}}, responses: {'201': {}}}}\n");
  Ran ran = kestov({"openapi", "ok.yaml"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "GET /a  List\nPOST /a\n");
  EXPECT_EQ(ran.err, "warning: POST /a: only JSON and form request bodies are imported\n");

  write("bad.json", R"({"openapi": "3.0.0", "paths": {"/b/{id}": {"get": {}}}})");
  ran = kestov({"openapi", "bad.json"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "GET /b/{id}\n");
  EXPECT_EQ(ran.err,
            "problem: info.title is missing\nproblem: info.version is missing\n"
            "problem: GET /b/{id}: no responses are described\n"
            "problem: GET /b/{id}: the path parameter id is not described\n");

  write("broken.json", "{\"openapi\": [");
  ran = kestov({"openapi", "broken.json"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.err.starts_with("problem: parse error: not valid JSON or YAML: ")) << ran.err;
  EXPECT_EQ(ran.err.find("error: not"), ran.err.find("parse error: not") + 6);

  ran = kestov({"openapi", "missing.yaml"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.err.starts_with("error: io error: ")) << ran.err;
}

TEST_F(Interchange, ImportReadsOpenApiDescriptions) {
  write("api.yaml", "swagger: '2.0'\ninfo: {title: Shop}\nhost: shop.test\n"
                    "paths: {/items: {get: {tags: [stock], summary: Items}}}\n");
  const Ran ran = kestov({"import", "api.yaml", "out"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "Imported 'Shop': 1 requests -> out\n"
            "variable: pass it with -e baseUrl=<value> (the file says https://shop.test)\n");
  EXPECT_TRUE(fs::exists(root_ / "out" / "stock" / "Items.kv.yaml"));
}

}  // namespace
}  // namespace kestov::testing
