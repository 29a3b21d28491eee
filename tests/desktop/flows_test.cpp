// flow_load, flow_save, flow_delete and flow_run through the dispatcher, against a
// cpp-httplib peer.
#include "desktop/flows.hpp"

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "desktop/support/desk.hpp"
#include "support/scratch.hpp"
#include "support/serving.hpp"

namespace kestov::desktop {
namespace {
namespace stdfs = std::filesystem;
using nlohmann::json;

class DesktopFlows : public kestov::testing::CollectionScratch, protected testing::Desk {
 protected:
  void SetUp() override {
    CollectionScratch::SetUp();
    data_ = folder_ / "data";
    server_.Get("/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Session", "h1");
      res.set_content(R"({"user":{"id":42,"tags":["a","b"]}})", "application/json");
    });
    server_.Get(R"(/users/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(fmt::format(R"({{"id":"{}"}})", req.matches[1].str()), "application/json");
    });
    port_ = serving_.start(server_);
    ASSERT_GT(port_, 0);
    const std::string base = fmt::format("http://127.0.0.1:{}", port_);
    write("login.kv.yaml", fmt::format("name: login\nmethod: GET\nurl: {}/login\n", base));
    write("user.kv.yaml",
          fmt::format("name: user\nmethod: GET\nurl: '{}/users/{{{{uid}}}}'\n", base));
  }
  void TearDown() override {
    serving_.stop();
    CollectionScratch::TearDown();
  }
  Answer flow(std::string_view name, json args) {
    args["dir"] = root_.string();
    return call(name, std::move(args));
  }
  json run(json steps) {
    const Answer got = flow("flow_run", {{"steps", std::move(steps)}, {"globals", json::object()},
                                         {"changes", json::object()}, {"approved", json::array()}});
    EXPECT_TRUE(got.ok) << got.json;
    return json::parse(got.json);
  }

  httplib::Server server_;
  kestov::testing::Serving serving_;
  int port_ = 0;
};

const json kSteps = json::parse(R"([
  {"id": "in", "request": "login.kv.yaml", "delay_ms": 0,
   "capture": [{"variable": " uid ", "from": "user.id"}, {"variable": "tag", "from": "user.tags[1]"},
               {"variable": "h", "from": "header.x-session"}, {"variable": "gone", "from": "nope"}],
   "on_fail": "next"},
  {"id": "me", "request": "user.kv.yaml", "on_pass": "stop"}
])");

TEST_F(DesktopFlows, SavedStepsLoadBackWithOnlyWhatTheySet) {
  ASSERT_EQ(flow("flow_save", {{"name", " Sign in "}, {"steps", {{"steps", kSteps}}}}).json, "null");
  EXPECT_EQ(names(root_ / "flows"), std::vector<std::string>{"Sign in.flow.yaml"});
  const Answer loaded = flow("flow_load", {{"name", "Sign in"}});
  ASSERT_TRUE(loaded.ok) << loaded.json;
  json expected{{"steps", kSteps}};
  expected["steps"][0].erase("delay_ms");
  EXPECT_EQ(json::parse(loaded.json), expected);
  EXPECT_EQ(flow("flow_list", json::object()).json, R"(["Sign in"])");

  // A bare list of steps is read as the record, and a failed write leaves the old file.
  const std::string before = content(root_ / "flows" / "Sign in.flow.yaml");
  {
    kestov::testing::SizeLimit limit(10);
    const Answer failed = flow("flow_save", {{"name", "Sign in"}, {"steps", kSteps}});
    EXPECT_EQ(failed.json, json("io error: File too large (os error 27)").dump());
  }
  EXPECT_EQ(content(root_ / "flows" / "Sign in.flow.yaml"), before);
  EXPECT_EQ(names(root_ / "flows"), std::vector<std::string>{"Sign in.flow.yaml"});
  ASSERT_EQ(flow("flow_save", {{"name", "Sign in"}, {"steps", json::array({kSteps[1]})}}).json,
            "null");
  EXPECT_EQ(flow("flow_load", {{"name", "Sign in"}}).json,
            R"({"steps":[{"id":"me","request":"user.kv.yaml","on_pass":"stop"}]})");

  EXPECT_EQ(flow("flow_delete", {{"name", "Sign in"}}).json, "null");
  EXPECT_EQ(flow("flow_delete", {{"name", "Sign in"}}).json,
            json("io error: No such file or directory (os error 2)").dump());
}

TEST_F(DesktopFlows, NamesAndStepsAreChecked) {
  struct Case { std::string_view command; json args; std::string error; };
  const std::string naming = "name the flow with letters, digits, spaces, `-`, `_` or `.`";
  const Case cases[] = {
      {"flow_save", {{"name", ".hidden"}, {"steps", json::array()}}, naming},
      {"flow_save", {{"name", "a/b"}, {"steps", json::array()}}, naming},
      {"flow_save", {{"name", std::string(81, 'x')}, {"steps", json::array()}}, naming},
      {"flow_load", {{"name", "  "}}, naming},
      {"flow_save", {{"name", "x"}, {"steps", {{{"id", "a"}}}}},
       "invalid args `steps` for command `flow_save`: missing field `request`"},
      {"flow_save", {{"name", "x"}, {"steps", 5}},
       "invalid args `steps` for command `flow_save`: invalid type: integer `5`, expected struct "
       "Flow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(flow(c.command, c.args).json, json(c.error).dump());
  }
  EXPECT_FALSE(stdfs::exists(root_ / "flows"));
  ASSERT_EQ(flow("flow_save", {{"name", std::string(80, 'x')}, {"steps", json::array()}}).json,
            "null");
  EXPECT_EQ(flow("flow_load", {{"name", std::string(80, 'x')}}).json, R"({"steps":[]})");
}

TEST_F(DesktopFlows, RunsCapturesIntoLaterStepsAndTheAnswersChanges) {
  const json answer = run({{"steps", kSteps}});
  const json& steps = answer["report"]["steps"];
  ASSERT_EQ(steps.size(), 2u) << answer;
  EXPECT_EQ(steps[0]["passed"], false);
  EXPECT_EQ(steps[0]["problems"], json::array({"`nope` is not in the response"}));
  EXPECT_EQ(steps[0]["captured"], json::parse(R"([["uid","42"],["tag","b"],["h","h1"]])"));
  EXPECT_EQ(steps[0]["status"], 200);
  EXPECT_EQ(steps[1]["step"], "me");
  EXPECT_EQ(steps[1]["passed"], true);
  EXPECT_EQ(answer["report"]["passed"], false);
  EXPECT_EQ(answer["changes"].dump(),
            R"({"environment":{"h":"h1","tag":"b","uid":"42"},"globals":{}})");
  EXPECT_FALSE(answer.contains("error"));

  const Answer missing = flow("flow_run", {{"steps", {{{"id", "a"}, {"request", "x"},
                                                       {"on_pass", "zz"}}}},
                                           {"globals", json::object()},
                                           {"changes", json::object()},
                                           {"approved", json::array()}});
  EXPECT_EQ(missing.json, json("step a points at a step that does not exist").dump());
}

TEST_F(DesktopFlows, AFlowStoppedByTheStepLimitAnswersOnlyTheError) {
  const Answer answer = flow("flow_run", {{"steps", {{{"id", "loop"}, {"request", "login.kv.yaml"},
                                                      {"on_pass", "loop"}}}},
                                          {"globals", json::object()},
                                          {"changes", json::object()},
                                          {"approved", json::array()}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, json("stopped after 100 steps: the flow loops").dump());
}

TEST_F(DesktopFlows, ACookieFileThatCannotBeWrittenStillAnswersTheReport) {
  stdfs::create_directories(data_);
  write_file(data_ / "cookies", "a file where the folder should be");
  const json answer = run(json::array({{{"id", "in"}, {"request", "login.kv.yaml"}}}));
  EXPECT_EQ(answer["report"]["steps"].size(), 1u);
  EXPECT_EQ(answer["report"]["passed"], true);
  ASSERT_TRUE(answer["error"].is_string());
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("io error: "));
}

}  // namespace
}  // namespace kestov::desktop
