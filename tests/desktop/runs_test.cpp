// run_collection and write_report through the dispatcher, against a cpp-httplib peer; the
// reports are the command line's own golden files.
#include "desktop/runs.hpp"

#include <filesystem>
#include <regex>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "desktop/support/desk.hpp"
#include "support/reports.hpp"
#include "support/scratch.hpp"
#include "support/serving.hpp"

namespace kestov::desktop {
namespace {
namespace stdfs = std::filesystem;
using nlohmann::json;

using kestov::testing::get;

// The peer's port is known only once it has started, so `run` hands it over as the global `base`,
// and the request files written by the tests name the peer through that variable.
class DesktopRun : public kestov::testing::CollectionScratch, protected testing::Desk {
 protected:
  // The base class goes first because `folder_` is read right after it. The `data` folder is only
  // named here, not created, which lets a test put something in its way.
  void SetUp() override {
    CollectionScratch::SetUp();
    data_ = folder_ / "data";
    // Answers with the `user` query parameter, so a test can tell which data row a request was
    // built from. Without the parameter the body is empty.
    server_.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_param_value("user"), "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
    });
    port_ = serving_.start(server_);
    // A fatal failure here makes GoogleTest skip the test body but still call `TearDown`.
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    serving_.stop();
    CollectionScratch::TearDown();
  }
  // Each key in `more` replaces the default as a whole and is not merged into it: passing
  // `globals` would drop `base`. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  json run(json more = json::object()) {
    json args{{"dir", root_.string()},
              {"globals", {{"base", fmt::format("http://127.0.0.1:{}", port_)}}},
              {"changes", json::object()},
              {"approved", json::array()}};
    for (auto& [key, value] : more.items()) args[key] = value;
    const Answer got = call("run_collection", args);
    EXPECT_TRUE(got.ok) << got.json;
    return json::parse(got.json);
  }
  static std::string golden(std::string_view name) {
    return content(stdfs::path(KESTOV_SOURCE_DIR) / "tests/cli/golden" / name);
  }

  httplib::Server server_;
  kestov::testing::Serving serving_;
  int port_ = 0;
};

TEST_F(DesktopRun, ReportsWrittenFromTheAnswerAreTheCommandLinesReports) {
  for (const auto& [name, text] : kestov::testing::report_collection()) write(name, text);
  write("5-socket.kv.yaml", "name: s\nmethod: WS\nurl: ws://127.0.0.1:1/\n");
  const json answer = run();
  // Two passed and two failed make up all four items.
  EXPECT_EQ(answer["report"]["passed"], 2);
  EXPECT_EQ(answer["report"]["failed"], 2);
  ASSERT_EQ(answer["report"]["items"].size(), 4u);  // the socket has no verdict

  // The interface hands the report back unchanged.
  for (const std::string name : {"out.xml", "out.html"}) {
    const stdfs::path file = folder_ / name;
    const Answer wrote = call("write_report", json{{"file", file.string()}, {"report", answer["report"]}});
    ASSERT_TRUE(wrote.ok) << wrote.json;
    EXPECT_EQ(wrote.json, "null");
  }
  // Durations differ from run to run, so they are levelled before comparing: ` time="0.012"`
  // becomes ` time="T"`. The pattern wants exactly three decimals, so another number format would
  // stay in the text and fail the comparison.
  EXPECT_EQ(std::regex_replace(content(folder_ / "out.xml"),
                               std::regex(R"( time="\d+\.\d{3}")"), R"( time="T")"),
            golden("test_report.xml"));
  EXPECT_EQ(std::regex_replace(content(folder_ / "out.html"), std::regex(R"(<td>\d+ ms</td>)"),
                               "<td>N ms</td>"),
            golden("test_report.html"));
}

TEST_F(DesktopRun, EveryDataRowRunsEveryRequestAndScriptsCarryOver) {
  // The row's user goes into the URL, comes back as the body and is compared with the same row
  // inside the script, so the URL and the script must both see the current row.
  write("a/first.kv.yaml",
        "name: first\nmethod: GET\nurl: '{{base}}/ok?user={{user}}'\n"
        "pre_request: pm.environment.set('seen', pm.iterationData.get('user'));\n"
        "tests: pm.test('echo', () => pm.expect(pm.response.text()).to.equal(pm.iterationData.get('user')));\n");
  write("b.kv.yaml", "name: second\nmethod: GET\nurl: '{{base}}/missing'\n");
  const stdfs::path rows = write_file(folder_ / "rows.csv", "user\nann\nbob\n");
  const json answer = run({{"dataFile", rows.string()}});
  const json& items = answer["report"]["items"];
  ASSERT_EQ(items.size(), 4u);
  // The rows are the outer loop: both files run for ann (iteration 0) before either runs for bob
  // (iteration 1).
  const char* order[][2] = {{"a/first.kv.yaml", "0"}, {"b.kv.yaml", "0"},
                            {"a/first.kv.yaml", "1"}, {"b.kv.yaml", "1"}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i]["path"], order[i][0]);
    EXPECT_EQ(items[i]["iteration"], std::stoi(order[i][1]));
    EXPECT_EQ(items[i].size(), 10u);
  }
  EXPECT_EQ(items[0]["passed"], true);
  EXPECT_EQ(items[1]["passed"], false);  // 404 without tests fails, and the run goes on
  EXPECT_EQ(items[1]["status"], 404);
  // Both rows set `seen`, so the value left is that of the last row. The text comparison relies on
  // the JSON library writing object keys in sorted order.
  EXPECT_EQ(answer["changes"].dump(), R"({"environment":{"seen":"bob"},"globals":{}})");

  // A data file that cannot be used ends the command before anything is sent.
  write_file(folder_ / "empty.csv", "user\n");
  // Called directly because `run` expects success. A file with just its header line counts as
  // having no rows.
  const Answer empty = call("run_collection",
                            json{{"dir", root_.string()}, {"globals", json::object()},
                                 {"changes", json::object()},
                                 {"dataFile", (folder_ / "empty.csv").string()},
                                 {"approved", json::array()}});
  EXPECT_EQ(empty.json, json("parse error: data file: no rows").dump());
}

TEST_F(DesktopRun, FoldersLimitTheRunAndCannotLeadOut) {
  write("a/one.kv.yaml", get("/ok"));
  write("b/two.kv.yaml", get("/ok"));
  write("broken.kv.yaml", "name: [unclosed\n");
  EXPECT_EQ(run({{"folder", "a/"}})["report"]["items"].size(), 1u);
  // This test creates no folder of that name, and the answer is an empty report rather than an
  // error.
  EXPECT_EQ(run({{"folder", "empty"}})["report"],
            json::parse(R"({"items":[],"passed":0,"failed":0})"));
  const json all = run();
  ASSERT_EQ(all["report"]["items"].size(), 3u);
  // A file that cannot be parsed still takes its place in the order. With no request to describe,
  // its path stands in for the name, the method is empty and the status is null.
  const json& broken = all["report"]["items"][2];
  EXPECT_EQ(broken["name"], "broken.kv.yaml");
  EXPECT_EQ(broken["method"], "");
  EXPECT_TRUE(broken["status"].is_null());
  EXPECT_TRUE(broken["error"].get<std::string>().starts_with("parse error: ")) << broken;

  const Answer escaped = call("run_collection",
                              json{{"dir", root_.string()}, {"folder", "../x"},
                                   {"globals", json::object()}, {"changes", json::object()},
                                   {"approved", json::array()}});
  EXPECT_EQ(escaped.json, json("parse error: path escapes the collection: ../x").dump());
}

TEST_F(DesktopRun, ACookieFileThatCannotBeWrittenStillAnswersTheReport) {
  write("one.kv.yaml", get("/ok"));
  // A plain file takes the name the cookie folder needs, so saving cookies fails. `data_` has to
  // exist before that file can be put in it.
  stdfs::create_directories(data_);
  write_file(data_ / "cookies", "a file where the folder should be");
  const json answer = run();
  EXPECT_EQ(answer["report"]["passed"], 1);
  ASSERT_TRUE(answer["error"].is_string());
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("io error: "));
}

TEST_F(DesktopRun, ReportFilesPickTheirFormatAndAreWrittenWhole) {
  const json empty{{"items", json::array()}, {"passed", 0}, {"failed", 0}};
  struct Case { std::string name; bool xml; };
  // Only the lower-case ending `.xml` selects XML. The last name guards against deciding by
  // `std::filesystem::path::extension()`, which is empty for a name that is just `.xml`.
  const Case cases[] = {{"r.xml", true}, {"r.XML", false}, {"report", false}, {".xml", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path file = folder_ / "out" / c.name;
    stdfs::create_directories(file.parent_path());
    ASSERT_TRUE(call("write_report", json{{"file", file.string()}, {"report", empty}}).ok);
    EXPECT_EQ(content(file).starts_with("<?xml"), c.xml);
  }
  EXPECT_EQ(content(folder_ / "out" / "r.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"0\" failures=\"0\">\n"
            "</testsuites>\n");
  // The exact list also shows that no temporary file stays behind.
  EXPECT_EQ(names(folder_ / "out"), (std::vector<std::string>{".xml", "r.XML", "r.xml", "report"}));

  // A failed write keeps the old file and names the system's reason, without a prefix.
  const stdfs::path kept = write_file(folder_ / "kept.html", "old");
  {
    // The block confines the limit to this one write.
    kestov::testing::SizeLimit limit(10);
    const Answer failed = call("write_report", json{{"file", kept.string()}, {"report", empty}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.json, json("File too large (os error 27)").dump());
  }
  EXPECT_EQ(content(kept), "old");
  // The failed write left no partial file either.
  EXPECT_EQ(names(folder_), (std::vector<std::string>{"collection", "kept.html", "out",
                                                      "outside"}));
  // A missing parent folder is reported, not created.
  const Answer missing = call("write_report",
                              json{{"file", (folder_ / "no" / "r.xml").string()}, {"report", empty}});
  EXPECT_EQ(missing.json, json("No such file or directory (os error 2)").dump());
  // `failed` is absent too, but the error names just the first missing field.
  const Answer bad = call("write_report",
                          json{{"file", "x.xml"}, {"report", {{"items", json::array()}}}});
  EXPECT_EQ(bad.json,
            json("invalid args `report` for command `write_report`: missing field `passed`").dump());
}

}  // namespace
}  // namespace kestov::desktop
