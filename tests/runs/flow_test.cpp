// Flow files on disk, reading values out of responses, and flow runs against a local server.

#include "runs/flow.hpp"
#include "support/serving.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "engine/response.hpp"
#include "runs/runner.hpp"
#include "support/scratch.hpp"
#include "workspace/secrets.hpp"

namespace kestov::flow {
namespace {
namespace stdfs = std::filesystem;
namespace asio = boost::asio;

// One message answers every refused name, whichever part of the rule it breaks.
const std::string kNameRule = "name the flow with letters, digits, spaces, `-`, `_` or `.`";

class FlowFiles : public testing::Scratch {};

TEST_F(FlowFiles, NamesKeepTheRuleAndBecomeFilesUnderFlows) {
  struct Case { std::string name; std::string file; };  // file "": refused
  // Surrounding white space is dropped before the check, and letters and digits outside ASCII are
  // accepted. A dot is fine inside a name, as in `v1.2_x-y`, but not at its start. The length
  // limit lies between the two long cases: 80 passes, 81 is refused.
  const Case cases[] = {
      {"smoke test", "smoke test.flow.yaml"},
      {"  smoke test\t", "smoke test.flow.yaml"},
      {"Überblick", "Überblick.flow.yaml"},
      {"٣ v1.2_x-y", "٣ v1.2_x-y.flow.yaml"},
      {std::string(80, 'a'), std::string(80, 'a') + ".flow.yaml"},
      {std::string(81, 'a'), ""},
      {".hidden", ""},
      {"a/b", ""},
      {"../up", ""},
      {"semi;colon", ""},
      {"", ""},
      {"   ", ""},
      {"bad\xff", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = file(root_, c.name);
    if (c.file.empty()) {
      ASSERT_FALSE(path);
      EXPECT_EQ(to_string(path.error()), kNameRule);
    } else {
      ASSERT_TRUE(path) << to_string(path.error());
      EXPECT_EQ(*path, root_ / "flows" / c.file);
    }
  }
}

TEST_F(FlowFiles, LinksAreLeftAlone) {
  // The target is a valid flow, so a refusal can only come from the links. One folder links the
  // flow file itself, the other links the whole flows folder.
  write("elsewhere/smoke.flow.yaml", "steps: []\n");
  stdfs::create_directories(root_ / "linked" / "flows");
  stdfs::create_symlink(root_ / "elsewhere" / "smoke.flow.yaml",
                        root_ / "linked" / "flows" / "smoke.flow.yaml");
  stdfs::create_directories(root_ / "folder");
  stdfs::create_directory_symlink(root_ / "elsewhere", root_ / "folder" / "flows");
  for (const char* folder : {"linked", "folder"}) {
    SCOPED_TRACE(folder);
    auto loaded = load(root_ / folder, "smoke");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(to_string(loaded.error()), "the flow is a link, left alone");
  }
}

TEST_F(FlowFiles, ListsFlowNamesInByteOrderAndNothingWithoutAFolder) {
  auto none = list(root_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Only names ending in `.flow.yaml` are listed, with that ending cut off, which turns
  // `.flow.yaml` into an empty name. Byte order puts `Big` before `smoke` because capitals have
  // lower codes.
  for (const char* name : {"smoke.flow.yaml", "Big.flow.yaml", "notes.txt", ".flow.yaml",
                           "old.flow.yaml.bak"}) {
    write(stdfs::path("flows") / name, "");
  }
  auto names = list(root_);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"", "Big", "smoke"}));
}

TEST_F(FlowFiles, ReadsStepsStrictlyAndNamesTheFlowInErrors) {
  struct Case { std::string_view yaml; std::string error; };  // error "": loads
  // Unknown keys such as `colour` and `extra` are ignored, but a repeated key, a missing one or a
  // wrong type is an error. Lines and columns count from 1: in `  delay_ms: soon` the value starts
  // at column 13. A missing field is reported where its mapping starts, so a step in `- id: a`
  // gives column 3.
  const Case cases[] = {
      {"", ""},
      {"# only a comment\n", ""},
      {"steps:\n- id: a\n  request: a.kv.yaml\n  colour: blue\nextra: 1\n", ""},
      {"steps:\n- id: a\n", "parse error: smoke: missing field `request` at line 2 column 3"},
      {"steps:\n- id: a\n  id: b\n  request: a.kv.yaml\n",
       "parse error: smoke: duplicate field `id` at line 3 column 3"},
      {"steps:\n- id: a\n  request: a.kv.yaml\n  delay_ms: soon\n",
       "parse error: smoke: invalid type: string \"soon\", expected u64 at line 4 column 13"},
      {"steps:\n- id: a\n  request: a.kv.yaml\n  capture:\n  - variable: x\n",
       "parse error: smoke: missing field `from` at line 5 column 5"},
      {"steps: [unclosed\n", "parse error: smoke: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    write("flows/smoke.flow.yaml", c.yaml);
    auto loaded = load(root_, "smoke");
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << to_string(loaded.error());
    } else {
      ASSERT_FALSE(loaded);
      // Only the start is compared, because the case with the unclosed bracket leaves the rest of
      // the message open.
      EXPECT_TRUE(to_string(loaded.error()).starts_with(c.error)) << to_string(loaded.error());
    }
  }
}

TEST_F(FlowFiles, AStepWithOnlyIdAndRequestTakesTheDefaults) {
  write("flows/smoke.flow.yaml", "steps:\n- id: a\n  request: users/get.kv.yaml\n");
  auto loaded = load(root_, " smoke ");
  ASSERT_TRUE(loaded) << to_string(loaded.error());
  // Comparing with a Step that sets just these two fields checks all the others against the
  // defaults of the struct.
  EXPECT_EQ(*loaded, (Flow{{Step{.id = "a", .request = "users/get.kv.yaml"}}}));
  auto missing = load(root_, "other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "io error: No such file or directory (os error 2)");
}

TEST(FlowFind, ReadsStatusHeadersAndBodyPaths) {
  http::Response response;
  response.status = 201;
  // The same header name appears twice in different case, to show that lookup ignores case and
  // takes the first match.
  response.headers = {{"Content-Type", "application/json"}, {"X-Id", "first"}, {"x-id", "second"}};
  response.body = R"({"data":{"items":[{"id":7},{"id":8}],"name":"ada","ok":true,"none":null}})";
  struct Case { std::string_view from; std::optional<std::string> value; };
  // A `$.` prefix is optional, and an index may stand in brackets or between dots. `+1` is read as
  // 1, while a negative, malformed or overflowing index finds nothing. An empty segment is
  // skipped, so `data..name` equals `data.name`. A JSON null is found and gives the text null,
  // unlike a missing member, which gives no value.
  const Case cases[] = {
      {"status", "201"},
      {"  status ", "201"},
      {"header.content-type", "application/json"},
      {"header.X-ID", "first"},
      {"header.missing", std::nullopt},
      {"header.", std::nullopt},
      {"Header.content-type", std::nullopt},  // a body path: no such member
      {"data.items[1].id", "8"},
      {"$.data.items.1.id", "8"},
      {"data.items[+1].id", "8"},
      {"data.items[2].id", std::nullopt},
      {"data.items[-1].id", std::nullopt},
      {"data.items[1x].id", std::nullopt},
      {"data.items[99999999999999999999999].id", std::nullopt},
      {"data.items", R"([{"id":7},{"id":8}])"},
      {"data.name", "ada"},
      {"data.ok", "true"},
      {"data.none", "null"},
      {"data.name.length", std::nullopt},
      {"data..name", "ada"},
      {"data.missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(find(response, c.from), c.value);
  }
}

TEST(FlowFind, WholeBodiesAndBodiesThatAreNoJson) {
  http::Response response;
  response.status = 200;
  response.headers = {{"ETag", "v1"}};
  // A body that is one JSON string comes back without its quotes, for the empty path and for `$`
  // alike.
  response.body = R"("just text")";
  EXPECT_EQ(find(response, ""), "just text");
  EXPECT_EQ(find(response, "$"), "just text");
  response.body = R"({"b":1,"a":[true]})";
  EXPECT_EQ(find(response, "$"), R"({"b":1,"a":[true]})");  // the body's own order
  // Without JSON in the body, body paths find nothing, yet the status and the headers can still be
  // read.
  response.body = "<html>not json</html>";
  EXPECT_EQ(find(response, ""), std::nullopt);
  EXPECT_EQ(find(response, "a.b"), std::nullopt);
  EXPECT_EQ(find(response, "status"), "200");
  EXPECT_EQ(find(response, "header.etag"), "v1");
}

// A collection folder beside a local API. /status/N answers N with {"id": N}; /echo answers
// its query; every hit is kept in order.
class FlowRun : public testing::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    server_.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      // Recording comes before the answer is filled in, so a hit is already in the list when the
      // client gets its response.
      record(req.path);
      res.status = std::stoi(req.matches[1].str());
      res.set_content(fmt::format(R"({{"id":{}}})", req.matches[1].str()), "application/json");
    });
    server_.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      // The target includes the query string, which the path would drop; tests rely on it to see
      // the values that were substituted.
      record(req.target);
      res.set_content(req.get_param_value("v"), "text/plain");
    });
    server_.set_keep_alive_max_count(1);  // lets stop() return at once
    port_ = serving_.start(server_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // port.
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // The handlers use mutex_ and hits_, which are declared after serving_ and therefore destroyed
    // before it. The server has to be stopped here, while both still exist.
    serving_.stop();
    Scratch::TearDown();
  }

  // Call this from the test body, since port_ is known only after SetUp. The target is passed as a
  // format argument, so `{{code}}` in it reaches the file with both pairs of braces.
  void request(std::string_view path, std::string_view target, std::string_view extra = "") {
    write(path, fmt::format("name: {}\nmethod: GET\nurl: 'http://127.0.0.1:{}{}'\n{}", path,
                            port_, target, extra));
  }

  Result<Report> run(std::string_view yaml, Limits limits = {}) {
    auto flow = from_yaml(yaml);
    if (!flow) return fail(std::move(flow).error());
    asio::io_context context;
    // This only queues the coroutine. context.run() then drives it on the calling thread and
    // returns once no work is left, so the flow and the context outlive it. Asking the future
    // before that would block forever, because nothing else runs the context.
    auto report = asio::co_spawn(context, flow::run(*flow, session_, root_, limits),
                                 asio::use_future);
    context.run();
    return report.get();
  }

  // Returns a copy made under the lock, as the server's handlers add to the list from outside the
  // test's thread.
  std::vector<std::string> hits() {
    std::lock_guard lock(mutex_);
    return hits_;
  }

  // Must stay above session_, whose initializer uses it; members are initialized in the order of
  // declaration.
  secrets::MemoryStore store_;
  runner::Session session_ = runner::Session::make(store_);

 private:
  void record(const std::string& hit) {
    std::lock_guard lock(mutex_);
    hits_.push_back(hit);
  }

  httplib::Server server_;
  int port_ = 0;
  kestov::testing::Serving serving_;
  std::mutex mutex_;
  std::vector<std::string> hits_;
};

TEST_F(FlowRun, CapturesReachLaterStepsThroughTheSessionEnvironment) {
  request("make.kv.yaml", "/status/201");
  request("use.kv.yaml", "/echo?v={{code}}-{{made}}",
          "tests: |\n"
          "  pm.test('sees it', () => pm.expect(pm.environment.get('made')).to.eql('201'));\n");
  // The first response has status 201 and body `{"id":201}`, so both captures hold the text 201
  // and the second step asks for `/echo?v=201-201`. Variable names are trimmed, which turns ` code
  // ` into `code`, and a capture with a blank name is skipped without a problem.
  auto report = run(R"(steps:
- id: make
  request: make.kv.yaml
  capture:
  - {variable: ' code ', from: status}
  - {variable: made, from: id}
  - {variable: '  ', from: ignored}
- id: use
  request: use.kv.yaml
)");
  ASSERT_TRUE(report) << to_string(report.error());
  EXPECT_TRUE(report->passed);
  ASSERT_EQ(report->steps.size(), 2u);
  EXPECT_EQ(report->steps[0].captured,
            (std::vector<std::pair<std::string, std::string>>{{"code", "201"}, {"made", "201"}}));
  EXPECT_EQ(report->steps[0].status, 201);
  EXPECT_EQ(hits(), (std::vector<std::string>{"/status/201", "/echo?v=201-201"}));
  // The captured values are still in the session after the run, recorded as changes to its
  // environment.
  EXPECT_EQ(session_.changes.environment,
            (script::ChangeMap{{"code", "201"}, {"made", "201"}}));
}

TEST_F(FlowRun, TargetsBranchOnPassAndFail) {
  request("ok.kv.yaml", "/status/200");
  request("bad.kv.yaml", "/status/500");
  request("after.kv.yaml", "/status/204");
  struct Case {
    std::string_view name;
    std::string yaml;
    std::vector<std::string> hits;
    bool passed;
  };
  // Without targets, a pass goes to the next step and a failure stops the flow. A failed step
  // fails the whole flow even when on_fail lets it go on. An empty hits list marks the case that
  // never ends by itself.
  const Case cases[] = {
      {"a failure stops by default",
       "steps:\n- {id: a, request: bad.kv.yaml}\n- {id: b, request: after.kv.yaml}\n",
       {"/status/500"}, false},
      {"on_fail next goes on, the flow still fails",
       "steps:\n- {id: a, request: bad.kv.yaml, on_fail: next}\n"
       "- {id: b, request: after.kv.yaml}\n",
       {"/status/500", "/status/204"}, false},
      {"on_fail jumps to a step",
       "steps:\n- {id: a, request: bad.kv.yaml, on_fail: c}\n- {id: b, request: ok.kv.yaml}\n"
       "- {id: c, request: after.kv.yaml}\n",
       {"/status/500", "/status/204"}, false},
      {"on_pass stop ends a passing flow",
       "steps:\n- {id: a, request: ok.kv.yaml, on_pass: stop}\n- {id: b, request: bad.kv.yaml}\n",
       {"/status/200"}, true},
      {"on_pass jumps back, shared ids go to the first",
       "steps:\n- {id: x, request: after.kv.yaml}\n- {id: b, request: ok.kv.yaml, on_pass: x}\n"
       "- {id: x, request: bad.kv.yaml}\n",
       {}, false},  // loops until the limit stops it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hits pile up over all cases, so each case looks only at those added after this count.
    const auto before = hits().size();
    auto report = run(c.yaml, {.steps = 5, .delay = kMaxDelay});
    const std::vector<std::string> all = hits();
    const std::vector<std::string> mine(all.begin() + before, all.end());
    if (c.hits.empty()) {
      EXPECT_FALSE(report);
      // Five steps are allowed: x and b alternate, and the jump to x lands on the first step of
      // that name. Landing on the last one would show up as `/status/500`.
      EXPECT_EQ(mine, (std::vector<std::string>{"/status/204", "/status/200", "/status/204",
                                                "/status/200", "/status/204"}));
      continue;
    }
    ASSERT_TRUE(report) << to_string(report.error());
    EXPECT_EQ(mine, c.hits);
    EXPECT_EQ(report->passed, c.passed);
  }
}

TEST_F(FlowRun, ALoopStopsAtTheLimitWithTheLoopErrorAlone) {
  request("ok.kv.yaml", "/status/200");
  // The step passes and points at itself. Exactly four requests go out, and the caller then gets
  // the error in place of a report on those four.
  auto report = run("steps:\n- {id: a, request: ok.kv.yaml, on_pass: a}\n", {.steps = 4});
  ASSERT_FALSE(report);
  EXPECT_EQ(to_string(report.error()), "stopped after 4 steps: the flow loops");
  EXPECT_EQ(hits().size(), 4u);
}

TEST_F(FlowRun, ProblemsSayWhyAStepFailed) {
  request("ok.kv.yaml", "/status/200",
          "tests: |\n  pm.test('fine', () => {});\n"
          "  pm.test('wrong', () => pm.expect(1).to.eql(2));\n"
          "  pm.test('thrown', () => { throw 'x'; });\n");
  // Setting on_fail to next on the first two steps lets one run show three kinds of failure: a
  // file that is missing, a path outside the collection, and a request that is sent but has
  // failing tests and a failing capture.
  auto report = run(R"(steps:
- id: a
  request: gone.kv.yaml
  on_fail: next
- id: out
  request: ../outside.kv.yaml
  on_fail: next
- id: b
  request: ok.kv.yaml
  capture:
  - {variable: x, from: ' data.missing'}
  - {variable: y, from: id}
)");
  ASSERT_TRUE(report) << to_string(report.error());
  ASSERT_EQ(report->steps.size(), 3u);
  const Ran& gone = report->steps[0];
  EXPECT_FALSE(gone.passed);
  // Nothing was sent for this step, so it has no status and its time stays zero.
  EXPECT_EQ(gone.status, std::nullopt);
  EXPECT_EQ(gone.time_ms, 0u);
  EXPECT_EQ(gone.problems,
            (std::vector<std::string>{"io error: No such file or directory (os error 2)"}));
  EXPECT_EQ(report->steps[1].problems,
            (std::vector<std::string>{
                "parse error: path escapes the collection: ../outside.kv.yaml"}));
  const Ran& ok = report->steps[2];
  EXPECT_FALSE(ok.passed);
  // The passing test adds nothing. The two failed tests come first, in script order, followed by
  // the capture that found no value, whose path is quoted with its leading space.
  ASSERT_EQ(ok.problems.size(), 3u);
  EXPECT_EQ(ok.problems[0], "wrong: expected 1 to deeply equal 2");
  EXPECT_TRUE(ok.problems[1].starts_with("thrown: ")) << ok.problems[1];
  EXPECT_EQ(ok.problems[2], "` data.missing` is not in the response");
  // Neither the failed tests nor the capture before it keep y from being captured.
  EXPECT_EQ(ok.captured, (std::vector<std::pair<std::string, std::string>>{{"y", "200"}}));
}

TEST_F(FlowRun, ATargetThatNamesNoStepSendsNothing) {
  request("ok.kv.yaml", "/status/200");
  // Keywords are matched with their case, so `Next` is taken for a step id. Step a could run by
  // itself, but targets are checked before the first request, so not even that one is sent.
  auto report = run("steps:\n- {id: a, request: ok.kv.yaml}\n"
                    "- {id: b, request: ok.kv.yaml, on_pass: Next}\n");
  ASSERT_FALSE(report);
  EXPECT_EQ(to_string(report.error()), "step b points at a step that does not exist");
  EXPECT_TRUE(hits().empty());
}

TEST_F(FlowRun, DelaysAreCapped) {
  request("ok.kv.yaml", "/status/200");
  const auto start = std::chrono::steady_clock::now();
  // The file asks for 600000 ms, ten minutes, and the limit cuts this to 100 ms. The lower bound
  // proves that the step still waits; the upper one leaves room for a slow machine while staying
  // far below ten minutes.
  auto report = run("steps:\n- {id: a, request: ok.kv.yaml, delay_ms: 600000}\n",
                    {.delay = std::chrono::milliseconds(100)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(report) << to_string(report.error());
  EXPECT_TRUE(report->passed);
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace kestov::flow
