/*
 * Runs the desktop's import, export, code and OpenAPI commands by name with JSON arguments, then
 * checks the JSON text that comes back and the files left on disk. Input files go in `folder_`,
 * next to the collection at `root_`, so a write that leaves the collection shows up beside the
 * inputs. Small helpers build Postman JSON as text, the fixture turns a command and a file into a
 * call, and `tree_of` lists the result. Failures are answered as JSON strings, which is why
 * expected errors are wrapped in `json(...).dump()` or parsed first.
 */
#include "desktop/interchange.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/support/desk.hpp"
#include "support/scratch.hpp"

namespace kestov::desktop {
namespace {
namespace stdfs = std::filesystem;
using nlohmann::json;

const stdfs::path kCorpus = KESTOV_CORPUS_DIR;

// Every request file below `folder`, relative and sorted, links and all.
std::vector<std::string> tree_of(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    // Any regular file counts, whatever its extension, so a plain file such as `Blocked` is listed
    // too. The iterator does not descend into linked directories by default, while is_regular_file
    // follows a link to a file.
    if (entry.is_regular_file()) out.push_back(stdfs::relative(entry.path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The doubled braces are fmt's escape for single ones. Name and URL are pasted in unescaped, so
// they must not hold quotes or backslashes.
std::string item(std::string_view name, std::string_view url) {
  return fmt::format(R"({{"name": "{}", "request": {{"method": "GET", "url": "{}"}}}})", name, url);
}
std::string folder(std::string_view name, std::string_view items) {
  return fmt::format(R"({{"name": "{}", "item": [{}]}})", name, items);
}
// `extra` is pasted in front of `item` and must bring its own trailing comma, or the JSON breaks.
// The name is fixed, which is where the `Shop` in expected answers and in an environment file's
// name comes from.
std::string collection(std::string_view items, std::string_view extra = "") {
  return fmt::format(R"({{"info": {{"name": "Shop"}}, {}"item": [{}]}})", extra, items);
}

class Interchange : public kestov::testing::CollectionScratch, protected testing::Desk {
 protected:
  Answer import(std::string_view command, const stdfs::path& file) {
    return call(command, json{{"file", file.string()}, {"dir", root_.string()}});
  }
  // gtest's ASSERT macros need a void function, so a failed import is only recorded here and the
  // code goes on. The error text then parses as a JSON string, and looking up a key such as
  // `count` in it throws.
  json summary(std::string_view command, const stdfs::path& file) {
    const Answer got = import(command, file);
    EXPECT_TRUE(got.ok) << got.json;
    return json::parse(got.json);
  }
};

TEST_F(Interchange, PostmanFoldersBecomeSluggedFoldersAndASecondImportLandsBeside) {
  const auto file = write_file(
      folder_ / "shop.json",
      collection(item("Top", "/top") + "," +
                     folder("Users", item("List all", "/users") + "," +
                                         folder("Admin roles", item("Roles", "/roles"))),
                 R"("variable": [{"key": "base", "value": "x"}], )"));
  // Compared as text, so the key order is part of the check. `count` is of requests, not folders:
  // Top, List all and Roles make 3, while Users and Admin roles add nothing.
  const std::string expected =
      R"({"name":"Shop","count":3,"variables":[["base","x"]],"warnings":[]})";
  EXPECT_EQ(import("import_postman", file).json, expected);
  EXPECT_EQ(tree_of(root_), (std::vector<std::string>{"Top.kv.yaml", "Users/Admin-roles/Roles.kv.yaml",
                                                      "Users/List-all.kv.yaml"}));
  EXPECT_EQ(import("import_postman", file).json, expected);  // same count the second time
  // Existing folders are reused and only the file name gets a number, placed before `.kv.yaml`.
  // `Top-2` sorts ahead of `Top.` because a hyphen is a lower byte than a dot.
  EXPECT_EQ(tree_of(root_),
            (std::vector<std::string>{"Top-2.kv.yaml", "Top.kv.yaml",
                                      "Users/Admin-roles/Roles-2.kv.yaml",
                                      "Users/Admin-roles/Roles.kv.yaml", "Users/List-all-2.kv.yaml",
                                      "Users/List-all.kv.yaml"}));
}

// import_any recognises the format itself: a collection lands as import_postman would land
// it, an environment goes to environments/ with its secret in the store, a curl command file
// is one request.
TEST_F(Interchange, ImportAnyRecognisesCollectionsEnvironmentsAndCurlCommands) {
  const auto shop = write_file(folder_ / "shop.json", collection(item("Top", "/top")));
  EXPECT_EQ(import("import_any", shop).json,
            R"({"name":"Shop","count":1,"variables":[],"warnings":[]})");
  EXPECT_TRUE(stdfs::exists(root_ / "Top.kv.yaml"));

  const auto env = write_file(
      folder_ / "dev.postman_environment.json",
      R"({"name": "dev", "_postman_variable_scope": "environment", "values": [)"
      R"({"key": "base", "value": "http://x", "enabled": true},)"
      R"({"key": "token", "value": "s3cret", "type": "secret", "enabled": true}]})");
  EXPECT_EQ(import("import_any", env).json,
            R"({"name":"dev","count":0,"variables":[],"warnings":[]})");
  const std::string saved = content(root_ / "environments" / "dev.env.yaml");
  // Finding `base` shows that the file was written with the plain variable; without that, the
  // missing secret below would prove little.
  EXPECT_NE(saved.find("base"), std::string::npos);
  EXPECT_EQ(saved.find("s3cret"), std::string::npos);

  const auto command = write_file(folder_ / "get.sh", "curl https://api.test/items -d @/etc/passwd\n");
  const json got = summary("import_any", command);
  EXPECT_EQ(got["count"], 1);
  ASSERT_EQ(got["warnings"].size(), 1u);
  EXPECT_TRUE(stdfs::exists(root_ / "GET--items.kv.yaml"));

  const Answer missing = import("import_any", folder_ / "none.json");
  EXPECT_FALSE(missing.ok);
  // This command puts `io error: ` before the system's words, whereas import_postman answers them
  // bare for a missing file, as the failure cases further down show.
  EXPECT_TRUE(json::parse(missing.json).get<std::string>().starts_with("io error: ")) << missing.json;
}

TEST_F(Interchange, HostileFolderNamesStayInsideTheCollection) {
  // Joined to the path as they stand, these names would leave the collection: from `root_`,
  // `a/../../b` goes into `a`, back to `root_`, up to `folder_`, then into `b`. The last case
  // nests two `..` folders, so the climb is spread over two names.
  const auto file = write_file(
      folder_ / "hostile.json",
      collection(folder("..", item("Up", "/up")) + "," + folder("/etc", item("Passwd", "/p")) +
                 "," + folder("a/../../b", item("Climb", "/c")) + "," +
                 folder("..", folder("..", item("Deeper", "/d")))));
  const json got = summary("import_postman", file);
  EXPECT_EQ(got["count"], 4);
  EXPECT_FALSE(got["warnings"].empty());  // each unsafe folder path is reported
  const auto written = tree_of(root_);
  EXPECT_EQ(written.size(), 4u);
  for (const std::string& path : written) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path.find(".."), std::string::npos);
    EXPECT_FALSE(path.starts_with('/'));
  }
  EXPECT_TRUE(stdfs::is_empty(folder_ / "outside"));
  // The exact listing catches a climb of one level: a request written to `root_/..` would add a
  // name next to hostile.json, the test's own input.
  EXPECT_EQ(names(folder_), (std::vector<std::string>{"collection", "hostile.json", "outside"}));
}

TEST_F(Interchange, AFolderLinkedOutOfTheCollectionIsRefused) {
  stdfs::create_directory_symlink(folder_ / "outside", root_ / "Users");
  const auto file = write_file(folder_ / "shop.json",
                               collection(folder("Users", item("List", "/users"))));
  const Answer got = import("import_postman", file);
  EXPECT_FALSE(got.ok);
  // A link ends the whole import with an error, unlike a bad folder name, which is only warned
  // about.
  EXPECT_EQ(got.json, json("parse error: path escapes the collection: Users").dump());
  EXPECT_TRUE(stdfs::is_empty(folder_ / "outside"));
}

TEST_F(Interchange, AFailedWriteEndsTheImportAndKeepsTheFilesBefore) {
  // The fifth request's folder is taken by a plain file, so its folder cannot be made.
  write("Blocked", "not a folder");
  // Four good requests stand ahead of the blocked one, so the files left behind show that requests
  // are written one by one in document order and that nothing is rolled back.
  const auto file = write_file(
      folder_ / "five.json",
      collection(item("One", "/1") + "," + item("Two", "/2") + "," + item("Three", "/3") + "," +
                 item("Four", "/4") + "," + folder("Blocked", item("Five", "/5"))));
  const Answer got = import("import_postman", file);
  EXPECT_FALSE(got.ok);
  EXPECT_TRUE(got.json.starts_with("\"io error: ")) << got.json;
  EXPECT_EQ(tree_of(root_), (std::vector<std::string>{"Blocked", "Four.kv.yaml", "One.kv.yaml",
                                                      "Three.kv.yaml", "Two.kv.yaml"}));
}

TEST_F(Interchange, LiteralSecretsGoToTheSecretStoreNotTheFiles) {
  const auto file = write_file(
      folder_ / "secret.json",
      collection(R"({"name": "Me", "request": {"method": "GET", "url": "/me", "auth": )"
                 R"({"type": "bearer", "bearer": [{"key": "token", "value": "s3cr3t-t0ken"}]}}})"));
  const json got = summary("import_postman", file);
  ASSERT_EQ(got["warnings"].size(), 1u);
  EXPECT_EQ(got["warnings"][0],
            "1 secret values went to this machine's keychain, in the environment `Shop`");
  const std::string saved = content(root_ / "Me.kv.yaml");
  EXPECT_EQ(saved.find("s3cr3t-t0ken"), std::string::npos) << saved;
  EXPECT_NE(saved.find("{{token}}"), std::string::npos) << saved;
  EXPECT_EQ(content(root_ / "environments/Shop.env.yaml").find("s3cr3t-t0ken"), std::string::npos);
}

TEST_F(Interchange, ImportFailuresAnswerTheirTextAndWriteNothing) {
  // `error` is the start of the expected text and not all of it, since a parser's own words may
  // follow. An empty `text` means that the file is not created, which is the missing file case.
  struct Case { std::string_view command, file, text, error; };
  const Case cases[] = {
      {"import_postman", "missing.json", "", "No such file or directory (os error 2)"},
      {"import_postman", "list.json", "[1]", "parse error: not a Postman v2.x collection (no `item`)"},
      {"import_openapi", "prose.txt", "just: [words",
       "parse error: not valid JSON or YAML: "},
      {"import_openapi", "other.yaml", "name: x\n", "parse error: not an OpenAPI or Swagger description"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const stdfs::path file = folder_ / c.file;
    if (!c.text.empty()) write_file(file, c.text);
    const Answer got = import(c.command, file);
    EXPECT_FALSE(got.ok);
    EXPECT_TRUE(json::parse(got.json).get<std::string>().starts_with(c.error)) << got.json;
  }
  EXPECT_TRUE(stdfs::is_empty(root_));
}

TEST_F(Interchange, CorpusPostmanAndOpenApiFilesImportIntoTheOpenFolder) {
  if (!stdfs::is_directory(kCorpus)) GTEST_SKIP() << "no corpus";
  const json postman =
      summary("import_postman", kCorpus / "postman/p2o--v21-FolderCollection.json");
  EXPECT_EQ(postman["name"], "Folder Collection");
  EXPECT_GT(postman["count"], 0);
  const json openapi =
      summary("import_openapi", kCorpus / "openapi/readme-oas-examples--2.0-petstore.yaml");
  EXPECT_GT(openapi["count"], 0);
  EXPECT_EQ(openapi["variables"][0][0], "baseUrl");
  const auto written = tree_of(root_);
  const auto requests = std::count_if(written.begin(), written.end(), [](const std::string& p) {
    return p.ends_with(".kv.yaml");
  });
  // Both imports share one folder, so the sum holds only if the second overwrote nothing from the
  // first. Environment files end in `.env.yaml` and are not part of the count.
  EXPECT_EQ(requests, postman["count"].get<int>() + openapi["count"].get<int>());
  EXPECT_NE(std::find(written.begin(), written.end(), "Users/Admin/Get-user-roles.kv.yaml"),
            written.end());
}

TEST_F(Interchange, ImportCurlAnswersADraftAndWarningsAndTouchesNoFile) {
  // The file exists and has text, so an empty body in the draft cannot be put down to a missing
  // file.
  const stdfs::path body = write_file(folder_ / "body.json", "{\"from\": \"file\"}");
  const Answer got = call(
      "import_curl",
      json{{"command", fmt::format("$ /usr/bin/curl -X post https://api.test/items -H 'Accept: "
                                   "text/plain' -d @{} -F 'file=@photo.jpg;type=image/jpeg' -o out",
                                   body.string())}});
  ASSERT_TRUE(got.ok) << got.json;
  // ordered_json keeps the keys as sent. Plain json sorts them, and `request` would come first in
  // any case.
  const auto answer = nlohmann::ordered_json::parse(got.json);
  EXPECT_EQ(answer.begin().key(), "request");
  EXPECT_EQ(answer["request"]["method"], "POST");
  EXPECT_EQ(answer["request"]["url"], "https://api.test/items");
  EXPECT_EQ(answer["request"].value("body", ""), "");  // the file is never read
  EXPECT_EQ(answer["request"]["form"].dump(),
            R"([{"key":"file","value":"photo.jpg","file":true,"enabled":true}])");
  EXPECT_EQ(answer["warnings"],
            json::array({fmt::format("`@{}`: files are not read, add the body yourself",
                                     body.string()),
                         "`-o` was ignored"}));
  EXPECT_TRUE(stdfs::is_empty(root_));

  EXPECT_EQ(call("import_curl", json{{"command", "curlx https://api.test"}}).json,
            json("parse error: paste a command that starts with `curl`").dump());
  EXPECT_EQ(call("import_curl", "{}").json,
            json("invalid args `command` for command `import_curl`: command import_curl missing "
                 "required key command")
                .dump());
}

TEST_F(Interchange, ExportPostmanWritesTheFileAndAnswersItsWarnings) {
  write("list.kv.yaml", "name: List\nmethod: GET\nurl: /users\n");
  write("socket.kv.yaml", "name: Socket\nmethod: WS\nurl: ws://localhost/\n");
  const stdfs::path out = folder_ / "out.postman.json";
  const Answer got = call("export_postman", json{{"dir", root_.string()}, {"file", out.string()}});
  ASSERT_TRUE(got.ok) << got.json;
  // Success answers a bare list of warnings. A request that the format cannot hold is named there
  // by its file and left out, so one of the two reaches `item`.
  EXPECT_EQ(got.json, R"(["socket.kv.yaml: Postman's file format has no WS requests"])");
  EXPECT_EQ(json::parse(content(out))["item"].size(), 1u);
}

TEST_F(Interchange, RequestsBecomeCurlCommandsAndCode) {
  const json request = {{"name", "r"}, {"method", "POST"}, {"url", "https://api.test/it's"}};
  // Inside shell single quotes nothing can be escaped, so the quote in the URL closes the string,
  // adds an escaped quote and opens it again. The backslash is doubled once here for C++, and
  // dump() doubles it again for JSON.
  EXPECT_EQ(call("export_curl", json{{"request", request}}).json,
            json("curl -X POST 'https://api.test/it'\\''s'").dump());
  EXPECT_EQ(call("code", json{{"request", request}, {"language", "http"}}).json,
            json("POST https://api.test/it's\n").dump());
  EXPECT_EQ(call("code", json{{"request", request}, {"language", "cobol"}}).json,
            json("unknown language cobol").dump());
  // The request is read before the language: its fault is answered first.
  EXPECT_EQ(call("code", json{{"request", {{"name", "r"}}}}).json,
            json("invalid args `request` for command `code`: missing field `method`").dump());
  EXPECT_EQ(call("code", json{{"request", request}}).json,
            json("invalid args `language` for command `code`: command code missing required key "
                 "language")
                .dump());
}

TEST_F(Interchange, OpenApiCheckAnswersTitleOperationsProblemsAndWarnings) {
  const Answer got = call("openapi_check", json{{"source",
                                                 "openapi: 3.0.0\ninfo: {title: Shop, version: '1'}\n"
                                                 "paths:\n  /users:\n    get: {responses: {'200': "
                                                 "{description: ok}}}\n"}});
  ASSERT_TRUE(got.ok) << got.json;
  // Parsed in sent order, since sorted keys would start with `operations` and hide a change in the
  // order.
  const auto checked = nlohmann::ordered_json::parse(got.json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : checked.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "operations", "problems", "warnings"}));
  EXPECT_EQ(checked["title"], "Shop");
  EXPECT_EQ(checked["operations"].size(), 1u);
  EXPECT_EQ(checked["problems"], json::array());
}

TEST_F(Interchange, OpenApiFilesMustEndInYamlYmlOrJson) {
  const std::string rule = json("an OpenAPI file ends in .yaml, .yml or .json").dump();
  struct Case { std::string_view name; bool accepted; };
  // The rule goes by the last part of the path and by its case: `.json` alone is a name without an
  // extension, `.YAML` does not match `.yaml`, and `a.yaml/..` ends in `..`, whatever stands
  // before it.
  const Case cases[] = {
      {"spec.yml", true},  {"spec.yaml", true}, {"spec.json", true},  {"spec.YAML", false},
      {".json", false},    {"spec.txt", false}, {"spec", false},      {"a.yaml/..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path file = folder_ / c.name;
    const Answer got = call("openapi_write", json{{"file", file.string()}, {"source", "a: 1\n"}});
    EXPECT_EQ(got.ok, c.accepted) << got.json;
    if (!c.accepted) {
      EXPECT_EQ(got.json, rule);
      EXPECT_FALSE(stdfs::exists(file));
      // Reading a file that does not exist answers the rule and not the system's error, so the
      // name is checked before the file is opened.
      EXPECT_EQ(call("openapi_read", json{{"file", file.string()}}).json, rule);
    }
  }
  EXPECT_EQ(content(folder_ / "spec.yml"), "a: 1\n");
}

TEST_F(Interchange, OpenApiWriteReplacesAndReadAnswersTheTextOrTheSystemsWords) {
  // The old text is longer, 23 bytes against 4, so a write that did not cut the file short would
  // leave 19 old bytes behind.
  const stdfs::path file = write_file(folder_ / "spec.yaml", "a much longer old text\n");
  EXPECT_EQ(call("openapi_write", json{{"file", file.string()}, {"source", "new\n"}}).json, "null");
  EXPECT_EQ(content(file), "new\n");
  EXPECT_EQ(call("openapi_read", json{{"file", file.string()}}).json, json("new\n").dump());
  EXPECT_EQ(call("openapi_read", json{{"file", (folder_ / "a.yaml").string()}}).json,
            json("No such file or directory (os error 2)").dump());
  EXPECT_EQ(call("openapi_write", json{{"file", (folder_ / "no/spec.yaml").string()},
                                       {"source", "x"}})
                .json,
            json("No such file or directory (os error 2)").dump());
}

TEST_F(Interchange, OpenApiFromFolderAnswersTheDocument) {
  write("users/get.kv.yaml", "name: Get user\nmethod: GET\nurl: '{{baseUrl}}/users/:id'\n");
  const Answer got = call("openapi_from_folder", json{{"dir", root_.string()}});
  ASSERT_TRUE(got.ok) << got.json;
  const std::string text = json::parse(got.json);
  // The title is the name of the collection's folder. In the path, the leading `{{baseUrl}}` is
  // dropped and `:id` becomes `{id}`.
  EXPECT_TRUE(text.starts_with("info:\n  title: collection\n")) << text;
  EXPECT_NE(text.find("/users/{id}:"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestov::desktop
