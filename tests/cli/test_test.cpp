// `kestov test` and `kestov monitor` as a user meets them: a collection folder on disk, a
// local API in the test process, and the built program's output, exit status and reports.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "cli/support/program.hpp"
#include "cli/support/server.hpp"
#include "support/reports.hpp"
#include "workspace/environments.hpp"
#include "workspace/secrets.hpp"

namespace kestov::testing {
namespace {
namespace fs = std::filesystem;

// The API under test: /ok answers 200, /missing 404, /echo repeats its `user` parameter.
// Every hit is kept as its path and the decoded parameter, in arrival order.
class Api {
 public:
  // Handlers run on the server's own threads, not on the test's. Each one records its hit before
  // it fills in the response, so once the program has its answer the hit is in the list and a test
  // can compare hits() as soon as the program has ended.
  Api() {
    server_.get("/ok", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      response.set_content(R"({"ok":true})", "application/json");
    });
    server_.get("/missing", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      response.status = 404;
    });
    server_.get("/echo", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      response.set_content(request.get_param_value("user"), "text/plain");
    });
    // Started only after the three routes are in place, so no request can meet a server that lacks
    // one.
    server_.start();
  }
  std::string base() const { return server_.base(); }
  // Returns a copy made under the lock, so the caller can compare or walk it while a handler
  // appends to the original.
  std::vector<std::string> hits() {
    std::lock_guard lock(mutex_);
    return hits_;
  }

 private:
  // Only `user` is kept from the query; any other parameter is dropped. The value is already
  // decoded, so tests compare it with the text of the environment or data row, not with its
  // percent-encoded form. A parameter that is present but empty still leaves "?user=" in the hit.
  void record(const httplib::Request& request) {
    std::lock_guard lock(mutex_);
    std::string hit = request.path;
    if (request.has_param("user")) hit += "?user=" + request.get_param_value("user");
    hits_.push_back(hit);
  }

  std::mutex mutex_;
  std::vector<std::string> hits_;
  Server server_;  // last: stopped before the record it writes to goes
};

// Header lines carry the time a send took; the rest of the report is fixed.
std::string without_times(std::string text) {
  // "(404, 12 ms)" becomes "(404, N ms)". An item that got no response shows "-" in place of the
  // status, which \d+ does not match, so its "(-, 0 ms)" stays as it is and the tests below check
  // that literal zero.
  return std::regex_replace(text, std::regex(R"(\((\d+), \d+ ms\))"), "($1, N ms)");
}

// GoogleTest builds a new fixture for each test, so every test starts with a server of its own and
// an empty hit list.
class TestCommand : public Folder {
 protected:
  // The server's address is known only at run time, so it is handed over as the variable `base`,
  // which request files use as {{base}}. Callers pass just what follows the word `test`; tests of
  // other commands, or of exact argument lists, call kestov() directly.
  Ran test(std::vector<std::string> args) {
    args.insert(args.begin(), "test");
    args.push_back("-e");
    args.push_back("base=" + api_.base());
    return kestov(args);
  }
  // The program prints folders with symbolic links resolved. Where the temporary folder is reached
  // through a link, root_ itself would not match such a message.
  std::string canonical() const { return fs::canonical(root_).string(); }
  Api api_;
};

TEST_F(TestCommand, OrdersBySeqThenPathKeepsLoadErrorsAndLeavesOutSockets) {
  write("b.kv.yaml", get("/ok"));
  write("a.kv.yaml", get("/ok"));
  // The only file with a `seq` is also the last by name, so finding it first in the output shows
  // that `seq` outranks the path and that files without one come after those that have it.
  write("z.kv.yaml", get("/missing", "seq: 5\n"));
  write("broken.kv.yaml", "name: [unclosed\n");
  // The socket request is neither sent nor counted: five files are written, yet the summary adds
  // up to four.
  write("sock.kv.yaml", "name: socket\nmethod: WS\nurl: ws://127.0.0.1:1/\n");
  const Ran ran = test({"."});
  EXPECT_EQ(ran.status, 1);
  const std::string out = without_times(ran.out);
  // broken.kv.yaml follows b.kv.yaml by plain path order, since '.' sorts before 'r': a file that
  // cannot be loaded keeps its place in the list. It has no method to show, hence the two spaces
  // after [1]. The text stops at "parse error: " so that the YAML parser's own wording is not
  // pinned here.
  const std::string head =
      "FAIL  [1] GET z.kv.yaml  (404, N ms)\n"
      "PASS  [1] GET a.kv.yaml  (200, N ms)\n"
      "PASS  [1] GET b.kv.yaml  (200, N ms)\n"
      "FAIL  [1]  broken.kv.yaml  (-, 0 ms)\n"
      "        parse error: ";
  EXPECT_TRUE(out.starts_with(head)) << out;
  EXPECT_TRUE(out.ends_with("\n\n2 passed, 2 failed\n")) << out;
  // Hits are in arrival order, so this also shows that requests go out in the order they are
  // printed, and that the broken file sent nothing.
  EXPECT_EQ(api_.hits(), (std::vector<std::string>{"/missing", "/ok", "/ok"}));
}

TEST_F(TestCommand, ASubFolderRunsAloneWithItsCollectionsEnvironment) {
  // The environment lives beside api/, not inside it, so `--env dev` works only if the program
  // looks for `environments` in the folders above the one it was given.
  write("environments/dev.env.yaml",
        fmt::format("name: dev\nvariables:\n  - key: user\n    value: from-env\n"));
  write("api/one.kv.yaml", get("/echo?user={{user}}"));
  write("api/deep/two.kv.yaml", get("/ok"));
  // The name begins with "api" but is another folder. If files were chosen by comparing the start
  // of the path as text, this one would be run too and add a 404 to the output.
  write("api-v2/other.kv.yaml", get("/missing"));
  write("top.kv.yaml", get("/missing"));
  const Ran ran = test({"api/", "--env", "dev"});
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
  // Paths are shown from the collection's root, not from the folder on the command line, so they
  // keep their "api/" part. The deeper file comes first because "api/deep" sorts before "api/one".
  EXPECT_EQ(without_times(ran.out),
            "PASS  [1] GET api/deep/two.kv.yaml  (200, N ms)\n"
            "PASS  [1] GET api/one.kv.yaml  (200, N ms)\n"
            "\n2 passed, 0 failed\n");
  EXPECT_EQ(api_.hits(), (std::vector<std::string>{"/ok", "/echo?user=from-env"}));
}

TEST_F(TestCommand, RunsEveryRequestOncePerDataRow) {
  write("r/a.kv.yaml", get("/echo?user={{user}}", "seq: 1\n"));
  write("r/b.kv.yaml", get("/ok", "seq: 2\n"));
  struct Case { std::string_view file, text; std::vector<std::string> users; };
  // The CSV text packs in a byte order mark, a header with a trailing space, CRLF line ends, a
  // blank line and a last record with no line end. Its first value, "a,""b""", reads as a,"b"
  // because doubled quotes stand for one. The JSON case has an upper-case extension and a number,
  // 5, which is sent as the text "5".
  const Case cases[] = {
      {"rows.csv", "\xEF\xBB\xBFuser ,id\r\n\"a,\"\"b\"\"\",1\r\nplain,2\r\n\r\n\"x y\",3",
       {"a,\"b\"", "plain", "x y"}},
      {"rows.JSON", R"([{"user":"j1"},{"user":5}])", {"j1", "5"}},
  };
  // The server keeps its hits for the whole test, so this marks where the previous case ended and
  // only the hits after it are compared.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write(c.file, c.text);
    const Ran ran = test({"r", "--data", std::string(c.file)});
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::string expected;
    std::vector<std::string> hits;
    // Rows are the outer loop and requests the inner one: both files run for row 1 before either
    // runs for row 2. The number in brackets is the row, counted from 1.
    for (std::size_t i = 0; i < c.users.size(); ++i) {
      // No `environments` above r: r is its own collection root.
      expected += fmt::format("PASS  [{0}] GET a.kv.yaml  (200, N ms)\n"
                              "PASS  [{0}] GET b.kv.yaml  (200, N ms)\n",
                              i + 1);
      hits.push_back("/echo?user=" + c.users[i]);
      hits.push_back("/ok");
    }
    // Two requests for each row: three CSV rows give "6 passed", two JSON rows "4 passed".
    expected += fmt::format("\n{} passed, 0 failed\n", 2 * c.users.size());
    EXPECT_EQ(without_times(ran.out), expected);
    const auto all = api_.hits();
    EXPECT_EQ(std::vector<std::string>(all.begin() + seen, all.end()), hits);
    seen = all.size();
  }
}

TEST_F(TestCommand, KeyringValuesAreMaskedInReportsAndFailureTexts) {
  // Checked before anything is stored, so a run outside that session leaves the user's own keyring
  // untouched.
  if (std::getenv("KESTOV_IN_TEST_SESSION") == nullptr) {
    GTEST_SKIP() << "needs the private keyring session of scripts/run-tests.sh";
  }
  constexpr std::string_view kSecret = "s3cr3t-from-the-keyring";
  write("environments/ci.env.yaml", "name: ci\nvariables:\n- key: token\n  secret: true\n");
  // The server echoes the token, so the value reaches the report by several routes: a logged line,
  // the name of a test, the text of a failed assertion and the message of a thrown error. The
  // throw comes last because nothing after it would run.
  write("a.kv.yaml", get("/echo?user={{token}}", "tests: |\n"
                                  "  console.log('log', pm.environment.get('token'));\n"
                                  "  pm.test('got ' + pm.response.text(), () => {\n"
                                  "    pm.expect(pm.response.text()).to.equal('other');\n"
                                  "  });\n"
                                  "  throw new Error('thrown ' + pm.environment.get('token'));\n"));
  // Here the error message is the bare value and comes from the pre-request script, which fails
  // along a different path from a test script.
  write("b.kv.yaml", get("/ok", "pre_request: |\n"
                                "  throw new Error(pm.environment.get('token'));\n"));
  secrets::Keychain keychain;
  // The program works out the keychain entry from the folder, the environment's name and the key,
  // so the test must store the value under the very same account name.
  const std::string account = environments::account(root_, "ci", "token");
  ASSERT_TRUE(keychain.set(account, kSecret));
  const Ran ran = test({".", "--env", "ci", "--junit", "r.xml", "--html", "r.html"});
  // Removed straight after the run and before any check of its output, so a failed check does not
  // leave the entry in the keyring.
  ASSERT_TRUE(keychain.remove(account));
  EXPECT_EQ(ran.status, 1);
  // The console keeps what the script logged; every verdict and error text is masked.
  EXPECT_NE(ran.out.find(fmt::format("log: log {}\n", kSecret)), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("FAIL  got <redacted>: expected <redacted> to equal other"),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("FAIL  test script: Error: thrown <redacted>"), std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("pre-request script failed: Error: <redacted>"), std::string::npos)
      << ran.out;
  // Logged lines may show the value, so they are cut out first; what is left of the console output
  // must not contain it anywhere.
  const std::string without_logs =
      std::regex_replace(ran.out, std::regex("        log: [^\n]*\n"), "");
  EXPECT_EQ(without_logs.find(kSecret), std::string::npos) << ran.out;
  for (const char* report : {"r.xml", "r.html"}) {
    SCOPED_TRACE(report);
    // The files are stricter than the console: the value may not appear in them even as part of a
    // logged line. Both formats escape the angle brackets of the mask, hence &lt;redacted&gt;.
    const std::string text = slurp(root_ / report);
    EXPECT_NE(text.find("&lt;redacted&gt;"), std::string::npos) << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
}

// Each item is printed as it ends, so every keychain value of the environment is known to the
// mask before the first: here the first request has the value typed in and only the second
// reads it from the keychain. A secret with no value on this machine, used by no request,
// stops nothing.
TEST_F(TestCommand, KeyringValuesAreMaskedFromTheFirstItemOn) {
  if (std::getenv("KESTOV_IN_TEST_SESSION") == nullptr) {
    GTEST_SKIP() << "needs the private keyring session of scripts/run-tests.sh";
  }
  constexpr std::string_view kSecret = "typed-in-keyring-value";
  // `token` gets a keychain value below, while `unset` never does.
  write("environments/ci.env.yaml", "name: ci\nvariables:\n- key: token\n  secret: true\n"
                                    "- key: unset\n  secret: true\n");
  // The text passes through fmt::format, so {{{{base}}}} is written to the file as {{base}} for
  // the program to fill in, and the single {} takes the value itself. The request therefore never
  // mentions `token`, and its output can be masked only if the value was read beforehand.
  write("a.kv.yaml", fmt::format("name: a\nmethod: GET\nurl: '{{{{base}}}}/echo?user={}'\nseq: 1\n"
                                 "tests: |\n  pm.test('echo', () => "
                                 "pm.expect(pm.response.text()).to.equal('other'));\n",
                                 kSecret));
  write("b.kv.yaml", get("/echo?user={{token}}", "seq: 2\n"));
  secrets::Keychain keychain;
  const std::string account = environments::account(root_, "ci", "token");
  ASSERT_TRUE(keychain.set(account, kSecret));
  const Ran ran = test({".", "--env", "ci", "--junit", "r.xml"});
  ASSERT_TRUE(keychain.remove(account));
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_NE(ran.out.find("FAIL  echo: expected <redacted> to equal other\n"), std::string::npos)
      << ran.out;
  EXPECT_EQ(ran.out.find(kSecret), std::string::npos) << ran.out;
  EXPECT_EQ(slurp(root_ / "r.xml").find(kSecret), std::string::npos);
  // Masking changes what is printed, not what is sent: the server gets the real value both times,
  // once from the typed text and once from the keychain.
  const std::string sent = fmt::format("/echo?user={}", kSecret);
  EXPECT_EQ(api_.hits(), (std::vector<std::string>{sent, sent}));
}

TEST_F(TestCommand, AnUnknownKeyWarnsOnceAndTheRequestStillRuns) {
  // `scripts` is not a key the program knows, so the test inside it is never run and cannot show
  // up in the results.
  write("a.kv.yaml", get("/ok", "scripts: |\n  pm.test('never', () => {});\nfoo: 1\n"));
  write("rows.csv", "n\n1\n2\n");
  const Ran ran = test({".", "--data", "rows.csv"});
  EXPECT_EQ(ran.status, 0);
  const std::string file = (fs::canonical(root_) / "a.kv.yaml").string();
  // Two data rows send the request twice, yet each key is reported once, in the order of the file.
  // Warnings go to the error stream and leave the exit status at 0.
  EXPECT_EQ(ran.err, fmt::format("warning: {0}: unknown key `scripts` (ignored)\n"
                                 "warning: {0}: unknown key `foo` (ignored)\n",
                                 file));
  EXPECT_EQ(api_.hits(), (std::vector<std::string>{"/ok", "/ok"}));
}

TEST_F(TestCommand, FileNamesAreShownEscapedAndNonUtf8NamesSaySo) {
  // An escape character or a line break printed raw could recolour the terminal or split a report
  // line. The report shows them as the visible text \x1b and \x0a instead.
  write("esc\x1b[31mred\nline.kv.yaml", get("/ok"));
  // The byte 0xFF never occurs in UTF-8. The file is listed as a failed item with U+FFFD in its
  // name and is not sent.
  write("bad\xff.kv.yaml", get("/ok"));
  const Ran ran = test({"."});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(without_times(ran.out),
            "FAIL  [1]  bad\uFFFD.kv.yaml  (-, 0 ms)\n"
            "        bad\uFFFD.kv.yaml: the file name is not valid UTF-8; rename the file\n"
            "PASS  [1] GET esc\\x1b[31mred\\x0aline.kv.yaml  (200, N ms)\n"
            "\n1 passed, 1 failed\n");
}

TEST_F(TestCommand, ABadDataFileStopsTheRunBeforeAnySend) {
  write("a.kv.yaml", get("/ok"));
  struct Case { std::string_view file, text, err; };
  const Case cases[] = {
      {"rows.csv", "user,id\nx,1\ny\n",
       "error: parse error: data file: CSV error: record 2 (line: 3, byte: 12): found record "
       "with 1 fields, but the previous record has 2 fields\n"},
      {"rows.csv", "user,id\n", "error: parse error: data file: no rows\n"},
      {"rows.json", R"({"user":"x"})",
       "error: parse error: data file: expected an array of objects: found an object at the top "
       "level\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.file, c.text);
    const Ran ran = test({".", "--data", std::string(c.file)});
    EXPECT_EQ(ran.status, 1);
    // Not even a summary line is printed, because the data is read before the first item starts.
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
  }
  EXPECT_TRUE(api_.hits().empty());
}

TEST_F(TestCommand, BailStopsAtTheFirstFailure) {
  write("a.kv.yaml", get("/ok", "seq: 1\n"));
  write("b.kv.yaml", get("/missing", "seq: 2\n"));
  write("c.kv.yaml", get("/ok", "seq: 3\n"));
  write("rows.csv", "n\n1\n2\n");
  // The second data row is there to show that the stop ends the whole run, not just the current
  // row. c.kv.yaml and all of row 2 are missing from the output, and the summary counts only the
  // two items that ran.
  const Ran ran = test({".", "--bail", "--data", "rows.csv"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(without_times(ran.out),
            "PASS  [1] GET a.kv.yaml  (200, N ms)\n"
            "FAIL  [1] GET b.kv.yaml  (404, N ms)\n"
            "\n1 passed, 1 failed\n");
  EXPECT_EQ(api_.hits(), (std::vector<std::string>{"/ok", "/missing"}));
}

// A script that walks a value too deep for the stack or fills the script heap fails its own
// item with the engine's words; the process lives on and the rest of the run goes out.
TEST_F(TestCommand, ScriptsPastTheStackOrHeapFailOnlyTheirOwnItem) {
  // The loop builds 100000 nested objects without recursion, so building them is no trouble. The
  // stack runs out only when pm.environment.set turns the value into text and has to descend
  // through every level.
  write("a.kv.yaml", get("/ok", "seq: 1\npre_request: |\n  let o = {}, c = o;\n"
                                "  for (let i = 0; i < 100000; i++) { c.a = {}; c = c.a; }\n"
                                "  pm.environment.set('x', o);\n"));
  // Each `then` allocates another promise and a callback, a million in all, until the script heap
  // is full. This is a test script, so the request has already been answered by then.
  write("b.kv.yaml", get("/ok", "seq: 2\ntests: |\n  let p = Promise.resolve();\n"
                                "  for (let i = 0; i < 1000000; i++) p = p.then(() => 1);\n"));
  write("c.kv.yaml", get("/ok", "seq: 3\n"));
  const Ran ran = test({"."});
  EXPECT_EQ(ran.status, 1);
  const std::string out = without_times(ran.out);
  // A failed pre-request script stops its item before the send, hence "-" for the status and no
  // hit from a.kv.yaml in the list below.
  EXPECT_TRUE(out.starts_with("FAIL  [1] GET a.kv.yaml  (-, 0 ms)\n"
                              "        pre-request script failed: Error: stack overflow\n"
                              "    at stringify")) << out;
  EXPECT_NE(out.find("FAIL  [1] GET b.kv.yaml  (200, N ms)\n"
                     "        FAIL  test script: Error: out of memory"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("PASS  [1] GET c.kv.yaml  (200, N ms)\n\n1 passed, 2 failed\n")) << out;
  EXPECT_EQ(api_.hits(), (std::vector<std::string>{"/ok", "/ok"}));
}

// Each item's lines are out as soon as the item is done: the second request is answered only
// once the first item's lines have reached the output. The finished output is the same.
TEST_F(TestCommand, EachItemIsPrintedAsSoonAsItIsDone) {
  // These three outlive `held`, which is declared after them and so destroyed first; its handler
  // refers to them from another thread.
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  Server held;
  held.get("/held", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    // Bounded: without progress printing the line never comes, and the run must still end.
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    response.set_content("late", "text/plain");
  });
  held.start();
  write("a.kv.yaml", get("/ok", "seq: 1\ntests: |\n  console.log('first');\n"
                                "  pm.test('ok', () => pm.response.to.have.status(200));\n"));
  write("b.kv.yaml", "name: held\nmethod: GET\nurl: '" + held.base() + "/held'\nseq: 2\n");
  // Output goes to files because the test has to read it while the program is still running, which
  // test() cannot offer: it returns only with the finished result.
  const fs::path out = root_ / "out.txt";
  const Spawned started = spawn({"test", ".", "-e", "base=" + api_.base()}, root_, out,
                                root_ / "err.txt");
  ASSERT_NE(started.pid, -1) << started.error;
  const std::string first =
      "PASS  [1] GET a.kv.yaml  (200, N ms)\n"
      "        log: first\n"
      "        ok    ok\n";
  bool seen = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!seen && std::chrono::steady_clock::now() < until) {
    // The whole output so far must equal the first item's lines, so this also shows that nothing
    // of the second item is out yet. A read that catches half-written output just fails to match
    // and is tried again.
    seen = without_times(slurp(out)) == first;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    // The flag changes under the mutex the handler waits with, so the change cannot slip in
    // between the handler's look at it and its going to sleep. This must come before waitpid,
    // since the program cannot end until its second request is answered.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  int raw = 0;
  ASSERT_EQ(::waitpid(started.pid, &raw, 0), started.pid);
  // Checked only after the program has been waited for, so a failure here leaves no process
  // behind.
  EXPECT_TRUE(seen) << slurp(out);
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  EXPECT_EQ(without_times(slurp(out)), first + "PASS  [1] GET b.kv.yaml  (200, N ms)\n"
                                               "\n2 passed, 0 failed\n");
}

TEST_F(TestCommand, CommandErrorsNameTheProblem) {
  write("one.kv.yaml", get("/ok"));
  write("sockets/s.kv.yaml", "name: s\nmethod: WS\nurl: ws://127.0.0.1:1/\n");
  struct Case { std::vector<std::string> args; std::string err; };
  // The interval of 9s lies just below the limit of 10 seconds. The folder `sockets` exists but
  // holds only a WS request, which counts as having no requests at all.
  const Case cases[] = {
      {{"test", "one.kv.yaml"}, "error: `test` takes a folder; use `run` for one file\n"},
      {{"test", "nope"}, "error: nope: No such file or directory (os error 2)\n"},
      {{"test", "sockets"}, fmt::format("error: no requests found in {}/sockets\n", canonical())},
      {{"test", ".", "--bogus", "x"}, "error: unknown flag --bogus\n"},
      {{"monitor", "."}, "error: say how often, for example --every 5m\n"},
      {{"monitor", ".", "--every", "9s"}, "error: run at most every 10 seconds\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const Ran ran = kestov(c.args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
  }
  EXPECT_TRUE(api_.hits().empty());
}

// A collection that exercises every kind of test case a report shows.
class TestReports : public TestCommand {
 protected:
  // The base set-up goes first, so the collection is written into a fixture that is ready for it.
  void SetUp() override {
    TestCommand::SetUp();
    for (const auto& [name, text] : report_collection()) write(name, text);
  }
};

// Read from the source tree, not the working folder, so the comparison does not depend on where
// the tests are started.
std::string golden(std::string_view name) {
  return slurp(fs::path(KESTOV_SOURCE_DIR) / "tests/cli/golden" / name);
}

TEST_F(TestReports, JunitIsValidXmlAndMatchesTheGoldenFile) {
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xmllint";
  const Ran ran = test({".", "--junit", "out.xml", "--html", "out.html"});
  EXPECT_EQ(ran.status, 1);  // failed tests still write both files
  const fs::path xml = root_ / "out.xml";
  // xmllint prints nothing but errors with --noout, and its exit status tells whether the file
  // could be parsed.
  ASSERT_EQ(std::system(fmt::format("xmllint --noout '{}'", xml.string()).c_str()), 0);
  // The space before `time` keeps the pattern to an attribute of exactly that name. A value such
  // as "0.012" becomes "T"; one without three decimals would stay and fail the comparison.
  const std::string text =
      std::regex_replace(slurp(xml), std::regex(R"( time="\d+\.\d{3}")"), R"( time="T")");
  EXPECT_EQ(text, golden("test_report.xml"));
}

TEST_F(TestReports, HtmlMatchesTheGoldenFile) {
  const Ran ran = test({".", "--html", "out.html"});
  EXPECT_EQ(ran.status, 1);
  // Only table cells that hold nothing but a time are evened out; all other text must match the
  // golden file exactly.
  const std::string text = std::regex_replace(slurp(root_ / "out.html"),
                                              std::regex(R"(<td>\d+ ms</td>)"), "<td>N ms</td>");
  EXPECT_EQ(text, golden("test_report.html"));
}

TEST_F(TestReports, AFailedReportWriteStillLeavesTheConsoleReport) {
  // Missing folders are not created for a report, so opening the file fails. The summary must
  // still have been printed, with the error on the other stream.
  const Ran ran = test({".", "--junit", "no/such/folder/out.xml"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.out.ends_with("\n2 passed, 2 failed\n")) << ran.out;
  EXPECT_EQ(ran.err, "error: No such file or directory (os error 2)\n");
}

// A whole `kestov monitor` at the command line: the API fails its first check and passes the
// next two, so the hook hears of the failure and of the recovery, and of nothing else.
TEST_F(Folder, MonitorPostsOneAlertPerChangeOfState) {
  // Counted on the server's threads and polled by the test's, hence atomic.
  std::atomic<int> checks = 0;
  Server server;
  server.get("/flaky", [&checks](const httplib::Request&, httplib::Response& response) {
    response.status = ++checks == 1 ? 500 : 200;
  });
  server.post("/hook", [](const httplib::Request&, httplib::Response& response) {
    response.status = 204;
  });
  server.start();
  write("shop/flaky.kv.yaml", "name: flaky\nmethod: GET\nurl: '{{base}}/flaky'\n");
  const auto hooks = [&server] {
    std::vector<std::string> bodies;
    for (const Received& got : server.received()) {
      if (got.path == "/hook") bodies.push_back(got.body);
    }
    return bodies;
  };
  // Stopped once the third check is answered: its cycle passed like the one before it.
  const Ran ran = kestov_until(
      {"monitor", "shop", "--every", "10s", "--webhook", server.base() + "/hook", "-e",
       "base=" + server.base()},
      root_, [&checks] { return checks >= 3; });
  EXPECT_EQ(checks, 3) << ran.err;
  // The list must match exactly, so the third check, which passes like the second, may add no
  // alert. The first string needs the delimiter j because its text contains )" and would otherwise
  // end there.
  EXPECT_EQ(hooks(), (std::vector<std::string>{
                         R"j({"text":"Kestov: shop is failing (tests failed)"})j",
                         R"({"text":"Kestov: shop is passing again"})"}));
  EXPECT_NE(ran.out.find("FAIL  [1] GET flaky.kv.yaml  (500, "), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("PASS  [1] GET flaky.kv.yaml  (200, "), std::string::npos) << ran.out;
  EXPECT_NE(ran.err.find("monitor: tests failed"), std::string::npos) << ran.err;
}

}  // namespace
}  // namespace kestov::testing
