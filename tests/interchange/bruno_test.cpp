/*
 * Checks the import of Bruno's .bru text at three levels: splitting text into blocks and
 * name/value pairs, building one request from a text, and walking a folder into an ordered
 * collection. The text tests pass literals and compare whole results, so an extra block, header or
 * warning fails them too. The folder tests first write files below a scratch root and then import
 * that root. Anything that cannot be carried over is expected as a warning beside a usable
 * request, while unusable input is expected as an error.
 */
#include "interchange/bruno.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/request.hpp"
#include "support/scratch.hpp"

namespace kestov::importers {
namespace {
namespace stdfs = std::filesystem;

// A failed import is recorded without stopping the test; the empty request returned then lets the
// caller's comparisons go on instead of dereferencing an error.
model::Request request_of(std::string_view text, std::vector<std::string>& warnings) {
  auto request = bru_request(text, warnings);
  EXPECT_TRUE(request);
  return request ? request->request : model::Request{};
}

TEST(BrunoBlocks, SplitsTheFileIntoNamedBlocks) {
  const auto found = blocks(
      "meta {\r\n  name: a\r\n  seq: 2\r\n}\r\n"
      "body:json {\n  {\n    \"a\": 1\n  }\n}\n"
      "meta {\n  name: second\n}\n"
      "get{\n  url: x\n}\n"
      " indented {\n}\n"
      "list [\n  one\n]\n"
      "tail {\n  never closed\n");
  // CRLF and the two-space indent are gone, but deeper indentation stays. Of the two `meta` blocks
  // only the first is kept. `get{` opens no block because the space is missing, ` indented` keeps
  // its leading space in the name, and the unclosed `tail` is dropped.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"meta", "name: a\nseq: 2"}, {"body:json", "{\n  \"a\": 1\n}"}, {" indented", ""},
      {"list", "one"}};
  EXPECT_EQ(found, expected);
}

TEST(BrunoPairs, SplitsAtTheFirstColonAndMarksDisabledEntries) {
  // The flag is false for a name marked with `~`, which is itself stripped. A line without a colon
  // gives no pair, while `empty:` gives one with an empty value.
  const std::vector<Pair> expected = {{"X-Debug", "1", false},
                                      {"Authorization", "Bearer a:b", true},
                                      {"empty", "", true}};
  EXPECT_EQ(pairs("  ~X-Debug: 1\nAuthorization: Bearer a:b\nno colon here\n empty:\n"), expected);
}

TEST(BrunoRequest, PrefersVerbsInOrderAndReadsTheParts) {
  std::vector<std::string> warnings;
  const auto request = request_of(R"(meta {
  name: Create
  seq: 3
}

post {
  url: {{base}}/users/:id
  body: json
  auth: bearer
}

get {
  url: {{base}}/ignored
}

headers {
  ~X-Debug: 1
  Accept: */*
}

params:path {
  id: 7
}

auth:bearer {
  token: {{token}}
}

body:json {
  {
    "a": 1
  }
}

script:pre-request {
  bru.setVar("a", 1);
}
)", warnings);
  // `post` stands first in the text, yet `get` wins: the order of verbs decides, not the order of
  // blocks.
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "{{base}}/ignored");
  EXPECT_EQ(request.name, "Create");
  EXPECT_EQ(request.headers, (std::vector<model::Header>{{"X-Debug", "1", false}, {"Accept", "*/*", true}}));
  EXPECT_EQ(request.path_vars, (std::vector<model::Header>{{"id", "7", true}}));
  EXPECT_FALSE(request.body);  // the GET block names no body
  EXPECT_EQ(request.pre_request, "bru.setVar(\"a\", 1);");
  // The `seq: 3` in `meta` is not carried into the request.
  EXPECT_FALSE(request.seq);
  EXPECT_TRUE(warnings.empty());
  // Without a space before the brace `get{` is no block, so the text has no verb and is refused.
  EXPECT_FALSE(bru_request("get{\n  url: x\n}\n", warnings));
}

TEST(BrunoRequest, ReadsEachBodyKind) {
  struct Case { std::string name, kind, blocks; std::optional<std::string> body; std::vector<model::Header> headers; };
  const Case cases[] = {
      {"json", "json", "body:json {\n  {\"a\": 1}\n}\n", "{\"a\": 1}", {{"Content-Type", "application/json", true}}},
      {"json without its block", "json", "", std::nullopt, {{"Content-Type", "application/json", true}}},
      {"xml", "xml", "body:xml {\n  <a/>\n}\n", "<a/>", {{"Content-Type", "application/xml", true}}},
      {"form", "formUrlEncoded", "body:form-urlencoded {\n  a: 1\n  ~b: 2\n  c: x y\n}\n", "a=1&c=x y",
       {{"Content-Type", "application/x-www-form-urlencoded", true}}},
      {"none", "none", "", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    // Doubled braces come out as single ones; the braces inside c.blocks are an argument and pass
    // through unchanged.
    const auto request = request_of(fmt::format("post {{\n  url: u\n  body: {}\n}}\n{}", c.kind, c.blocks), warnings);
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.headers, c.headers);
    EXPECT_TRUE(warnings.empty());
  }
  std::vector<std::string> warnings;
  const auto multipart = request_of("meta {\n  name: up\n}\npost {\n  body: multipartForm\n}\n"
                                    "body:multipart-form {\n  photo: @file(img/a.png)\n  open: @file(b\n  ~note: hello\n}\n", warnings);
  // An `@file(` without its closing parenthesis still names a file. Unlike in a URL-encoded body,
  // the disabled `note` is kept as a part, marked as disabled.
  EXPECT_EQ(multipart.form, (std::vector<model::FormPart>{{"photo", "img/a.png", true, true},
                                                          {"open", "b", true, true},
                                                          {"note", "hello", false, false}}));
  const auto graphql = request_of("post {\n  body: graphql\n}\nbody:graphql {\n  { a }\n}\n", warnings);
  EXPECT_EQ(graphql.graphql, (model::GraphQl{"{ a }", ""}));
  const auto ws = request_of("meta {\n  name: sock\n}\npost {\n  body: ws\n  auth: awsv4\n}\n", warnings);
  // The vector is shared with the two imports above, so a warning left by either would fail this
  // comparison as well.
  EXPECT_EQ(warnings, (std::vector<std::string>{"sock: `ws` body was not imported",
                                                "sock: `awsv4` auth was not imported"}));
}

TEST(BrunoRequest, ReadsAuthKinds) {
  struct Case { std::string kind, block; std::optional<model::Auth> auth; };
  // `inherit` leaves auth unset, whereas `none` sets an explicit None; the two must stay distinct.
  const Case cases[] = {
      {"inherit", "", std::nullopt},
      {"none", "", model::auth::None{}},
      {"basic", "auth:basic {\n  username: u\n  password: p\n}\n", model::auth::Basic{"u", "p"}},
      {"apikey", "auth:apikey {\n  key: k\n  value: v\n  placement: queryparams\n}\n", model::auth::ApiKey{"k", "v", true}},
      {"apikey", "auth:apikey {\n  key: k\n  value: v\n  placement: header\n}\n", model::auth::ApiKey{"k", "v", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + c.block);
    std::vector<std::string> warnings;
    EXPECT_EQ(request_of(fmt::format("get {{\n  auth: {}\n}}\n{}", c.kind, c.block), warnings).auth, c.auth);
    EXPECT_TRUE(warnings.empty());
  }
}

TEST(BrunoRequest, JoinsTestScriptsWithAWarning) {
  std::vector<std::string> warnings;
  const auto request = request_of("meta {\n  name: t\n}\nget {\n}\ntests {\n  b\n}\nscript:post-response {\n  a\n}\n", warnings);
  // The post-response script goes before the `tests` block, although the text has them the other
  // way round.
  EXPECT_EQ(request.tests, "a\nb");
  EXPECT_EQ(warnings, std::vector<std::string>{"t: Bruno scripts use `bru` and `res`, which need rewriting to `pm`"});
}

class BrunoFolder : public testing::Scratch {
 protected:
  // An empty seq leaves the line out; taking it as text lets a test write values such as `+2` or
  // `x`.
  void request(const std::string& relative, std::string_view name, std::string_view seq = "") {
    write(relative, fmt::format("meta {{\n  name: {}\n{}}}\nget {{\n  url: u\n}}\n", name,
                                seq.empty() ? "" : fmt::format("  seq: {}\n", seq)));
  }
};

TEST_F(BrunoFolder, OrdersByFolderThenSeqThenName) {
  request("api/ten.bru", "ten", "10");
  request("api/two.bru", "two", "+2");
  request("api/none-b.bru", "b");
  request("api/none-a.bru", "a", "x");
  request("top.bru", "top");
  request("api/folder.bru", "settings");
  request("collection.bru", "settings");
  request(".git/hidden.bru", "hidden");
  request("node_modules/dep.bru", "dep");
  request("environments/dev.bru", "dev");
  write("README.md", "not a request");
  auto collection = bruno(root_);
  ASSERT_TRUE(collection) << to_string(collection.error());
  std::vector<std::string> order;
  for (const auto& [folder, r] : collection->requests) order.push_back(folder + ":" + r.name);
  // Requests at the root come first. Within `api`, seq compares as a number, so 2 precedes 10 and
  // `+2` counts as 2; `x` counts as no seq, and such requests follow, sorted by name. The settings
  // files, `.git`, `node_modules` and `environments` add no requests.
  EXPECT_EQ(order, (std::vector<std::string>{":top", "api:two", "api:ten", "api:a", "api:b"}));
  EXPECT_EQ(collection->name, root_.filename().string());
  EXPECT_EQ(collection->warnings, std::vector<std::string>{
      "Bruno environments were not imported; add them under Environments"});
}

TEST_F(BrunoFolder, StopsAtTheDepthCap) {
  std::string deep;
  // The loop includes the cap, so the path has one folder too many: a cap of 2 would give
  // d0/d1/d2/.
  for (std::size_t i = 0; i <= kMaxBrunoDepth; ++i) deep += fmt::format("d{}/", i);
  request(deep + "too-deep.bru", "deep");
  // Cutting the last folder off leaves exactly as many as the cap allows. This request must be
  // imported, while the one below it is skipped without an error.
  request(deep.substr(0, deep.rfind("d" + std::to_string(kMaxBrunoDepth))) + "deepest.bru", "ok");
  auto collection = bruno(root_);
  ASSERT_TRUE(collection) << to_string(collection.error());
  ASSERT_EQ(collection->requests.size(), 1u);
  EXPECT_EQ(collection->requests[0].second.name, "ok");
}

TEST_F(BrunoFolder, FailsWithoutRequestsOrOnBadText) {
  request("folder.bru", "f");
  request("collection.bru", "c");
  // Settings files alone do not count as requests, so this folder is as good as empty.
  EXPECT_EQ(to_string(bruno(root_).error()),
            "parse error: no Bruno requests (.bru files) in this folder");
  write("bad.bru", "get {\n  url: \xff\n}\n");
  // One file with invalid UTF-8 fails the whole import rather than being skipped.
  EXPECT_EQ(to_string(bruno(root_).error()), "io error: stream did not contain valid UTF-8");
  EXPECT_TRUE(to_string(bruno(root_ / "missing").error()).starts_with("io error: "));
}

}  // namespace
}  // namespace kestov::importers
