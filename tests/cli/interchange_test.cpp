// `kestov openapi`, `export`, `code` and `docs` as a user meets them: files on disk, the built
// program's output lines and exit status.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/support/program.hpp"
#include "cli/support/server.hpp"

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
  EXPECT_EQ(ran.err, "error: No such file or directory (os error 2)\n");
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

TEST_F(Interchange, ImportReadsACurlCommand) {
  write("users.sh", "curl -X POST 'https://api.test/users' \\\n"
                    "  -H 'Content-Type: application/json' \\\n"
                    "  --data-raw '{\"name\":\"Ann\"}' -d @/etc/hostname -k\n");
  Ran ran = kestov({"import", "users.sh", "out"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Imported 'POST /users': 1 requests -> out\n");
  EXPECT_EQ(ran.err,
            "warning: -d reads the local file /etc/hostname, which Kestov does not read: left out\n"
            "warning: -k was not taken over: Kestov checks certificates unless its network "
            "settings say otherwise\n");
  const fs::path file = root_ / "out" / "POST--users.kv.yaml";
  ASSERT_TRUE(fs::exists(file));
  ran = kestov({"code", (fs::path("out") / "POST--users.kv.yaml").string(), "curl"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "curl 'https://api.test/users' \\\n  -H 'Content-Type: application/json' "
                     "\\\n  --data-raw '{\"name\":\"Ann\"}'\n");

  write("bad.sh", "curl -H 'open\n");
  ran = kestov({"import", "bad.sh", "out2"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "error: parse error: the command has an unclosed quote\n");
  EXPECT_FALSE(fs::exists(root_ / "out2"));
}

TEST_F(Interchange, ExportAndDocsPrintWhatTheyWrote) {
  write("c/a.kv.yaml", "name: A\nmethod: GET\nurl: http://x.test\n");
  write("c/w.kv.yaml", "name: W\nmethod: WS\nurl: ws://x.test\n");
  Ran ran = kestov({"export", "c", "out.json"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "wrote out.json\n");
  EXPECT_EQ(ran.err, "warning: w.kv.yaml: Postman's file format has no WS requests\n");
  EXPECT_TRUE(fs::exists(root_ / "out.json"));

  ran = kestov({"docs", "c"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "wrote c/api-docs.html\nwrote c/API.md\n");
  write("c/API.md", "# mine\n");
  ran = kestov({"docs", "c"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "error: c/API.md exists and was not made by Kestov, so it was left alone\n");
}

// Typed-in passwords beside JSON the value reader refuses (nested past its cap, a number past
// a double's range, a lone surrogate escape) or after a byte order mark, in a body, a saved
// example and GraphQL variables, and a token typed into folder settings: the export warns
// about each, and the documents show none.
TEST_F(Interchange, TypedInCredentialsAreWarnedAboutAndNeverDocumented) {
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  // As YAML scalars: the byte order mark is written as an escape, which the file keeps.
  const std::string bodies[] = {"'" R"({"password":"PW-1","x":)" + deep + "}'",
                                R"('{"password":"PW-2","x":1e400}')",
                                R"('{"password":"PW-3","x":"\ud800"}')",
                                R"("\uFEFF{\"password\":\"PW-4\"}")",
                                R"("\uFEFF{\"password\":\"PW-5\",\"x\":)" + deep + "}\""};
  std::string expected;
  for (const std::string_view kind : {"b", "e", "g"}) {
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
      const std::string file = fmt::format("{}{}.kv.yaml", kind, i + 1);
      const std::string_view form =
          kind == "b"   ? "body: {}\n"
          : kind == "e" ? "example:\n  status: 200\n  body: {}\n"
                        : "graphql:\n  query: '{{ a }}'\n  variables: {}\n";
      const std::string part = fmt::format(fmt::runtime(form), bodies[i]);
      write("c/" + file, "name: R\nmethod: POST\nurl: http://x.test\n" + part);
      expected += fmt::format(
          "warning: {}: contains typed-in credentials, which are in the exported file\n", file);
    }
  }
  write("c/api/_folder.yaml", "auth:\n  type: bearer\n  token: PW-FOLDER\n");
  write("c/api/a.kv.yaml", "name: A\nmethod: GET\nurl: http://x.test/a\n");
  // Folder settings are judged as the export writes the folders, after the requests.
  expected += "warning: api/_folder.yaml: contains typed-in credentials, which are in the exported "
              "file\n";
  Ran ran = kestov({"export", "c", "out.json"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, expected);

  ran = kestov({"docs", "c"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  for (const char* document : {"c/API.md", "c/api-docs.html"}) {
    SCOPED_TRACE(document);
    const std::string text = slurp(root_ / document);
    EXPECT_NE(text.find("redacted"), std::string::npos);
    EXPECT_EQ(text.find("PW-"), std::string::npos) << text.substr(text.find("PW-") - 200, 400);
  }
}

TEST_F(Interchange, RequestsThatCannotBeReadBackAreNeverLeftOutSilently) {
  // One body past the 32 MB a request file may hold: the import leaves that request out and
  // says so, rather than writing a file that `run`, `docs` and `export` would refuse.
  write("big.har", fmt::format(R"({{"log": {{"entries": [
      {{"request": {{"method": "GET", "url": "http://x.test/small"}}}},
      {{"request": {{"method": "POST", "url": "http://x.test/big",
                     "postData": {{"mimeType": "text/plain", "text": "{}"}}}}}}]}}}})",
                               std::string((32u << 20) + 1, 'x')));
  Ran ran = kestov({"import", "big.har", "out"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find(": 1 requests -> out\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.err.find("warning: POST big: left out: its request file would be larger than the 32 MB "
                         "a request file may hold\n"),
            std::string::npos)
      << ran.err;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "out")) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);

  // A file that does not read is named by every command that lists the folder.
  write("out/broken.kv.yaml", "name: [unclosed\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"export", "out", "out.json"}, {"docs", "out"}}) {
    SCOPED_TRACE(args[0]);
    ran = kestov(args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(ran.err.starts_with("warning: broken.kv.yaml: left out: parse error: ")) << ran.err;
  }
}

TEST_F(Interchange, ExportWarningsEscapeControlsInFileNames) {
  write("c/w\x1b]0;owned\x07.kv.yaml", "name: W\nmethod: WS\nurl: ws://x.test\n");
  const Ran ran = kestov({"export", "c", "out.json"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err,
            "warning: w\\x1b]0;owned\\x07.kv.yaml: Postman's file format has no WS requests\n");
}

bool runs(const std::string& command) {
  return std::system(fmt::format("{} >/dev/null 2>&1", command).c_str()) == 0;
}

// The python and javascript snippets, run by the real interpreters against a local server:
// the server sees the stored method, header and body, quotes, "$" and backslashes included.
TEST_F(Interchange, PythonAndJavascriptSnippetsSendTheRequest) {
  Server server;
  server.post("/echo", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("ok", "text/plain");
  });
  server.start();
  // Header values cannot hold line breaks on the wire; the body can.
  const std::string header = R"(a"b'c$d\e`{x}${y})";
  const std::string body = "line1\n\"q\" 'single' $HOME \\ `tick`";
  auto quoted = [](const std::string& text) {  // a YAML double-quoted scalar
    std::string out = "\"";
    for (char c : text) {
      if (c == '\n') {
        out += "\\n";
      } else {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
    }
    return out + "\"";
  };
  write("req.kv.yaml", fmt::format("name: echo\nmethod: POST\nurl: {}/echo?v=1\n"
                                   "headers:\n- key: X-Odd\n  value: {}\n  enabled: true\n"
                                   "body: {}\n",
                                   server.base(), quoted(header), quoted(body)));
  // The python snippet uses the requests library: the first python3 that has it (a python3
  // on PATH may be another installation than Debian's, which gets python3-requests).
  std::string python = "python3";
  if (!runs("python3 -c 'import requests'")) python = "/usr/bin/python3";
  struct Case { std::string language, file, command; };
  const Case cases[] = {
      {"python", "snippet.py", fmt::format("timeout 60 {} snippet.py", python)},
      {"javascript", "snippet.mjs", "timeout 60 node snippet.mjs"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const std::string probe =
        c.language == "python" ? python + " -c 'import requests'" : "node -e 0";
    if (!runs(probe)) continue;  // the interpreter or its library is not installed
    const Ran ran = kestov({"code", "req.kv.yaml", c.language});
    ASSERT_EQ(ran.status, 0) << ran.err;
    write(c.file, ran.out);
    ASSERT_TRUE(runs(fmt::format("cd '{}' && {}", root_.string(), c.command))) << ran.out;
    const auto got = server.received();
    ASSERT_EQ(got.size(), ++sent);
    EXPECT_EQ(got.back().method, "POST");
    EXPECT_EQ(got.back().target, "/echo?v=1");
    EXPECT_EQ(got.back().header("X-Odd"), header);
    EXPECT_EQ(got.back().body, body);
  }
  if (sent == 0) GTEST_SKIP() << "neither python3 with requests nor node is installed";
}

TEST_F(Interchange, CodeRefusesUnknownLanguagesAndOtherKinds) {
  write("a.kv.yaml", "name: a\nmethod: GET\nurl: http://x.test\n");
  write("w.kv.yaml", "name: w\nmethod: WS\nurl: ws://x.test\n");
  Ran ran = kestov({"code", "a.kv.yaml", "Go"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "error: unknown language Go\n");
  ran = kestov({"code", "w.kv.yaml", "go"});
  EXPECT_EQ(ran.err, "error: code is only written for HTTP requests, not WS\n");
  ran = kestov({"code", "a.kv.yaml", "curl"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "curl 'http://x.test'\n");
}

}  // namespace
}  // namespace kestov::testing
