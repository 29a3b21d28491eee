// The OpenAPI document of a folder and the OpenAPI file-name rule.
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/yaml.hpp"
#include "interchange/openapi.hpp"
#include "support/scratch.hpp"

namespace kestov::openapi {
namespace {
namespace stdfs = std::filesystem;

// Exports a folder with `from_folder` and parses the YAML again, so most tests compare values and
// do not depend on layout or quoting. The scratch base class supplies `write` and the two folder
// paths; tests that need a certain folder name point `root_` elsewhere first.
class OpenApiFromFolder : public testing::Scratch {
 protected:
  // The exported document read back as a value.
  nlohmann::json exported(const stdfs::path& folder) {
    auto text = from_folder(folder);
    EXPECT_TRUE(text) << to_string(text.error());
    // A failed export gives a null value, so the caller's comparisons fail with a message and
    // nothing dereferences a missing result.
    if (!text) return {};
    auto tree = yaml::parse(*text);
    EXPECT_TRUE(tree) << *text;
    return tree ? json::to_value(*tree) : nlohmann::json();
  }
};

TEST_F(OpenApiFromFolder, AnEmptyFolderHasNoPathsAndTheFolderNameAsTitle) {
  root_ = folder_ / "shop-api";
  stdfs::create_directories(root_);
  // With the trailing slash, `filename()` of this path is empty. The title still has to be the
  // folder's name.
  const auto document = exported(root_.string() + "/");
  EXPECT_EQ(document["openapi"], "3.0.3");
  EXPECT_EQ(document["info"], (nlohmann::json{{"title", "shop-api"}, {"version", "1.0.0"}}));
  EXPECT_EQ(document["paths"], nlohmann::json::object());
  const auto text = from_folder(root_);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("info:\n")) << *text;  // keys sorted at every level
}

TEST_F(OpenApiFromFolder, APathEndingInDotDotHasTheTitleApi) {
  stdfs::create_directories(root_ / "x");
  // A last segment of `..` names no folder, so the title falls back to `API`. A closing `.` is
  // ignored and leaves `x`.
  EXPECT_EQ(exported(root_ / "x" / "..")["info"]["title"], "API");
  EXPECT_EQ(exported(root_ / "x" / ".")["info"]["title"], "x");
}

TEST_F(OpenApiFromFolder, OperationsByTemplateAndMethodFirstOneWinning) {
  // This and the next file lead to the same template and method: `:id` and `{{postId}}` both
  // become braces, and the base variable, the host and the query are dropped. The file that sorts
  // first supplies the operation, so the summary is `One`.
  write("a.kv.yaml",
        "name: One\nmethod: Get\nurl: '{{baseUrl}}/users/:id/posts/{{postId}}?x=1'\n"
        "example:\n  status: 201\n  body: '{\"id\": 1}'\n");
  write("b.kv.yaml", "name: Two\nmethod: GET\nurl: 'https://h.test/users/:id/posts/{{postId}}'\n");
  write("c.kv.yaml",
        "name: Make\nmethod: POST\nurl: /search?q=1\nbody: '{\"password\": \"hunter2\", \"n\": 1}'\n"
        "example:\n  status: 201\n  body: not json\n");
  write("d.kv.yaml", "name: Trace\nmethod: TRACE\nurl: /t\n");
  write("e.kv.yaml", "name: Root\nmethod: DELETE\nurl: '{{baseUrl}}'\n");
  write("f.kv.yaml", "name: Sock\nmethod: WS\nurl: ws://h/ws\n");
  const auto paths = exported(root_)["paths"];
  EXPECT_EQ(paths["/users/{id}/posts/{postId}"], nlohmann::json::parse(R"({"get": {
      "summary": "One",
      "parameters": [
        {"in": "path", "name": "id", "required": true, "schema": {"type": "string"}},
        {"in": "path", "name": "postId", "required": true, "schema": {"type": "string"}}],
      "responses": {"201": {"description": "Response",
                            "content": {"application/json": {"example": {"id": 1}}}}}}})"));
  // The saved example is not JSON, so only its status survives and no content is written.
  EXPECT_EQ(paths["/search"]["post"]["responses"],
            (nlohmann::json{{"201", {{"description", "Response"}}}}));
  // Secret members are masked inside the body example too, while the harmless `n` keeps its value.
  // An exported document is likely to be shared.
  EXPECT_EQ(paths["/search"]["post"]["requestBody"]["content"]["application/json"]["example"],
            (nlohmann::json{{"password", "<redacted>"}, {"n", 1}}));
  // Without a saved example the status defaults to 200, and a URL that is only the base variable
  // becomes the path `/`.
  EXPECT_EQ(paths["/"]["delete"]["responses"],
            (nlohmann::json{{"200", {{"description", "Response"}}}}));
  EXPECT_EQ(paths.size(), 3u);  // TRACE and WS are skipped
}

TEST_F(OpenApiFromFolder, ARequestThatCannotBeLoadedFailsTheExport) {
  // The folder is never created, so this must be an error and not an empty document.
  root_ = folder_ / "missing";
  EXPECT_FALSE(from_folder(root_));
}

TEST(OpenApiPath, OnlyLowerCaseYamlYmlAndJsonNamesPass) {
  struct Case { std::string_view path; bool accepted; };
  // The last real segment decides, so a closing slash or `/.` is accepted while `..` is not. A
  // bare `.json` counts as a name without an extension, and an extension on a parent folder does
  // not help.
  const Case cases[] = {
      {"spec.yaml", true},   {"/a/b/spec.yml", true}, {"spec.json", true},   {"spec.json/", true},
      {"spec.yaml/.", true}, {"spec.YAML", false},    {".json", false},      {"spec", false},
      {"", false},           {"/", false},            {"a.yaml/..", false},  {"spec.yaml.txt", false},
      {"dir.json/x", false}, {"..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto checked = check_path(c.path);
    ASSERT_EQ(checked.has_value(), c.accepted);
    if (c.accepted) {
      // The path comes back exactly as given, with any closing slash or `/.` still in place.
      EXPECT_EQ(*checked, c.path);
    } else {
      EXPECT_EQ(to_string(checked.error()), "an OpenAPI file ends in .yaml, .yml or .json");
    }
  }
}

}  // namespace
}  // namespace kestov::openapi
