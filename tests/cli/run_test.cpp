// `kestov run` end to end: a collection in a temp folder, a real server, the real keyring.

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/support/program.hpp"
#include "cli/support/server.hpp"
#include "workspace/environments.hpp"
#include "workspace/secrets.hpp"

namespace kestov::testing {
namespace {

// Fixture for the tests that need a collection with a `dev` environment. GoogleTest builds a new
// object for each test, so the server's list of received requests starts empty and the tests can
// assert exact counts.
class Run : public Folder {
 protected:
  // The order matters: the base class sets up first, the routes are registered before the server
  // starts, and the environment file comes last because it holds the started server's base URL.
  void SetUp() override {
    Folder::SetUp();
    server_.get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server_.get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id":7})", "application/json");
    });
    server_.get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.status = 204;
    });
    server_.get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("oops", "text/plain");
    });
    server_.get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
    });
    server_.start();
    // `token` and `greeting` are marked as coming from the file, so a header seen by the server
    // tells whether the file or an override supplied its value.
    write("environments/dev.env.yaml", fmt::format(R"(name: dev
variables:
- key: baseUrl
  value: {}
- key: token
  value: file-token
- key: greeting
  value: hello from the file
)",
                                                   server_.base()));
  }

  // A request file under api/ whose URL is the server plus `path`, with extra YAML lines.
  std::string request(std::string_view name, std::string_view path, std::string_view extra = "") {
    // fmt turns each doubled brace into one, so four braces leave two: for "/hello" the line
    // becomes url: '{{baseUrl}}/hello', a template for the program to fill. `extra` lands at the
    // top level of the YAML, so it has to begin with a key of its own.
    write(fmt::format("api/{}.kv.yaml", name),
          fmt::format("name: {}\nmethod: GET\nurl: '{{{{baseUrl}}}}{}'\n{}", name, path, extra));
    return fmt::format("api/{}.kv.yaml", name);
  }

  // Flags passed here replace the default instead of adding to it: a test that gives its own must
  // repeat `--env dev` to keep that environment, and an empty list runs without any.
  Ran run(const std::string& file, std::vector<std::string> flags = {"--env", "dev"}) {
    std::vector<std::string> args = {"run", file};
    args.insert(args.end(), flags.begin(), flags.end());
    return kestov(args);
  }

  Server server_;
};

// 5 B is the length of "hello", and only the time is left open. Used with regex_match, the pattern
// must cover all of standard error, so one stray line fails the test.
const std::regex kOkLine("200 OK  \u00b7  [0-9]+ ms  \u00b7  5 B\n");

// Each header checked below has its value from a different layer: the root folder, the inner
// folder, the request itself, the environment file or the command line.
TEST_F(Run, FolderSettingsEnvironmentAndOverridesShapeTheSend) {
  write("_folder.yaml", "auth:\n  type: bearer\n  token: '{{token}}'\n"
                        "headers:\n- key: X-Root\n  value: root\n");
  // `x-root` differs from the root folder's `X-Root` only in case, so the test also holds header
  // names to be matched without regard to case when folders are merged.
  write("api/_folder.yaml", "headers:\n- key: X-Api\n  value: '{{greeting}}'\n"
                            "- key: x-root\n  value: shadowed\n");
  const auto file = request("hello", "/hello", "headers:\n- key: X-Own\n  value: '{{who}}'\n");
  const Ran ran = run(file, {"--env", "dev", "-e", "greeting=from the command line", "-e",
                             "who=ada", "--html", "ignored.html"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "hello\n");
  EXPECT_TRUE(std::regex_match(ran.err, kOkLine)) << ran.err;
  const auto got = server_.received();
  // A fatal check, since the lines below index got[0] and would read past the end if nothing had
  // arrived.
  ASSERT_EQ(got.size(), 1u);
  // The auth block sits in the root folder's settings and its {{token}} is filled from
  // dev.env.yaml, which shows that a request without auth of its own inherits it.
  EXPECT_EQ(got[0].header("Authorization"), "Bearer file-token");
  EXPECT_EQ(got[0].header("X-Own"), "ada");
  EXPECT_EQ(got[0].header("X-Api"), "from the command line");
  EXPECT_EQ(got[0].header("X-Root"), "shadowed");  // the inner folder's header of that name
}

// The gRPC engine is a module loaded at the first gRPC request: the built program finds it
// beside itself and gets as far as the network.
TEST_F(Run, AGrpcRequestReachesTheGrpcEngine) {
  // The URL is literal, so no environment is needed. Nothing is expected to listen on port 1 of
  // the loopback address, which makes a transport error the sign that the engine was loaded and
  // tried to connect.
  write("g.kv.yaml", "name: G\nmethod: GRPC\nurl: grpc://127.0.0.1:1\n"
                     "grpc:\n  method: shop.Shop/Get\nbody: '{}'\n");
  const Ran ran = kestov({"run", "g.kv.yaml"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "error: gRPC: transport error\n");
}

TEST_F(Run, ASecretComesFromTheKeyring) {
  // The test changes the real keyring, so it runs only where the variable marks a private session.
  // Elsewhere it is reported as skipped, not as passed.
  if (std::getenv("KESTOV_IN_TEST_SESSION") == nullptr) {
    GTEST_SKIP() << "needs the private keyring session of scripts/run-tests.sh";
  }
  // `token` is declared secret and has no value in the file, which leaves the keyring and `-e` as
  // its sources.
  write("environments/vault.env.yaml",
        fmt::format("name: vault\nvariables:\n- key: baseUrl\n  value: {}\n"
                    "- key: token\n  secret: true\n",
                    server_.base()));
  const auto file = request("hello", "/hello", "auth:\n  type: bearer\n  token: '{{token}}'\n");
  secrets::Keychain keychain;
  const std::string account = environments::account(root_, "vault", "token");
  // Clears the entry first, so that a value left behind by an interrupted run cannot hide the
  // missing-secret error.
  ASSERT_TRUE(keychain.remove(account));

  const Ran missing = run(file, {"--env", "vault"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "error: secret `token` has no value on this machine: set it in the `vault` "
            "environment\n");
  // The unset secret must be noticed while the request is being prepared, before anything reaches
  // the network.
  EXPECT_TRUE(server_.received().empty());

  ASSERT_TRUE(keychain.set(account, "from-the-keyring"));
  const Ran found = run(file, {"--env", "vault"});
  EXPECT_EQ(found.status, 0) << found.err;
  // The keyring still holds a value here, so this run shows that `-e` wins over it.
  const Ran overridden = run(file, {"--env", "vault", "-e", "token=typed"});
  EXPECT_EQ(overridden.status, 0) << overridden.err;
  // Removed before the headers are compared, so a mismatch below does not leave the entry in the
  // keyring.
  ASSERT_TRUE(keychain.remove(account));

  const auto got = server_.received();
  // Three runs but two requests: the first one stopped at the missing secret.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer from-the-keyring");
  EXPECT_EQ(got[1].header("Authorization"), "Bearer typed");
}

TEST_F(Run, APreRequestScriptChangesWhatIsSent) {
  // The script adds templates, not finished values, so they must be filled after it has run. It
  // also sets `who` to "script", yet the URL gets "ada" from `-e`, while the test script reads
  // "script" through pm.variables.
  const auto file = request("hello", "/hello", R"(pre_request: |
  pm.request.headers.add({key: "X-Pre", value: "{{greeting}}"});
  pm.request.url = pm.request.url + "?from={{who}}";
  pm.variables.set("who", "script");
  console.log("before", 1);
tests: |
  console.log("after");
  pm.test("saw the variable", () => pm.expect(pm.variables.get("who")).to.eql("script"));
)");
  const Ran ran = run(file, {"--env", "dev", "-e", "who=ada"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const auto got = server_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("X-Pre"), "hello from the file");
  EXPECT_EQ(got[0].target, "/hello?from=ada");  // the script's URL, filled from -e
  // Log lines from both scripts come before the response line, so the response line is printed
  // only after the test script has run. The arguments of console.log are joined by a space.
  EXPECT_TRUE(ran.err.starts_with("log: before 1\nlog: after\n200 OK")) << ran.err;
  // A test line is the verdict, the name and a message. A passed test has an empty message, which
  // leaves the two spaces before the line end.
  EXPECT_TRUE(ran.err.ends_with(" B\nok    saw the variable  \n")) << ran.err;
}

TEST_F(Run, TestLinesAndExitStatuses) {
  struct Case {
    std::string name, path, extra;
    int status;
    std::string err_tail;  // what standard error ends with
  };
  // Tests, when there are any, decide the exit status alone: a 500 with a passing test gives 0.
  // Without tests a status of 400 or more gives 1, and the tail " B" shows that no test line
  // follows the response line.
  const std::vector<Case> cases = {
      {"pass", "/json",
       R"(tests: pm.test("has id", () => pm.expect(pm.response.json().id).to.eql(7)))", 0,
       "ok    has id  \n"},
      {"fail", "/json",
       R"(tests: pm.test("a", () => {}); pm.test("b", () => { throw new Error("nope"); }))", 1,
       "ok    a  \nFAIL  b  nope\n"},
      {"tests decide", "/broken", R"(tests: pm.test("any", () => {}))", 0, "ok    any  \n"},
      {"no tests 404", "/missing", "", 1, " B\n"},
      {"no tests 500", "/broken", "", 1, " B\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes the same api/r.kv.yaml again, so the runs have to stay one after another.
    const Ran ran = run(request("r", c.path, c.extra));
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_TRUE(ran.err.ends_with(c.err_tail)) << ran.err;
  }
  // A throw outside pm.test keeps the results recorded before it and adds a FAIL line for the
  // script itself.
  const Ran thrown =
      run(request("r", "/hello", R"(tests: pm.test("first", () => {}); throw new Error("late"))"));
  EXPECT_NE(thrown.err.find("ok    first  \nFAIL  test script  Error: late"), std::string::npos)
      << thrown.err;
  EXPECT_EQ(thrown.out, "hello\n");  // the response stays
}

TEST_F(Run, AFailedPreRequestTestStillSendsAndScriptChangesStayInTheRun) {
  const auto file = request("r", "/hello", R"(pre_request: |
  pm.test("pre check", () => pm.expect(1).to.eql(2));
  pm.environment.set("greeting", "set by the script");
tests: |
  const greeting = pm.environment.get("greeting");
  pm.test("sees the change", () => pm.expect(greeting).to.eql("set by the script"));
)");
  // Read before the run and compared at the end: pm.environment.set has to reach the later test
  // script without being written back to the file.
  const std::string before = slurp(root_ / "environments/dev.env.yaml");
  const Ran ran = run(file);
  EXPECT_EQ(ran.status, 1);  // the failed pre-request test still counts
  EXPECT_EQ(ran.out, "hello\n");
  // Results of the pre-request script are listed ahead of those of the test script, in the order
  // the scripts ran.
  EXPECT_TRUE(ran.err.ends_with("FAIL  pre check  expected 1 to deeply equal 2\n"
                                "ok    sees the change  \n"))
      << ran.err;
  EXPECT_EQ(server_.received().size(), 1u);
  EXPECT_EQ(slurp(root_ / "environments/dev.env.yaml"), before);
}

TEST_F(Run, APreRequestScriptThatThrowsStopsTheSend) {
  const auto file = request("r", "/hello", "pre_request: |\n  throw new Error(\"boom\");\n");
  const Ran ran = run(file);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  // Unlike a failed pm.test, an error thrown from the script body ends the run: it gets a FAIL
  // line, then an error line, and no request goes out.
  EXPECT_TRUE(ran.err.starts_with("FAIL  prerequest script  Error: boom")) << ran.err;
  // The leading newline in the pattern makes sure the error starts a line of its own after the
  // FAIL line.
  EXPECT_NE(ran.err.find("\nerror: pre-request script failed: Error: boom"), std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.err.find("200 OK"), std::string::npos);
  EXPECT_TRUE(server_.received().empty());
}

// Work a script queues on its promises runs before its results are taken: a test recorded in
// a `.then` decides the run, a header added in one is sent.
TEST_F(Run, WhatAScriptDoesInAPromiseCallbackCounts) {
  // The callback runs only after the script body has finished. If results were taken at that
  // point, there would be no test at all and the 200 would give exit status 0.
  const auto tested = request("later", "/hello", R"(tests: |
  Promise.resolve().then(() => pm.test("later", () => pm.expect(1).to.eql(2)))
)");
  const Ran failed = run(tested);
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_TRUE(failed.err.ends_with("FAIL  later  expected 1 to deeply equal 2\n")) << failed.err;

  const auto changed = request("pre", "/hello", R"(pre_request: |
  Promise.resolve().then(() => pm.request.headers.add({key: "X-A", value: "1"}))
)");
  const Ran sent = run(changed);
  EXPECT_EQ(sent.status, 0) << sent.err;
  // The server's list covers both runs of this test, so the request changed by the script is the
  // second, at index 1.
  ASSERT_EQ(server_.received().size(), 2u);
  EXPECT_EQ(server_.received()[1].header("X-A"), "1");
}

// `--env NAME` reads the file named after NAME, whatever name another file holds; a name no
// file is named after or holds is the error of reading its file.
TEST_F(Run, TheEnvironmentIsTheFileNamedAfterIt) {
  // A decoy: this file calls itself Prod but is named x. If the inner name were looked at first,
  // `--env Prod` would send "x-file".
  write("environments/x.env.yaml",
        fmt::format("name: Prod\nvariables:\n- key: baseUrl\n  value: {}\n- key: from\n"
                    "  value: x-file\n", server_.base()));
  write("environments/Prod.env.yaml",
        fmt::format("name: Other\nvariables:\n- key: baseUrl\n  value: {}\n- key: from\n"
                    "  value: prod-file\n", server_.base()));
  const auto file = request("r", "/hello", "headers:\n- key: X-From\n  value: '{{from}}'\n");
  const Ran prod = run(file, {"--env", "Prod"});
  EXPECT_EQ(prod.status, 0) << prod.err;
  const Ran other = run(file, {"--env", "Other"});  // no Other.env.yaml: the file holding it
  EXPECT_EQ(other.status, 0) << other.err;
  const auto got = server_.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("X-From"), "prod-file");
  EXPECT_EQ(got[1].header("X-From"), "prod-file");
  const Ran nope = run(file, {"--env", "nope"});
  EXPECT_EQ(nope.status, 1);
  EXPECT_EQ(nope.err,
            "error: environment `nope`: io error: No such file or directory (os error 2)\n");
}

TEST_F(Run, AnEmptyBodyStillPrintsAnEmptyLine) {
  const Ran ran = run(request("r", "/empty"));
  EXPECT_EQ(ran.status, 0) << ran.err;
  // The line break after the body is printed even when the body has no bytes, so a 204 gives
  // exactly one newline.
  EXPECT_EQ(ran.out, "\n");
}

TEST_F(Run, NoResponseIsAFailureWithTheErrorLine) {
  write("environments/gone.env.yaml",
        "name: gone\nvariables:\n- key: baseUrl\n  value: http://127.0.0.1:1\n");
  // The test would pass if it ran, so its name on standard error would betray a test script run
  // without a response.
  const Ran ran = run(request("r", "/", R"(tests: pm.test("never", () => {}))"), {"--env", "gone"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with("error: request failed: ")) << ran.err;
  EXPECT_EQ(ran.err.find("never"), std::string::npos);  // no test script ran
}

TEST_F(Run, ErrorsBeforeTheSendAreOneLineAndSendNothing) {
  const auto file = request("r", "/hello");
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  // `--bogus` alone lacks a value, while `--bogus 1` is unknown: the value is looked for before
  // the name is judged. For `--every`, 9s is under the ten-second minimum, 5 has no unit and m has
  // no number.
  const std::vector<Case> cases = {
      {{"--bail"}, "error: --data, --junit and --bail belong to `test`\n"},
      {{"--data", "rows.csv"}, "error: --data, --junit and --bail belong to `test`\n"},
      {{"--junit", "out.xml"}, "error: --data, --junit and --bail belong to `test`\n"},
      {{"--env"}, "error: missing value for --env\n"},
      {{"--bogus"}, "error: missing value for --bogus\n"},
      {{"--bogus", "1"}, "error: unknown flag --bogus\n"},
      {{"-e", "novalue"}, "error: env must be name=value\n"},
      {{"--client-cert", "api=c.pem"}, "error: use host=cert.pem,key.pem\n"},
      {{"--users", "-5"}, "error: --users needs a number\n"},
      {{"--seconds", "5x"}, "error: --seconds needs a number\n"},
      {{"--every", "9s"}, "error: run at most every 10 seconds\n"},
      {{"--every", "5"}, "error: use a time like 30s, 5m or 2h\n"},
      {{"--every", "m"}, "error: use a time like 30s, 5m or 2h\n"},
      {{"--env", "nope"}, "error: environment `nope`: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Ran ran = run(file, c.flags);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(ran.err.starts_with(c.err)) << ran.err;
    // The table may give only the start of a message, so counting the newlines is what proves that
    // the error is a single line.
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
  }
  EXPECT_TRUE(server_.received().empty());
  // Flags run reads or ignores; a huge --every saturates instead of failing.
  const Ran fine = run(file, {"--env", "dev", "--users", "+5", "--every", "+2h", "--every",
                              "9999999999999999999h", "--allow-files", "--allow-commands",
                              "--webhook", "http://127.0.0.1:1/"});
  EXPECT_EQ(fine.status, 0) << fine.err;
}

TEST_F(Run, OnlyAnEnvironmentGivesTheSendItsCollectionFolder) {
  // A second server, because the fixture's one is already running and has no POST route. The
  // request carries its full URL, so `--env` is the one thing that differs between the two runs.
  Server uploads;
  uploads.post("/upload", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("stored", "text/plain");
  });
  uploads.start();
  write("api/sub/d.json", R"({"from":"file"})");
  write("api/upload.kv.yaml",
        fmt::format("name: upload\nmethod: POST\nurl: {}/upload\nbody_file: api/sub/d.json\n",
                    uploads.base()));
  // Without an environment the relative body_file has no folder to start from, and the run fails
  // before sending, although the file exists under the collection.
  const Ran plain = run("api/upload.kv.yaml", {});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "error: api/sub/d.json: open a folder, or give the full path of the file\n");
  EXPECT_TRUE(uploads.received().empty());

  const Ran with_env = run("api/upload.kv.yaml");
  EXPECT_EQ(with_env.status, 0) << with_env.err;
  ASSERT_EQ(uploads.received().size(), 1u);
  EXPECT_EQ(uploads.received()[0].body, R"({"from":"file"})");
}

TEST_F(Run, RequestFilesAndEnvironmentsThatCannotBeRead) {
  write("loose/r.kv.yaml", fmt::format("method: GET\nurl: {}/hello\n", server_.base()));
  // The bracket is never closed, which makes this invalid YAML. The table checks only the start of
  // the message, leaving the parser's own wording open.
  write("broken.kv.yaml", "name: [unclosed\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"run", "absent.kv.yaml"}, "error: io error: No such file or directory (os error 2)\n"},
      {{"run", "broken.kv.yaml"}, "error: parse error: broken.kv.yaml: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Ran ran = kestov(c.args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(ran.err.starts_with(c.err)) << ran.err;
  }
  // Outside any collection: sent as saved, and --env has nowhere to look.
  const std::filesystem::path outside = root_.string() + "-outside";
  // The folder is a sibling of the collection, not a child, so a search upwards from it does not
  // meet the collection's `environments`. Clearing it first drops what an interrupted run may have
  // left.
  std::filesystem::remove_all(outside);
  std::filesystem::create_directories(outside);
  const std::string loose = (outside / "r.kv.yaml").string();
  std::filesystem::copy_file(root_ / "loose/r.kv.yaml", loose);
  const Ran plain = kestov({"run", loose});
  const Ran with_env = kestov({"run", loose, "--env", "dev"});
  // Both results are already captured, so the folder can go before the checks, and a failed check
  // leaves nothing behind.
  std::filesystem::remove_all(outside);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "hello\n");
  EXPECT_EQ(with_env.err, "error: no `environments` folder at or above this path\n");
  // Only the run without `--env` was sent; the other stopped at the missing folder.
  EXPECT_EQ(server_.received().size(), 1u);
}

// What a server or a file sends must not steer the terminal: error lines always escape
// controls, an event stream's body is escaped when standard output is a terminal.
class RunOutput : public Folder {
 protected:
  void SetUp() override {
    Folder::SetUp();
    // The event data holds a terminal sequence that sets the window title, from the escape byte to
    // the bell byte, followed by a tab, which is expected to survive escaping.
    server_.get("/events", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("data: \x1b]0;owned\x07\ttick\n\n", "text/event-stream");
    });
    server_.start();
    write("events.kv.yaml",
          fmt::format("name: e\nmethod: GET\nurl: '{}/events'\nheaders:\n- key: Accept\n"
                      "  value: text/event-stream\n  enabled: true\n", server_.base()));
  }
  Server server_;
};

TEST_F(RunOutput, ControlsAreEscapedInErrorLinesAndInEventStreamsOnATerminal) {
  const Ran piped = kestov({"run", "events.kv.yaml"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  // Through a pipe the bytes must arrive unchanged, so that another program can read the stream as
  // it was sent.
  EXPECT_NE(piped.out.find("\x1b]0;owned\x07\ttick"), std::string::npos) << piped.out;
  const Ran terminal = kestov_on_terminal({"run", "events.kv.yaml"});
  EXPECT_EQ(terminal.status, 0) << terminal.err;
  EXPECT_EQ(terminal.out.find('\x1b'), std::string::npos) << terminal.out;
  // The doubled backslashes match visible text: the control byte 0x1b is shown as the four
  // characters \x1b, while the tab stays a real tab.
  EXPECT_NE(terminal.out.find("\\x1b]0;owned\\x07\ttick"), std::string::npos) << terminal.out;

  // The literal is split after \x07 because a hex escape takes in every hex digit that follows,
  // and the b of the file name would be read as part of it.
  const std::string hostile = "a\x1b[2J\x1b]0;x\x07" "b.kv.yaml";
  write(hostile, "name: [unclosed\n");
  // This output is not a terminal, and the file name in the error line must be escaped all the
  // same, unlike the event stream above.
  const Ran broken = kestov({"run", hostile});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("error: parse error: a\\x1b[2J\\x1b]0;x\\x07b.kv.yaml: "))
      << broken.err;
  EXPECT_EQ(broken.err.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kestov::testing
