// `kestov flow` as a user meets it: a collection on disk, a local API in the test process, and
// the built program's output and exit status.

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "cli/support/program.hpp"
#include "cli/support/server.hpp"
#include "workspace/environments.hpp"
#include "workspace/secrets.hpp"

namespace kestov::testing {
namespace {

// Step lines carry times; the rest of them is fixed.
std::string without_ms(std::string text) {
  // Only digits with two spaces before them and " ms" at the line's end are replaced, so a status
  // stays: "  200  12 ms" becomes "  200  N ms".
  return std::regex_replace(text, std::regex(R"(  \d+ ms\n)"), "  N ms\n");
}

class FlowCommand : public Folder {
 protected:
  // The routes are registered before start(), and the port in server_.base() goes into each
  // request file, so request() belongs after this.
  void SetUp() override {
    Folder::SetUp();
    server_.get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id":42})", "application/json");
    });
    server_.get("/down", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    server_.get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_param_value("v"), "text/plain");
    });
    server_.start();
  }
  // `extra` follows the url line directly, so it has to be whole top-level YAML lines ending in a
  // newline. The URL is single-quoted because a path may hold `{{id}}`, and as a format argument
  // its braces are copied unchanged.
  void request(std::string_view file, std::string_view path, std::string_view extra = "") {
    write(file, fmt::format("name: {}\nmethod: GET\nurl: '{}{}'\n{}", file, server_.base(), path,
                            extra));
  }
  // Targets keep their query string, which lets a test see the value a variable was filled with.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const Received& hit : server_.received()) out.push_back(hit.target);
    return out;
  }

  Server server_;
};

TEST_F(FlowCommand, PrintsOneLinePerStepWithItsProblems) {
  request("ok.kv.yaml", "/ok");
  request("down.kv.yaml", "/down");
  request("echo.kv.yaml", "/echo?v={{id}}");
  // The first step captures 42 from /ok, and the second sends it as v. The third names a file that
  // is never written; its `on_fail: next` is what lets the flow reach the fourth.
  write("flows/smoke test.flow.yaml", R"(steps:
- id: first
  request: ok.kv.yaml
  capture: [{variable: id, from: id}]
- id: echo
  request: echo.kv.yaml
- id: broken
  request: missing.kv.yaml
  on_fail: next
- id: down
  request: down.kv.yaml
  capture: [{variable: never, from: status}]
)");
  // The spaces around the name are deliberate: the flow file is still found without them.
  const Ran ran = kestov({"flow", ".", " smoke test "});
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(without_ms(ran.out),
            "ok    ok.kv.yaml  200  N ms\n"
            "ok    echo.kv.yaml  200  N ms\n"
            "FAIL  missing.kv.yaml  -  N ms\n"
            "      io error: No such file or directory (os error 2)\n"
            "FAIL  down.kv.yaml  503  N ms\n");
  // Checked on the raw output, since without_ms would hide the number: a step whose file cannot be
  // read takes exactly 0 ms.
  EXPECT_TRUE(ran.out.find("missing.kv.yaml  -  0 ms\n") != std::string::npos) << ran.out;
  // Four steps but three hits, as the unreadable one sends nothing.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/ok", "/echo?v=42", "/down"}));
}

// Failed tests and errors are masked as `run` and `test` mask them, with every value the flow
// read from the keychain: also in a step that ran before the step that read it.
TEST_F(FlowCommand, KeyringValuesAreMaskedInProblems) {
  if (std::getenv("KESTOV_IN_TEST_SESSION") == nullptr) {
    GTEST_SKIP() << "needs the private keyring session of scripts/run-tests.sh";
  }
  constexpr std::string_view kSecret = "flow-keyring-value";
  write("environments/ci.env.yaml", "name: ci\nvariables:\n- key: t\n  secret: true\n");
  // This step holds the value as plain text in a test name and never reads `t`, so it can only be
  // masked by what the later steps read.
  request("typed.kv.yaml", "/ok", fmt::format("tests: |\n  pm.test('saw {}', () => "
                                              "pm.expect(1).to.eql(2));\n", kSecret));
  request("named.kv.yaml", "/ok",
          "tests: |\n  pm.test('path ' + pm.environment.get('t'), () => "
          "pm.expect(pm.environment.get('t')).to.eql('x'));\n");
  request("thrown.kv.yaml", "/ok", "pre_request: |\n  throw new Error(pm.environment.get('t'));\n");
  // The first two steps fail on purpose, and `on_fail: next` carries the flow on to the third.
  write("flows/f.flow.yaml", "steps:\n- id: a\n  request: typed.kv.yaml\n  on_fail: next\n"
                             "- id: b\n  request: named.kv.yaml\n  on_fail: next\n"
                             "- id: c\n  request: thrown.kv.yaml\n");
  secrets::Keychain keychain;
  const std::string account = environments::account(root_, "ci", "t");
  ASSERT_TRUE(keychain.set(account, kSecret));
  const Ran ran = kestov({"flow", ".", "f", "--env", "ci"});
  // Removed before any check of the output, so a failed expectation cannot leave the entry in the
  // keychain.
  ASSERT_TRUE(keychain.remove(account));
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_TRUE(without_ms(ran.out).starts_with(
      "FAIL  typed.kv.yaml  200  N ms\n"
      "      saw <redacted>: expected 1 to deeply equal 2\n"
      "FAIL  named.kv.yaml  200  N ms\n"
      "      path <redacted>: expected <redacted> to deeply equal x\n"
      "FAIL  thrown.kv.yaml  -  N ms\n"
      "      pre-request script failed: Error: <redacted>\n"))
      << ran.out;
  EXPECT_NE(ran.out.find("      prerequest script: Error: <redacted>\n"), std::string::npos);
  EXPECT_EQ(ran.out.find(kSecret), std::string::npos) << ran.out;
}

TEST_F(FlowCommand, WithoutStepsPrintsNothingAndPasses) {
  write("flows/empty.flow.yaml", "# nothing yet\n");
  const Ran ran = kestov({"flow", ".", "empty"});
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
}

TEST_F(FlowCommand, ALoopingFlowPrintsOnlyTheError) {
  request("ok.kv.yaml", "/ok");
  // The step passes and points at itself, so only the step limit ends the flow.
  write("flows/loop.flow.yaml", "steps:\n- {id: a, request: ok.kv.yaml, on_pass: a}\n");
  const Ran ran = kestov({"flow", ".", "loop"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "error: stopped after 100 steps: the flow loops\n");
  EXPECT_EQ(ran.out, "");
  // The limit lets the 100th request out and stops the 101st. The empty output above shows that
  // step lines are not printed as the steps run.
  EXPECT_EQ(server_.received().size(), 100u);
}

TEST_F(FlowCommand, RefusalsSendNothing) {
  request("ok.kv.yaml", "/ok");
  // `Next` with a capital is taken as a step id, not as the word `next`. Step a is valid, yet it
  // must not be sent either.
  write("flows/typo.flow.yaml",
        "steps:\n- {id: a, request: ok.kv.yaml}\n- {id: b, request: ok.kv.yaml, on_pass: Next}\n");
  write("flows/bad.flow.yaml", "steps:\n- id: a\n");
  struct Case { std::vector<std::string> args; std::string err; };
  // The last two cases reuse the faulty `typo` flow: a bad flag or environment is reported ahead
  // of the flow's own error.
  const Case cases[] = {
      {{"flow", ".", "typo"}, "error: step b points at a step that does not exist\n"},
      {{"flow", ".", "bad"},
       "error: parse error: bad: missing field `request` at line 2 column 3\n"},
      {{"flow", ".", "a/b"},
       "error: name the flow with letters, digits, spaces, `-`, `_` or `.`\n"},
      {{"flow", ".", "typo", "--bogus", "1"}, "error: unknown flag --bogus\n"},
      {{"flow", ".", "typo", "--env", "dev"},
       "error: environment `dev`: io error: No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    const Ran ran = kestov(c.args);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.status, 1);
  }
  // One check after the loop covers every case, because the server's record spans all the runs.
  EXPECT_TRUE(server_.received().empty());
}

}  // namespace
}  // namespace kestov::testing
