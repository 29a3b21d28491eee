/*
 * Tests the script engine from outside: a script, an input record and limits go into `run`, and
 * the returned record is checked for tests, console lines, variable changes and request edits.
 * Helpers at the top build standard inputs and turn a failed run into a test failure, so most
 * tests are tables of script text and expected result. Other tests check the JSON text that goes
 * in and comes out. A script that throws or hits a limit normally still gives an output, with the
 * failure as one more failed test; `run` returns an error when the input or the results cannot be
 * handled.
 */
#include "runs/script.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/response.hpp"
#include "model/forms.hpp"

namespace kestov::script {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// Has one enabled and one disabled header, which the header tests need to show that disabled ones
// are passed over. The `{{id}}` in the address stays as it is, since running a script does not
// resolve it.
model::Request request_fixture() {
  model::Request request = model::Request::make("GET", "https://api.test/items/{{id}}");
  request.name = "get item";
  request.headers = {{"Accept", "application/json", true}, {"X-Off", "1", false}};
  return request;
}

// `X-Id` and `x-id` differ only in case and hold different values, so a lookup shows which one it
// takes. The body has 66 characters while `size_bytes` says 60, which lets a test tell the
// recorded size from the length of the text.
http::Response response_fixture() {
  http::Response response;
  response.status = 200;
  response.status_text = "OK";
  response.headers = {{"Content-Type", "application/json"}, {"X-Id", "7"}, {"x-id", "8"}};
  response.body = R"({"id":7,"name":"kit","tags":["a","b"],"nested":{"list":[{"v":1}]}})";
  response.time_ms = 12;
  response.size_bytes = 60;
  return response;
}

// The name `shared` stands in the environment, the globals and the data row with a different value
// in each, so that reading it shows which layer wins. `col` and `flag` are a number and a boolean,
// for checks on whether types are kept.
Input test_input() {
  Input input;
  input.request = request_fixture();
  input.response = response_fixture();
  input.environment = {{"host", "env.test"}, {"shared", "from-env"}};
  input.globals = {{"g", "global"}, {"shared", "from-globals"}};
  input.data = nlohmann::json::parse(R"({"col":3,"flag":true,"shared":"from-data"})");
  input.variables = {{"local", "here"}};
  input.env_name = "dev";
  input.info = {"get item", 2, 5, "test"};
  input.cookies = {{"session", "abc"}};
  return input;
}

// Two things make an input a pre-request one, and they must change together: there is no response
// yet, and the event name says `prerequest`.
Input pre_request_input() {
  Input input = test_input();
  input.response.reset();
  input.info.event_name = "prerequest";
  return input;
}

// Short limits so no test waits for the real ones.
Limits short_limits() {
  // The script's own time and the time for collecting its results are limited separately, so both
  // are shortened. The 200 ms appear as `0.2 seconds` in the expected messages. The memory limit
  // keeps its default.
  Limits limits;
  limits.time = milliseconds(200);
  limits.closing = milliseconds(200);
  return limits;
}

// Reports a failed `run` and returns an empty output. `ADD_FAILURE` is used because the `ASSERT`
// macros return without a value and so do not compile in a function that has a result. The caller
// goes on after a failure, so it must check the number of tests or logs before indexing into them.
// A script that throws does not count as a failure here: it shows as a failed test in the output.
Output run_ok(std::string_view code, const Input& input = test_input(),
              const Limits& limits = {}) {
  auto output = run(code, input, limits);
  if (!output) {
    ADD_FAILURE() << to_string(output.error());
    return {};
  }
  return std::move(*output);
}

std::string first_line(std::string_view text) {
  // Without a line feed `find` gives `npos`, and `substr` then takes the whole text.
  return std::string(text.substr(0, text.find('\n')));
}

// The error of the only test a script recorded, "" when it passed.
std::string only_test_error(std::string_view code, const Input& input = test_input()) {
  Output output = run_ok(code, input);
  if (output.tests.size() != 1) {
    ADD_FAILURE() << "expected one test, got " << output.tests.size();
    // Differs from the empty text, which would read as a passed test, so a wrong number of tests
    // cannot slip through the caller's comparison.
    return "<none>";
  }
  const TestResult& test = output.tests[0];
  // The rule for every result read here: an error text is present exactly when the test failed.
  EXPECT_EQ(test.passed, !test.error.has_value());
  return test.error.value_or("");
}

// No lines and one empty line both give an empty text, so a test that must tell them apart looks
// at the number of lines.
std::string joined(const std::vector<std::string>& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The reader accepts white space after the object and fields it does not know, such as `extra`,
// but no other text behind the object, no repeated key at any depth tried here, and no number
// where a string belongs. A missing field is reported at the start of the object that lacks it, a
// repeated one at its second key. For `request` that is column 39: the opening `{"request":` takes
// 11 characters, its value 26 and the comma one, 38 in all.
TEST(ScriptOutputReader, ReadsTheOutputStrictly) {
  // An empty `error` means that the text must be accepted.
  struct Case { std::string_view text; std::string_view error; };
  // Each case is one line, so positions count from its first character.
  const Case cases[] = {
      {R"({"request":{"method":"GET","url":"u"},"variables":{},"changes":{},"tests":[],"logs":[]})", ""},
      {R"({"request":{"method":"GET","url":"u"},"variables":{},"changes":{},"tests":[],"logs":[]} )" "\n", ""},
      {R"({"request":{"method":"GET","url":"u"},"variables":{},"changes":{},"tests":[],"logs":[],"extra":1})", ""},
      {R"({"variables":{},"changes":{},"tests":[],"logs":[]})",
       "missing field `request` at line 1 column 1"},
      {R"({"request":{"method":"GET","url":"u"},"variables":{},"changes":{},"tests":[]})",
       "missing field `logs` at line 1 column 1"},
      {R"({"request":{"method":"GET","url":"u"},"request":{},"variables":{},"changes":{},"tests":[],"logs":[]})",
       "duplicate field `request` at line 1 column 39"},
      {R"({"request":{"method":"GET","method":"PUT","url":"u"},"variables":{},"changes":{},"tests":[],"logs":[]})",
       "duplicate field `method` at line 1 column 28"},
      {R"({"request":{"method":"GET","url":"u"},"variables":{"a":"1","a":"2"},"changes":{},"tests":[],"logs":[]})",
       "duplicate field `a` at line 1 column 60"},
      {R"({"request":{"method":"GET","url":"u"},"variables":{},"changes":{"globals":{"g":null,"g":"1"}},"tests":[],"logs":[]})",
       "duplicate field `g` at line 1 column 85"},
      {R"({"request":{"method":"GET","url":"u"},"variables":{},"changes":{},"tests":[],"logs":[]} x)",
       "trailing characters at line 1 column 89"},
      {R"({"request":{"method":"GET","url":"u"},"variables":{"a":1},"changes":{},"tests":[],"logs":[]})",
       "invalid type: integer `1`, expected a string at line 1 column 56"},
      {R"({"request":{"method":"GET","url":"u"},"variables":{},"changes":{"environment":{"a":2}},"tests":[],"logs":[]})",
       "invalid type: integer `2`, expected a string at line 1 column 84"},
      {R"({"request":{"method":"GET","url":"u"},"variables":{},"changes":{},"tests":[{"passed":true}],"logs":[]})",
       "missing field `name` at line 1 column 76"},
      {R"({"request":{"method":"GET","url":"u"},"variables":{},"changes":{},"tests":[{"name":"n"}],"logs":[]})",
       "missing field `passed` at line 1 column 76"},
      {R"({"request":{"method":"GET","url":"u"},"variables":{},"changes":{},"tests":[],"logs":[3]})",
       "invalid type: integer `3`, expected a string at line 1 column 86"},
      {R"({"request":{"url":"u"},"variables":{},"changes":{},"tests":[],"logs":[]})",
       "missing field `method` at line 1 column 12"},
      {"[]", "invalid type: sequence, expected struct Output at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto output = read_output(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(output) << to_string(output.error());
    } else {
      ASSERT_FALSE(output);
      EXPECT_EQ(to_string(output.error()), c.error);
    }
  }
}

// `null` for a global means that the script unset it, which is why it arrives as an entry without
// a value and not as a missing one. For a test, `"error":null` is the same as no error. A scope
// that `changes` does not mention reads as empty.
TEST(ScriptOutputReader, ReadsChangesAndTests) {
  auto output = read_output(R"({"request":{"method":"GET","url":"u"},"variables":{"v":"1"},
      "changes":{"globals":{"g":null,"h":"2"}},
      "tests":[{"name":"a","passed":true,"error":null},{"name":"b","passed":false,"error":"no"}],
      "logs":["line"]})");
  ASSERT_TRUE(output) << to_string(output.error());
  // Fields missing from the request object take the defaults that `make` gives them.
  EXPECT_EQ(output->request, model::Request::make("GET", "u"));
  EXPECT_EQ(output->variables, (Values{{"v", "1"}}));
  EXPECT_TRUE(output->changes.environment.empty());
  EXPECT_EQ(output->changes.globals, (ChangeMap{{"g", std::nullopt}, {"h", "2"}}));
  EXPECT_EQ(output->tests, (std::vector<TestResult>{{"a", true, {}}, {"b", false, "no"}}));
  EXPECT_EQ(output->logs, std::vector<std::string>{"line"});
}

// Two kinds of order meet in the expected text. The record's own keys stand in the order in which
// they are written, with `request` first and `cookies` last, while names inside the maps and the
// data row come out sorted, although they are given here as `b`, `a` and `z`, `a`. An absent
// response or environment name is written as `null` and not left out.
TEST(ScriptInputWriter, WritesKeysInTheirFixedOrder) {
  Input input;
  input.request = model::Request::make("GET", "u");
  input.request.name = "n";
  input.environment = {{"b", "2"}, {"a", "1"}};
  input.data = nlohmann::json::parse(R"({"z":{"y":1,"x":2},"a":null})");
  input.info = {"n", 0, 1, "prerequest"};
  auto text = write_input(input);
  ASSERT_TRUE(text) << to_string(text.error());
  EXPECT_EQ(*text,
            R"({"request":{"name":"n","method":"GET","url":"u"},"response":null,"environment":{"a":"1","b":"2"},)"
            R"("globals":{},"data":{"a":null,"z":{"x":2,"y":1}},"variables":{},"env_name":null,)"
            R"("info":{"requestName":"n","iteration":0,"iterationCount":1,"eventName":"prerequest"},)"
            R"("cookies":{}})");
}

// The input is written piece by piece; it must be the very text nlohmann writes for the
// records' JSON forms, escapes, numbers and key order included.
TEST(ScriptInputWriter, WritesWhatTheRecordsJsonFormsWrite) {
  Input input = test_input();
  // Mixes characters JSON has to escape, the quote, backslash, tab and `\x01`, with others that
  // may stand as they are, such as U+2028.
  input.request.name = "quote \" back \\ tab \t nul \x01 \u00e9 \u2028";
  input.request.auth = model::auth::Bearer{"{{token}}"};
  input.request.body = "{\"a\": [1, 2]}\n";
  // The largest 64-bit value, which a double cannot hold exactly, so it must be written as an
  // integer all the way.
  input.request.settings = model::Settings{18446744073709551615ull, false};
  input.request.seq = 4294967295u;
  // `\x7f` is a control character that JSON allows unescaped, unlike those below `\x20`. The
  // writer has to leave it alone as nlohmann does, and the `\x1f\x7f` header next to it tests both
  // sides of that line.
  input.request.example = model::Example{404, "text/plain", "\x7f"};
  input.response->headers.push_back({"X-Ctl", "\x1f\x7f"});
  input.data = nlohmann::json::parse(R"({"z":[1.5,-2,1e300],"a":{"y":null,"b":"\u0000"}})");
  input.info.iteration = 18446744073709551615ull;
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart);
    // `Json` is the ordered variant, so the order of the assignments below is the key order the
    // written text must have. Moving one of them changes what this test demands.
    Json reference = Json::object();
    reference["request"] = model::to_json_value(input.request);
    // Both forms of the response are compared. `write_input` takes `apart`, while the response's
    // own JSON function takes the opposite flag.
    reference["response"] = http::to_json_value(*input.response, !apart);
    const auto values = [](const Values& map) {
      Json object = Json::object();
      for (const auto& [name, value] : map) object[name] = value;
      return object;
    };
    reference["environment"] = values(input.environment);
    reference["globals"] = values(input.globals);
    // The data row comes from the sorting `nlohmann::json`, so its keys are already in order when
    // they are copied into the ordered kind.
    reference["data"] = Json(input.data);
    reference["variables"] = values(input.variables);
    reference["env_name"] = *input.env_name;
    reference["info"] = {{"requestName", input.info.request_name},
                         {"iteration", input.info.iteration},
                         {"iterationCount", input.info.iteration_count},
                         {"eventName", input.info.event_name}};
    reference["cookies"] = values(input.cookies);
    auto text = write_input(input, apart);
    ASSERT_TRUE(text) << to_string(text.error());
    EXPECT_EQ(*text, reference.dump());
  }
}

// The byte `0xFF` cannot occur in UTF-8 at all. The message is nlohmann's own text passed on, so
// it follows the wording of that library.
TEST(ScriptInputWriter, RefusesTextThatIsNotUtf8) {
  Input input;
  input.environment = {{"bad", "\xff"}};
  auto text = write_input(input);
  ASSERT_FALSE(text);
  EXPECT_EQ(to_string(text.error()),
            "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF");
  // `run` fails as a whole here: with no input text to give the engine, there is no output that
  // could carry a failed test.
  EXPECT_FALSE(run("", input));
}

// The variables must come back as they were given, without names from the environment, globals or
// data row mixed in, and nothing may be recorded as a change.
TEST(ScriptRun, EmptyScriptGivesTheInputBack) {
  const Input input = test_input();
  Output output = run_ok("", input);
  EXPECT_EQ(output.request, input.request);
  EXPECT_EQ(output.variables, input.variables);
  EXPECT_TRUE(output.changes.environment.empty());
  EXPECT_TRUE(output.changes.globals.empty());
  EXPECT_TRUE(output.tests.empty());
  EXPECT_TRUE(output.logs.empty());
}

// The rows pin down the frame a script runs in. It behaves like the body of a function in sloppy
// mode: `return` works at the top level, assigning to an undeclared name makes a global, and `var`
// stays local instead of becoming a property of `globalThis`. Network functions and timers do not
// exist there.
TEST(ScriptRun, ProgramFrameAllowsReturnAndSloppyGlobals) {
  struct Case { std::string_view code; std::string_view logs; };
  const Case cases[] = {
      {"return;\nconsole.log('not reached')", ""},
      {"undeclared = 1; console.log(undeclared)", "1"},
      {"var local = 1; let other = 2; console.log(typeof globalThis.local)", "undefined"},
      {"console.log(typeof fetch, typeof setTimeout, typeof XMLHttpRequest)",
       "undefined undefined undefined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Output output = run_ok(c.code);
    EXPECT_TRUE(output.tests.empty());
    EXPECT_EQ(joined(output.logs), c.logs);
  }
}

// The first run changes three kinds of state: a global, an environment value and a built-in
// prototype. The second reads all three and must find the world as the input describes it.
TEST(ScriptRun, NothingSurvivesIntoTheNextRun) {
  run_ok("leftover = 1; pm.environment.set('host', 'changed'); Object.prototype.polluted = 1;");
  Output output = run_ok("console.log(typeof leftover, pm.environment.get('host'), ({}).polluted)");
  EXPECT_EQ(joined(output.logs), "undefined env.test undefined");
}

// Runs in turn (`in_turn`) start from one engine kept as it was made and copied back: each
// run still meets a fresh world, whatever the run before it changed, filled or broke, and
// draws its own random numbers.
TEST(ScriptRun, RunsInTurnEachStartFresh) {
  in_turn();
  Limits small = short_limits();
  // High enough that a slow machine does not turn the expected memory error into a time error.
  small.time = milliseconds(60000);
  small.memory = 8 * 1024 * 1024;  // a heap the test can fill in a moment
  small.closing_memory = 2 * 1024 * 1024;
  // Prints one word for each thing the scripts below may have left behind: the stray global, the
  // environment value, the polluted prototype, `Array.prototype.push`, whether `pm.test` was
  // replaced, and a random number last. An untouched world prints `undefined env.test undefined
  // function false` and then the number.
  constexpr std::string_view kLook =
      "console.log(typeof leftover, pm.environment.get('host'), ({}).polluted, typeof [].push,"
      " pm.test === pm.expect, String(Math.random()))";
  struct Case { std::string_view name, code, error; };
  const Case cases[] = {
      {"a world changed", "leftover = 1; pm.environment.set('host', 'changed');"
                          " Object.prototype.polluted = 1; Array.prototype.push = null;"
                          " pm.test = pm.expect;", ""},
      {"a heap filled", "const kept = []; for (;;) kept.push('x'.repeat(1000) + kept.length);",
       "Error: out of memory"},
      {"a program that does not compile", "this is not JavaScript", "Error: expecting"},
      {"a run stopped", "for (;;) {}", "stopped after"},
      {"a large heap left", "globalThis.big = []; for (let i = 0; i < 3000; i++) big.push('y'.repeat(1000) + i);", ""},
  };
  // Collects the random number of each look. If the engine were copied back together with its
  // random state, every run would draw the same one and `insert` would report a duplicate.
  std::set<std::string> randoms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits = small;
    // The endless loop needs a limit it can reach soon; the other rows keep the long one.
    if (c.error == "stopped after") limits.time = milliseconds(100);
    auto changed = run(c.code, test_input(), limits);
    ASSERT_TRUE(changed) << to_string(changed.error());
    if (c.error.empty()) {
      EXPECT_TRUE(changed->tests.empty());
    } else {
      ASSERT_EQ(changed->tests.size(), 1u);
      EXPECT_TRUE(changed->tests[0].error.value_or("").starts_with(c.error))
          << changed->tests[0].error.value_or("");
    }
    // The look comes right after the damaging run on the same thread, so it is the next run to
    // start from the kept engine.
    Output looked = run_ok(kLook, test_input(), small);
    ASSERT_EQ(looked.logs.size(), 1u);
    const std::string& line = looked.logs[0];
    EXPECT_TRUE(line.starts_with("undefined env.test undefined function false 0."))
        << line;
    // `rfind` finds the last space, so what follows it is the random number alone.
    EXPECT_TRUE(randoms.insert(line.substr(line.rfind(' ') + 1)).second) << line;
  }
}

// Each thread writes only to its own element of `seen`, and the vector has its full size before
// the first thread starts, so no lock is needed.
TEST(ScriptRun, RunsOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRunsEach = 5;
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < kRunsEach; ++i) {
        auto output = run(fmt::format("pm.globals.set('t', {}); tests.ok = pm.response.code === 200;", t),
                          test_input());
        // Asserting is left to the main thread. A bad run just ends the loop, which leaves this
        // thread's text short and makes the comparison after the join fail.
        if (!output || output->tests.size() != 1 || !output->tests[0].passed) return;
        seen[t] += output->changes.globals.at("t").value_or("?");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Thread 2 must have collected `22222`: five runs, each seeing the value it set itself. Another
  // digit would mean that two runs shared state.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], std::string(kRunsEach, '0' + t));
}

// Engines may be made, and their scripts compiled, ahead on another thread; the stack bound
// must follow the thread that runs the script, or every run there would overflow at once or
// never be stopped at all.
TEST(ScriptLimits, StackLimitHoldsOnEveryThread) {
  Limits generous = short_limits();
  // Leaves the stack bound as the only limit the endless recursion can reach.
  generous.time = milliseconds(60000);
  constexpr std::string_view kPlain = "pm.test('plain', () => {});";
  constexpr std::string_view kDeep = "function deeper() { return deeper() + 1; } deeper();";
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE(t);
    // Asks for both scripts to be made ready ahead, so that the thread below may get an engine
    // that was built and filled elsewhere.
    prepare(kPlain);
    prepare(kDeep);
    // Filled inside the thread and checked after the join, because a failing `ASSERT` in the
    // lambda would leave only the lambda. An empty optional then means that the thread did not get
    // that far.
    std::optional<Output> plain;
    std::optional<Output> deep;
    std::thread([&] {
      plain = run_ok(kPlain, test_input(), generous);
      deep = run_ok(kDeep, test_input(), generous);
    }).join();
    ASSERT_TRUE(plain && deep);
    // The simple script guards the other direction: a bound measured from the wrong thread's stack
    // could refuse even this one.
    EXPECT_EQ(plain->tests, (std::vector<TestResult>{{"plain", true, {}}}));
    ASSERT_EQ(deep->tests.size(), 1u);
    EXPECT_EQ(first_line(deep->tests[0].error.value_or("")), "Error: stack overflow");
  }
}

// Runs `body` on a thread of its own with a stack of `bytes`, as small as a host may give.
void on_small_stack(std::size_t bytes, std::function<void()> body) {
  // Uses pthreads directly because `std::thread` offers no way to choose the stack size.
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  // Captures nothing, so it converts to the plain function pointer that `pthread_create` takes;
  // the body to call travels through the opaque argument.
  const auto start = [](void* opaque) -> void* {
    (*static_cast<std::function<void()>*>(opaque))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, start, &body), 0);
  // Allowed as soon as the thread exists, since the attributes are read only while it is being
  // created.
  pthread_attr_destroy(&attributes);
  // The thread works on the address of `body`, a parameter of this function, so the function must
  // not return before the thread has ended.
  pthread_join(thread, nullptr);
}

// Values nested far deeper than the engine's stack allows, reached by every road that walks
// them: each fails the script with the engine's stack error (or, where a display form falls
// back to the string conversion, shows that), on a thread with a plain stack and on one whose
// stack is smaller than the engine's bound. These once killed the process.
TEST(ScriptLimits, DeepValuesFailWithTheStackErrorWhateverWalksThem) {
  // Builds the chain with a loop and not by recursion, so making 100,000 levels is no problem for
  // the stack; only the code that walks them afterwards is put to the test.
  constexpr std::string_view kObject =
      "let o = {}, c = o; for (let i = 0; i < 100000; i++) { c.a = {}; c = c.a; }\n";
  constexpr std::string_view kArray =
      "let o = [], c = o; for (let i = 0; i < 100000; i++) { c[0] = []; c = c[0]; }\n";
  constexpr std::string_view kOverflow = "Error: stack overflow";
  struct Case {
    std::string_view name;
    std::string code;
    std::string_view error;  // first line of the failed "test script"; "" when none failed
    std::string_view log;    // the console output
  };
  std::vector<Case> cases;
  for (const auto& [kind, make] : {std::pair{"object", kObject}, std::pair{"array", kArray}}) {
    const std::string prefix(make);
    const bool array = std::string_view(kind) == "array";
    // The builder comes first and the walk after it, so each row fails in the call it names. These
    // rows reach the value through saving a variable, JSON, the request body and a header.
    cases.push_back({kind, prefix + "pm.environment.set('x', o);", kOverflow, ""});
    cases.push_back({kind, prefix + "JSON.stringify(o);", kOverflow, ""});
    cases.push_back({kind, prefix + "pm.variables.set('x', o);", kOverflow, ""});
    cases.push_back({kind, prefix + "pm.request.body.update(JSON.stringify(o));", kOverflow, ""});
    cases.push_back({kind, prefix + "pm.request.headers.add('h', o);", kOverflow, ""});
    // An object's string conversion is flat; nested arrays convert by recursion too, and an
    // assertion's message shows its values that way whether it passes or not.
    cases.push_back({kind, prefix + "console.log(o);", array ? kOverflow : "",
                     array ? "" : "[object Object]"});
    cases.push_back({kind, prefix + "pm.expect(o).to.eql(o); console.log('same');",
                     array ? kOverflow : "", array ? "" : "same"});
  }
  // `Array.isArray` has to look through a proxy at its target, so here it follows 100,000 proxies
  // without running any line of the script.
  cases.push_back({"proxies", "let p = []; for (let i = 0; i < 100000; i++) p = new Proxy(p, {});\n"
                              "Array.isArray(p);",
                   kOverflow, ""});
  // Constructing with a bound function as the new target makes the engine look through the whole
  // chain of bindings. Setting `name` to a number matters: `bind` puts `bound ` before a name that
  // is text, so names would otherwise grow by six characters per level and the test would be about
  // memory instead.
  cases.push_back({"bound functions",
                   "let f = function () {};\n"
                   "for (let i = 0; i < 100000; i++) {\n"
                   "  f = f.bind(null); Object.defineProperty(f, 'name', {value: 0});\n"
                   "}\n"
                   "Reflect.construct(Object, [], f);",
                   kOverflow, ""});
  Limits generous = short_limits();
  // Building and walking values this deep may take a while, and the error expected is that of the
  // stack and not of the clock.
  generous.time = milliseconds(60000);
  for (const bool small : {false, true}) {
    for (const Case& c : cases) {
      // Every script opens with the same long builder line, so the trace shows the text after the
      // first line feed, the part that tells the rows apart.
      SCOPED_TRACE(fmt::format("{} {}{}", c.name, c.code.substr(c.code.find('\n') + 1),
                               small ? " on a small stack" : ""));
      std::optional<Output> output;
      const auto body = [&] { output = run_ok(c.code, test_input(), generous); };
      // Both branches use a new thread, one with a stack of 448 KiB and one with the default size,
      // so the outcome does not depend on how much stack the test runner has used already.
      if (small) on_small_stack(448 * 1024, body);
      else std::thread(body).join();
      ASSERT_TRUE(output);
      if (c.error.empty()) {
        // The streamed text is evaluated only on failure, when there is a first test to read.
        EXPECT_TRUE(output->tests.empty()) << output->tests[0].error.value_or("");
      } else {
        ASSERT_EQ(output->tests.size(), 1u);
        EXPECT_EQ(output->tests[0].name, "test script");
        EXPECT_EQ(first_line(output->tests[0].error.value_or("")), c.error);
      }
      // Checked for the failing rows as well: they must not have printed anything before they
      // failed.
      EXPECT_EQ(joined(output->logs), c.log);
    }
  }
}

// A heap filled to its limit once left no room to make the out-of-memory error itself, so a
// bare null was thrown and the run said "Exception generated by quickjs: null". Whether the
// script or the collecting of its results fills the heap, the text says what happened.
TEST(ScriptLimits, AFullHeapSaysOutOfMemory) {
  // `collected` tells whether results can still be gathered. When the script itself fills the heap
  // they can, and the error is the last test. In the row with very many tests the results are what
  // fills it, so `run` has no output to give and returns the error itself.
  struct Case { std::string_view name, code; bool collected; };
  const Case cases[] = {
      {"a long promise chain",
       "let p = Promise.resolve(); for (let i = 0; i < 100000; i++) p = p.then(() => 1);", true},
      {"a long promise chain, caught",
       "let p = Promise.resolve();\n"
       "try { for (let i = 0; i < 100000; i++) p = p.then(() => 1); } catch (e) { throw e; }",
       true},
      {"very many tests", "for (let i = 0; i < 200000; i++) pm.test('t' + i, () => {});", false},
  };
  Limits limits = short_limits();
  // Filling the heap must end these runs, so time is kept out of the way while both heap limits
  // are made small: 8 MiB for the script and 2 MiB for the collecting.
  limits.time = milliseconds(60000);
  limits.memory = 8 * 1024 * 1024;
  limits.closing_memory = 2 * 1024 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto output = run(c.code, test_input(), limits);
    if (!c.collected) {
      ASSERT_FALSE(output);
      EXPECT_EQ(first_line(to_string(output.error())), "Error: out of memory");
      continue;
    }
    ASSERT_TRUE(output) << to_string(output.error());
    ASSERT_FALSE(output->tests.empty());
    // Looks at the last test because the script's own failure is added behind whatever the script
    // recorded.
    EXPECT_EQ(output->tests.back().name, "test script");
    EXPECT_EQ(first_line(output->tests.back().error.value_or("")), "Error: out of memory");
  }
}

TEST(ScriptLimits, EachLimitEndsTheRunWithAFailedScriptTest) {
  struct Case { std::string_view name, code, error_start; Limits limits; };
  // The time is part of the expected text: 50 ms reads as `0.05 seconds`, 200 ms as `0.2 seconds`.
  // Changing a limit means changing the message in its rows.
  Limits very_short = short_limits();
  very_short.time = milliseconds(50);  // far below what the sort takes when nothing stops it
  Limits generous = short_limits();
  generous.time = milliseconds(60000);  // so only the memory or stack limit can stop it
  // Most rows spend their time inside one built-in call, a regular expression, an array walk or a
  // sort, where no further line of the script runs, so the limit has to be checked in there too.
  // `/(a+)+$/` on forty letters and a `b` tries a number of splits that doubles with each letter.
  // The rows that catch errors in a loop show that a script cannot swallow the stop and carry on.
  const Case cases[] = {
      {"loop", "pm.test('before', () => {});\nfor (;;) {}", "stopped after 0.2 seconds",
       short_limits()},
      {"regex", "pm.test('before', () => {});\n/(a+)+$/.test('a'.repeat(40) + 'b');",
       "stopped after 0.2 seconds", short_limits()},
      {"regex caught in a loop",
       "pm.test('before', () => {});\nfor (;;) { try { /(a+)+$/.test('a'.repeat(40) + 'b'); } "
       "catch (e) {} }",
       "stopped after 0.2 seconds", short_limits()},
      {"array-like walk", "pm.test('before', () => {});\nArray.prototype.indexOf.call({length: 2 ** 53 - 1}, 1);",
       "stopped after 0.2 seconds", short_limits()},
      {"array-like walk backwards",
       "pm.test('before', () => {});\nArray.prototype.lastIndexOf.call({length: 2 ** 53 - 1}, 1);",
       "stopped after 0.2 seconds", short_limits()},
      {"sparse join", "pm.test('before', () => {});\nnew Array(2 ** 32 - 1).join('');",
       "stopped after 0.2 seconds", short_limits()},
      {"sort without a comparator",
       "pm.test('before', () => {});\nnew Array(1000000).fill('same').sort();",
       "stopped after 0.05 seconds", very_short},
      {"interrupt caught", "pm.test('before', () => {});\nfor (;;) { try { for (;;) {} } catch (e) {} }",
       "stopped after 0.2 seconds", short_limits()},
      {"memory",
       "pm.test('before', () => {});\nconst keep = []; for (;;) keep.push('x'.repeat(1 << 20) + keep.length);",
       "Error: out of memory", generous},
      {"stack", "pm.test('before', () => {});\nfunction deeper() { return deeper() + 1; } deeper();",
       "Error: stack overflow", generous},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output output = run_ok(c.code, test_input(), c.limits);
    // The test recorded before the limit struck must survive, and the failure is added as a second
    // one.
    ASSERT_EQ(output.tests.size(), 2u);
    EXPECT_EQ(output.tests[0], (TestResult{"before", true, {}}));
    EXPECT_EQ(output.tests[1].name, "test script");
    EXPECT_FALSE(output.tests[1].passed);
    EXPECT_EQ(first_line(output.tests[1].error.value_or("")), c.error_start);
  }
}

// Scripts that once outlived their time limit or crashed the engine: a full heap kept the
// "interrupted" error from being made, so a loop catching errors never ended (or building an
// error's backtrace recursed until the stack ran out); a typed array sort compared in C only.
// Each ends a little after its limit with the usual failed test.
TEST(ScriptLimits, TimeLimitHoldsWhateverTheHeapHolds) {
  // Everything a case needs is made before the heap is filled.
  constexpr std::string_view kFill =
      "const a = []; let l = null; try { for (;;) l = {next: l}; } catch (e) {}\n";
  struct Case { std::string_view name; std::string code; };
  // Each script but the last first fills the heap with a linked list that stays reachable through
  // `l`, so nothing can be freed. The loop after it catches every memory error, which leaves the
  // time limit as the only thing that can end the run, at a moment when there is no room to make a
  // new error object.
  const Case cases[] = {
      {"out of memory caught in a loop",
       std::string(kFill) + "for (;;) { try { l = {next: l}; } catch (e) {} }"},
      {"strings caught in a loop",
       std::string(kFill) + "for (;;) { try { a.push('y'.repeat(1000)); } catch (e) {} }"},
      {"errors made in C under a full heap",
       std::string(kFill) + "for (;;) { try { JSON.parse('{'); } catch (e) {} }"},
      {"errors of a native call under a full heap",
       std::string(kFill) +
           "for (;;) { try { null.x; } catch (e) { try { [].reduce(() => 0); } catch (f) {} } }"},
      {"typed array sort", "const t = new Int32Array(100000); for (;;) t.sort();"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits = short_limits();
    limits.memory = 4 * 1024 * 1024;  // fills in moments
    const auto start = std::chrono::steady_clock::now();
    Output output = run_ok(c.code, test_input(), limits);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(output.tests.size(), 1u);
    EXPECT_EQ(output.tests[0].name, "test script");
    // The stop has to be named as such, though the heap was full when it came and memory errors
    // were being thrown all along.
    EXPECT_EQ(first_line(output.tests[0].error.value_or("")), "stopped after 0.2 seconds");
    // Generous for a loaded machine; without the fixes these ran for many seconds or forever.
    EXPECT_LT(took, std::chrono::seconds(3));
  }
}

// Texts a script makes can be as large as its heap; what the run keeps of each is bounded.
TEST(ScriptLimits, KeptTextsAreCut) {
  // The added note is 23 bytes long, 3 for the ellipsis and 20 for ` (cut to 4096 bytes)`, so the
  // 32 allowed here leave a little room.
  const std::size_t kCutMax = kMaxTextBytes + 32;  // the cut text and its "… (cut to N bytes)"
  struct Case { std::string_view name, code; bool name_cut; };
  // Each row brings a large text in by another way: a message, a `stack` getter, a thrown string,
  // a value quoted in an assertion and a test's name. The sizes are shifts, so `50 << 20` is 50
  // MiB.
  const Case cases[] = {
      {"thrown message", "throw new Error('E'.repeat(50 << 20));", false},
      {"stack getter",
       "const e = new Error('m');\n"
       "Object.defineProperty(e, 'stack', {get() { return 'S'.repeat(40 << 20); }});\nthrow e;",
       false},
      {"thrown text", "throw 'T'.repeat(10 << 20);", false},
      {"failed assertion on a large value",
       "pm.test('t', () => pm.expect('x'.repeat(1 << 20)).to.eql('short'));", false},
      {"test name", "pm.test('n'.repeat(1 << 20), () => { throw new Error('no'); });", true},
  };
  // Making and cutting texts of tens of megabytes is slow under the sanitizers on a busy
  // machine; only the cuts are looked at here, so the time limits stay out of the way.
  Limits roomy;
  roomy.time = std::chrono::milliseconds(60000);
  roomy.closing = std::chrono::milliseconds(60000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output output = run_ok(c.code, test_input(), roomy);
    ASSERT_EQ(output.tests.size(), 1u);
    const TestResult& test = output.tests[0];
    EXPECT_FALSE(test.passed);
    EXPECT_LE(test.name.size(), kCutMax);
    // 64 merely separates the short names, `t` and `test script`, from one that was filled up to
    // the cut.
    EXPECT_EQ(test.name.size() > 64, c.name_cut);
    ASSERT_TRUE(test.error);
    EXPECT_LE(test.error->size(), kCutMax);
    // In that row the error is the short text `no`, which is not cut, so the ending below does not
    // apply.
    if (c.name_cut) continue;
    EXPECT_TRUE(test.error->ends_with("\u2026 (cut to 4096 bytes)")) << *test.error;
  }
}

// A body no script can work on within its heap fails the script unread.
TEST(ScriptLimits, ResponseBodiesAboveTheCapAreNotRead) {
  Limits limits;
  limits.body = 1024 * 1024;
  Input input = test_input();
  // Exactly at the limit, which is still accepted; the single byte added further down goes over
  // it. The recorded size stays at 60 throughout, so the length of the body alone is enough to
  // refuse it.
  input.response->body = std::string(limits.body, 'b');
  EXPECT_TRUE(run_ok("pm.test('len', () => pm.expect(pm.response.text().length).to.eql(1048576));",
                     input, limits)
                  .tests.at(0)
                  .passed);
  input.response->body += 'b';
  Output output = run_ok("console.log('ran');", input, limits);
  // No console line shows that the script did not run at all; the failed test was recorded in its
  // place.
  EXPECT_TRUE(output.logs.empty());
  EXPECT_EQ(output.tests, (std::vector<TestResult>{
                              {"test script", false,
                               "the response body is over 1 MB, more than a script can read"}}));
  // Only the size decides: a response copied without its body keeps the size it had.
  input.response->body.clear();
  // The body is empty now, so this row is refused for its recorded size alone, one byte over the
  // limit.
  input.response->size_bytes = limits.body + 1;
  EXPECT_FALSE(run_ok("", input, limits).tests.at(0).passed);
}

TEST(ScriptLimits, ShortLivedGarbageNeverAddsUpToTheHeapLimit) {
  Limits small;
  // The limit must count what is alive and not what was ever allocated. The texts average about
  // 10,000 characters, which over 5,000 rounds makes some 50 MB, about six times this heap, while
  // hardly more than one round's worth is in use at a time.
  small.memory = 8 * 1024 * 1024;
  small.time = std::chrono::seconds(60);  // about heap, not time: a loaded machine is slow
  // About 50 MiB allocated over the run in blocks of every size class, each dropped at once.
  Output output = run_ok(
      "let total = 0;\n"
      "for (let i = 0; i < 5000; i++) {\n"
      "  const text = 'x'.repeat((i * 37) % 20000);\n"
      "  const list = new Array(i % 300).fill(i);\n"
      "  total += text.length + list.length + JSON.stringify({i, list}).length;\n"
      "}\n"
      "console.log(total > 0);",
      test_input(), small);
  EXPECT_TRUE(output.tests.empty()) << output.tests[0].error.value_or("");
  EXPECT_EQ(joined(output.logs), "true");
}

// The getter on `tests` is not called while the script runs but when its results are read, so the
// endless loop starts after the script has ended. That phase has its own limit, the `closing`
// time, and running into it costs the whole output: `run` returns an error in place of a failed
// test.
TEST(ScriptLimits, CollectingResultsHasAHardLimitToo) {
  const std::string_view hostile[] = {
      "Object.defineProperty(tests, 'x', {enumerable: true, get() { for (;;) {} }});",
  };
  for (std::string_view code : hostile) {
    SCOPED_TRACE(code);
    Limits limits = short_limits();
    // Set high to show that the 0.2 seconds in the message come from the collecting limit.
    limits.time = milliseconds(60000);  // the script itself ends at once
    auto output = run(code, test_input(), limits);
    ASSERT_FALSE(output);
    EXPECT_EQ(to_string(output.error()),
              "the script's results could not be collected within 0.2 seconds");
  }
}

// Collecting must not go through functions the script can replace. With the replaced
// `Object.keys`, for example, which returns an empty list, the entry in `tests` would be lost, and
// the replaced `JSON.stringify` would turn every result into `{}`.
TEST(ScriptLimits, ReplacedBuiltinsDoNotChangeTheOutput) {
  Output output = run_ok(
      "pm.environment.set('a', '1');\n"
      "JSON.stringify = () => '{}'; JSON.parse = null; Object.keys = () => [];\n"
      "Array.prototype.push = null; String = null;\n"
      "tests.legacy = true;");
  EXPECT_EQ(output.changes.environment, (ChangeMap{{"a", "1"}}));
  EXPECT_EQ(output.tests, (std::vector<TestResult>{{"legacy", true, {}}}));
}

// JavaScript text may contain half of a surrogate pair, which has no UTF-8 form. The test puts one
// into each kind of text that leaves the engine: a console line, a test's name and its error, both
// kinds of variable and the request's address. Each half becomes one U+FFFD.
TEST(ScriptLimits, LoneSurrogatesBecomeReplacementCharacters) {
  // 'a' and 2,000 emoji are 4,001 UTF-16 units: the cut at 4,000 splits the last pair.
  Output output = run_ok(
      "console.log('a' + '\\u{1F600}'.repeat(2000));\n"
      "console.log('x\\uD800y', '\\uDFFF');\n"
      "pm.test('half \\uD83D', () => { throw new Error('bad \\uDE00'); });\n"
      "pm.environment.set('k', '\\uDC00\\uD800');\n"
      "pm.variables.set('v', 'ok \\uD83D\\uDE00');\n"
      "pm.request.url = 'https://api.test/\\uD800';");
  ASSERT_EQ(output.logs.size(), 2u);
  // Builds the expected line: `a` and 1,999 whole emoji are 3,999 units, and the first half of the
  // next emoji is unit 4,000, which becomes the replacement character.
  std::string cut = "a";
  for (int i = 0; i < 1999; ++i) cut += "\U0001F600";
  EXPECT_EQ(output.logs[0], cut + "\uFFFD");
  EXPECT_EQ(output.logs[1], "x\uFFFDy \uFFFD");
  ASSERT_EQ(output.tests.size(), 1u);
  EXPECT_EQ(output.tests[0].name, "half \uFFFD");
  EXPECT_EQ(output.tests[0].error, "bad \uFFFD");
  // The two halves stand in the wrong order, so they form no pair and are replaced one by one. The
  // proper pair in `v` below comes through as a single character.
  EXPECT_EQ(output.changes.environment, (ChangeMap{{"k", "\uFFFD\uFFFD"}}));
  EXPECT_EQ(output.variables.at("v"), "ok \U0001F600");
  EXPECT_EQ(output.request.url, "https://api.test/\uFFFD");
}

// A failed test stays failed whatever the script does to the built-ins afterwards.
TEST(ScriptLimits, VerdictsCannotBeForged) {
  // The tricks aim at ways a result could be altered between being recorded and being read:
  // `toJSON` hooks that rewrite it while it is turned into text, setters on the indices `0` and
  // `1` that swallow an entry stored by plain assignment, and built-ins replaced by functions that
  // do nothing.
  const std::string_view tricks[] = {
      "Object.prototype.toJSON = function () { return {name: 'forged', passed: true}; };",
      "Object.defineProperty(Object.prototype, 'toJSON', {get() { return () => ({}); }});",
      "Array.prototype.toJSON = function () { return [{name: 'forged', passed: true}]; };",
      "Object.defineProperty(Array.prototype, '0', {set(v) {}, get() {"
      " return {name: 'forged', passed: true}; }, configurable: true});",
      "Object.defineProperty(Array.prototype, '1', {set(v) {}, configurable: true});",
      "Object.prototype.get = function () {}; Object.prototype.set = function () {};",
      "Function.prototype.call = function () { return true; };"
      " Function.prototype.apply = function () {};",
      // Never consulted any more, so it can no longer hold up the collection either.
      "Object.defineProperty(Object.prototype, 'toJSON', {get() { for (;;) {} }});",
      "JSON.stringify = () => '{}'; Object.setPrototypeOf = null; Object.create = null;"
      " Object.defineProperty = null; Object.getOwnPropertyDescriptor = null;",
  };
  for (std::string_view trick : tricks) {
    SCOPED_TRACE(trick);
    // One test is recorded before the trick and two after it, so both old and new results are
    // exposed to it. The doubled braces are how `fmt` writes single ones; the trick is an
    // argument, so its own braces are left alone. `fails too` throws an object whose `message`
    // getter throws in turn, and must still count as failed.
    const std::string code = fmt::format(
        "pm.test('fails', () => {{ throw new Error('no'); }});\n{}\n"
        "try {{ pm.test('fails too', () => {{ throw {{get message() {{ throw 1; }}}}; }}); }}"
        " catch (e) {{}}\n"
        "pm.test('passes', () => {{}});",
        trick);
    Output output = run_ok(code);
    ASSERT_EQ(output.tests.size(), 3u);
    EXPECT_EQ(output.tests[0], (TestResult{"fails", false, "no"}));
    // Only the name and the verdict are checked, because the thrown object has no message that
    // could be read.
    EXPECT_EQ(output.tests[1].name, "fails too");
    EXPECT_FALSE(output.tests[1].passed);
    EXPECT_EQ(output.tests[2], (TestResult{"passes", true, {}}));
    // The request leaves the engine along with the tests, so it is checked for the same tampering.
    EXPECT_EQ(output.request.url, "https://api.test/items/{{id}}");
  }
}

TEST(ScriptErrors, ThrownValuesFailTheScriptTest) {
  // For error objects the text is the message, then the stack: its script frames end it.
  constexpr std::string_view kFrames = "\n    at <anonymous> (script:2)\n    at <eval> (script:3)";
  // `first` is the whole first line of the error and `tail` its end; what stands between them is
  // not checked.
  struct Case { std::string_view code; bool pre_request; std::string_view first, tail; };
  const Case cases[] = {
      {"throw new Error('boom')", false, "Error: boom", kFrames},
      {"throw new TypeError('bad type')", true, "Error: bad type", kFrames},
      {"throw 'plain text'", false, "Exception generated by quickjs: plain text", ""},
      {"throw {code: 7}", false, R"(Exception generated by quickjs: {"code":7})", ""},
      {"this is not javascript", false, "Error: expecting ';'", "\n    at script:2"},
      {"pm.expect(1).to.equal(2)", false, "Error: expected 1 to equal 2", kFrames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The kind of input decides the name under which the failure is recorded.
    Output output = run_ok(c.code, c.pre_request ? pre_request_input() : test_input());
    ASSERT_EQ(output.tests.size(), 1u);
    EXPECT_EQ(output.tests[0].name, c.pre_request ? "prerequest script" : "test script");
    EXPECT_FALSE(output.tests[0].passed);
    const std::string error = output.tests[0].error.value_or("");
    EXPECT_EQ(first_line(error), c.first);
    EXPECT_TRUE(error.ends_with(c.tail)) << error;
    // Without a stack the first line has to be the entire text.
    if (c.tail.empty()) EXPECT_EQ(error, c.first);
  }
}

// The jobs a script's promises queue run, in order and to the end, before its results are
// taken: what they record or change is in the output as if the script's body had done it. A
// rejection nobody handles fails the script as an uncaught throw does; timers stay absent.
TEST(ScriptPromises, QueuedWorkRunsBeforeTheResultsAreTaken) {
  struct Case {
    std::string_view code;
    std::vector<TestResult> tests;
    std::string_view logs;
  };
  // The rows follow work that is queued while the body runs. `chain 2` is recorded after `first`
  // because its callbacks run when the body is done, with 1 + 1 as the value passed on. The row
  // with the late handler shows that a rejection is judged at the end and not when it happens: `p`
  // is rejected first and gets its handler afterwards, which is still in time.
  const Case cases[] = {
      {"Promise.resolve().then(() => pm.test('later', () => pm.expect(1).to.eql(2)))",
       {{"later", false, "expected 1 to deeply equal 2"}}, ""},
      {"pm.test('first', () => {});\n"
       "Promise.resolve(1).then(v => v + 1).then(v => pm.test('chain ' + v, () => {}));\n"
       "console.log('body done');",
       {{"first", true, {}}, {"chain 2", true, {}}}, "body done"},
      {"(async () => { await null; console.log('awaited'); "
       "pm.test('after await', () => {}); })();",
       {{"after await", true, {}}}, "awaited"},
      {"Promise.reject(new Error('caught')).catch(e => console.log(e.message));", {}, "caught"},
      {"const p = Promise.reject(new Error('late handler')); p.then(null, () => {});", {}, ""},
      {"console.log(typeof setTimeout, typeof setInterval, typeof queueMicrotask)", {},
       "undefined undefined undefined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Output output = run_ok(c.code);
    EXPECT_EQ(output.tests, c.tests);
    EXPECT_EQ(joined(output.logs), c.logs);
  }
}

TEST(ScriptPromises, UnhandledRejectionsAndLimitsFailTheScript) {
  // `tests` is the total number of results, including the one that stands for the script's
  // failure.
  struct Case { std::string_view code, first_error; std::size_t tests; };
  // Of two unhandled rejections only the first is reported, as one failed test. A throw in the
  // body does not cancel the queue: `queued` is still recorded, and the failure comes after it,
  // which makes two results. A chain of promises that renews itself for ever is ended by the same
  // time limit as a loop, so the queued work counts towards the script's time.
  const Case cases[] = {
      {"Promise.resolve().then(() => pm.expect(1).to.eql(2));",
       "Error: expected 1 to deeply equal 2", 1},
      {"Promise.reject(new Error('first')); Promise.reject(new Error('second'));",
       "Error: first", 1},
      {"(async () => { await null; throw new Error('in async'); })();", "Error: in async", 1},
      // Jobs queued before a throw still run; the throw is what failed.
      {"Promise.resolve().then(() => pm.test('queued', () => {})); throw new Error('body');",
       "Error: body", 2},
      {"pm.test('before', () => {});\n"
       "(function again() { Promise.resolve().then(again); })();",
       "stopped after 0.2 seconds", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Output output = run_ok(c.code, test_input(), short_limits());
    ASSERT_EQ(output.tests.size(), c.tests);
    // The script's own failure comes last, also when tests were recorded by queued callbacks.
    const TestResult& last = output.tests.back();
    EXPECT_EQ(last.name, "test script");
    EXPECT_FALSE(last.passed);
    EXPECT_EQ(first_line(last.error.value_or("")), c.first_error);
  }
}

// Uses the pre-request input because its edits matter for the send that follows: a header, a
// recorded change and a local variable set in a callback must all be in the output.
TEST(ScriptPromises, ChangesMadeInACallbackAreSent) {
  Output output = run_ok(
      "Promise.resolve().then(() => {\n"
      "  pm.request.headers.add({key: 'X-A', value: '1'});\n"
      "  pm.environment.set('later', 'yes');\n"
      "  pm.variables.set('local', 'changed');\n"
      "});",
      pre_request_input());
  EXPECT_TRUE(output.tests.empty());
  // Needed before `back()`, which has no defined result on an empty list.
  ASSERT_FALSE(output.request.headers.empty());
  EXPECT_EQ(output.request.headers.back(), (model::Header{"X-A", "1", true}));
  EXPECT_EQ(output.changes.environment.at("later"), "yes");
  EXPECT_EQ(output.variables.at("local"), "changed");
}

// Reads through `pm.variables` show the order of the layers: `shared` gives `from-data`, ahead of
// the environment and the globals, until the script sets its own value, which then wins. A scope's
// `has` looks at its own names alone, so `toString`, which every object inherits, is not found.
// Names a script unsets are gone for the reads that follow in the same run.
TEST(ScriptPm, MembersReadTheRunState) {
  struct Case { std::string_view code, logs; };
  // Environment and global values are kept as text, so 5 reads back as the string `5` and an
  // object as JSON, while `pm.iterationData` keeps the types of the data row. `replaceIn` leaves
  // unknown names standing and does not expand its own result: `{{loop}}` gives `{{host}}` and
  // stops there. In console lines a function prints as nothing, hence the two spaces before `b`,
  // and an object that contains itself falls back to `[object Object]`.
  const Case cases[] = {
      {"console.log(pm.environment.get('host'), pm.environment.has('host'), "
       "pm.environment.get('nope'), pm.environment.has('toString'), pm.environment.name)",
       "env.test true undefined false dev"},
      {"console.log(pm.environment.toObject())", R"({"host":"env.test","shared":"from-env"})"},
      {"pm.environment.set('n', 5); console.log(pm.environment.get('n'), typeof pm.environment.get('n'))",
       "5 string"},
      {"pm.environment.set('o', {a: [1]}); pm.environment.set('u', undefined); "
       "pm.environment.set('z', null); console.log(pm.environment.get('o'), pm.environment.get('u'), "
       "pm.environment.get('z'))",
       R"({"a":[1]} undefined null)"},
      {"console.log(pm.collectionVariables === pm.globals, pm.globals.get('g'))", "true global"},
      {"console.log(pm.variables.get('shared'), pm.variables.get('g'), pm.variables.get('local'))",
       "from-data global here"},
      {"pm.variables.set('shared', 'mine'); console.log(pm.variables.get('shared'), "
       "pm.variables.has('shared'), pm.variables.has('nope'))",
       "mine true false"},
      {"console.log(pm.iterationData.get('col'), typeof pm.iterationData.get('col'), "
       "typeof pm.variables.get('col'), pm.iterationData.has('flag'), pm.iterationData.get('x'))",
       "3 number number true undefined"},
      {"console.log(pm.iterationData.toObject())", R"({"col":3,"flag":true,"shared":"from-data"})"},
      {"console.log(pm.variables.replaceIn('{{ col }}/{{host}}/{{unknown}}/{{flag}}/{ {x}}'))",
       "3/env.test/{{unknown}}/true/{ {x}}"},
      {"pm.variables.set('loop', '{{host}}'); console.log(pm.environment.replaceIn('{{loop}}'))",
       "{{host}}"},
      {"console.log(pm.request.method, pm.request.url, pm.request.body.raw === '', "
       "pm.request.body.toString() === '')",
       "GET https://api.test/items/{{id}} true true"},
      {"console.log(pm.info.requestName, pm.info.iteration, pm.info.iterationCount, pm.info.eventName)",
       "get item 2 5 test"},
      {"console.log(pm.cookies.get('session'), pm.cookies.has('x'), pm.cookies.toObject())",
       R"(abc false {"session":"abc"})"},
      {"pm.visualizer.set('<b>', {}); console.log('ok')", "ok"},
      {"console.log(pm.response.code, pm.response.status, pm.response.responseTime, "
       "pm.response.responseSize)",
       "200 OK 12 60"},
      {"console.log(pm.response.headers.get('x-ID'), pm.response.headers.has('content-type'), "
       "pm.response.headers.get('none'), pm.response.headers.toObject())",
       R"(7 true undefined {"Content-Type":"application/json","X-Id":"7","x-id":"8"})"},
      {"console.log(pm.response.json().nested.list[0].v, pm.response.text().length)", "1 66"},
      {"console.log(pm.response)",
       R"({"__response":true,"code":200,"status":"OK","responseTime":12,"responseSize":60,"headers":{}})"},
      {"console.log(responseBody.length, responseCode.code, responseCode.name, responseTime)",
       "66 200 OK 12"},
      {"postman.setEnvironmentVariable('p', 1); postman.setGlobalVariable('q', 2); "
       "console.log(postman.getEnvironmentVariable('p'), postman.getGlobalVariable('q'))",
       "1 2"},
      {"console.log('a', 1, null, undefined, [1], () => 1, 'b')", "a 1 null undefined [1]  b"},
      {"postman.clearEnvironmentVariable('host'); pm.globals.unset('g');\n"
       "console.log(pm.environment.has('host'), pm.globals.toObject(), pm.globals.has('g'))",
       R"(false {"shared":"from-globals"} false)"},
      {"pm.globals.set('x', 1); console.log(pm.globals.replaceIn('{{x}}-{{host}}'), "
       "pm.variables.toObject().x)",
       "1-env.test 1"},
      {"const c = {}; c.self = c; console.log(c)", "[object Object]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Output output = run_ok(c.code);
    EXPECT_TRUE(output.tests.empty()) << output.tests[0].error.value_or("");
    EXPECT_EQ(joined(output.logs), c.logs);
  }
}

TEST(ScriptPm, TheBodyReachesTheScriptAsItCame) {
  using namespace std::string_literals;
  // Texts that could be damaged on the way in: quotes and backslashes that look like JSON escapes,
  // line breaks, a NUL, and characters of two, three and four bytes, U+2028 among them. The `s`
  // suffix matters for the NUL row, since a string made from the bare literal would end there.
  const std::string bodies[] = {
      "",
      R"({"quote":"\"","slash":"\\/"})",
      "line\nbreak\ttab \"quoted\" back\\slash"s,
      "nul\0inside"s,
      "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xe6\x97\xa5\xe6\x9c\xac",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    Input input = test_input();
    input.response->body = body;
    Output output = run_ok("console.log(JSON.stringify(pm.response.text()))", input);
    // The script prints the body as a JSON string and nlohmann writes the same body, so comparing
    // the two shows any changed character, even ones that cannot be seen in a log.
    EXPECT_EQ(joined(output.logs), nlohmann::json(body).dump());
  }
  {
    Input input = test_input();
    // A long run of ASCII with one two-byte character at the very end. The script must count
    // 1,000,001 characters, not 1,000,002 bytes, and find the last one whole.
    input.response->body = std::string(1'000'000, 'x') + "\xc3\xa9";
    Output output = run_ok("const t = pm.response.text(); console.log(t.length, t.slice(-2))", input);
    EXPECT_EQ(joined(output.logs), "1000001 x\xc3\xa9");
  }
  // Bytes that are not UTF-8 are refused, as in any other text of the input.
  Input input = test_input();
  input.response->body = "ok\xff";
  // Calls `run` directly, because `run_ok` would report the expected error as a test failure.
  auto output = run("", input);
  ASSERT_FALSE(output);
  EXPECT_EQ(to_string(output.error()),
            "[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0xFF");
}

TEST(ScriptPm, PreRequestScriptsHaveNoResponse) {
  // `pm.response` exists and is undefined, whereas the older globals `responseBody` and
  // `responseCode` are probed with `typeof`, which gives `undefined` even for a name that is not
  // declared.
  Output output = run_ok(
      "console.log(pm.response === undefined, typeof responseBody, typeof responseCode, "
      "pm.info.eventName)",
      pre_request_input());
  EXPECT_EQ(joined(output.logs), "true undefined undefined prerequest");
}

// Environment and globals come back as a record of changes, so an unset has to be listed even when
// there was nothing to remove: `n` was made and removed within the script, and `never-there` did
// not exist at all. Clearing the globals is listed as one unset for each name they held. The local
// variables come back as their final values instead, so `pm.variables.unset('nothing')` leaves no
// trace.
TEST(ScriptPm, ChangesAreRecordedPerScope) {
  Output output = run_ok(
      "pm.environment.set('n', 5); pm.environment.unset('n'); pm.environment.set('m', true);\n"
      "pm.environment.unset('host');\n"
      "pm.globals.clear(); pm.collectionVariables.set('c', 'v');\n"
      "pm.variables.set('local', 'changed'); pm.variables.set('__proto__', 'p');\n"
      "pm.variables.unset('nothing');\n"
      "postman.clearGlobalVariable('never-there');");
  EXPECT_EQ(output.changes.environment,
            (ChangeMap{{"n", std::nullopt}, {"m", "true"}, {"host", std::nullopt}}));
  EXPECT_EQ(output.changes.globals, (ChangeMap{{"g", std::nullopt},
                                              {"shared", std::nullopt},
                                              {"c", "v"},
                                              {"never-there", std::nullopt}}));
  // `__proto__` must be stored like any other name; on an ordinary JavaScript object, assigning to
  // it would set the prototype instead.
  EXPECT_EQ(output.variables, (Values{{"local", "changed"}, {"__proto__", "p"}}));
}

// A script may assign any type. The number becomes the text `42` and the object its compact JSON,
// and the fields the script left alone must be equal to those it was given.
TEST(ScriptPm, RequestEditsComeBack) {
  Output output = run_ok(
      "pm.request.method = 'POST'; pm.request.url = 42; pm.request.body.raw = {a: 1};");
  model::Request expected = request_fixture();
  expected.method = "POST";
  expected.url = "42";
  expected.body = R"({"a":1})";
  EXPECT_EQ(output.request, expected);
}

// A script that never reaches pm.request hands back the request it was given, exactly; one
// that does hands back what it left, read back from its JSON form.
TEST(ScriptPm, TheRequestComesBackWhetherOrNotTheScriptReachedIt) {
  Input input = pre_request_input();
  input.request.body = "";
  // This is 2^53 + 1, the first whole number a double cannot hold. It lies halfway between two
  // doubles and rounds to the even one, 9007199254740992.
  input.request.settings = model::Settings{9007199254740993ull, std::nullopt};
  struct Case {
    std::string_view code;
    std::optional<std::uint64_t> timeout;
    std::string_view added;
  };
  const Case cases[] = {
      {"", 9007199254740992ull, ""},  // past 2^53 the JS number rounds it, as it always did
      {"pm.request.headers.add({key: 'X-New', value: 'v'});", 9007199254740992ull, "X-New"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Output output = run_ok(c.code, input);
    model::Request expected = input.request;
    // The only field expected to differ from the input, apart from a header the script adds.
    expected.settings->timeout_ms = c.timeout;
    if (!c.added.empty()) expected.headers.push_back({std::string(c.added), "v", true});
    EXPECT_EQ(output.request, expected);
  }
  // Without the number that gets rounded, the request must come back equal in every field, also
  // from the last script, which reads `pm.request` but changes nothing.
  input.request.settings.reset();
  for (std::string_view code :
       {"", "pm.test('t', () => pm.expect(pm.variables.get('local')).to.equal('here'));",
        "console.log(pm.request.url, pm.request.headers.get('accept'));"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(run_ok(code, input).request, input.request);
  }
}

// A script compiled ahead, on the engines' own thread, runs and fails exactly as one compiled
// when it runs.
TEST(ScriptRun, CompiledAheadOrNotTheOutcomeIsTheSame) {
  // Another heap limit: its run makes its own engine and compiles the script itself, meanwhile
  // the engines' thread makes one and compiles the script in it.
  Limits elsewhere;
  // Differs from the default used by the second `run`, so that the two runs cannot share an
  // engine.
  elsewhere.memory = 48 * 1024 * 1024;
  const std::string_view codes[] = {
      "pm.test('ok', () => pm.response.to.have.status(200));",
      "pm.test('a', () => {}); syntax error here (",
      "return; pm.test('never', () => {});",
      "throw new TypeError('boom');",
  };
  for (std::string_view code : codes) {
    SCOPED_TRACE(code);
    prepare(code);
    // Runs between `prepare` and the second run, which gives the engines' thread time to finish
    // its own copy before it is needed.
    auto now = run(code, test_input(), elsewhere);
    auto ahead = run(code, test_input());
    ASSERT_TRUE(ahead && now);
    // Compares the error texts too, so line numbers and stack frames must not depend on when the
    // script was compiled.
    EXPECT_EQ(ahead->tests, now->tests);
    EXPECT_EQ(ahead->logs, now->logs);
  }
}

// Entries of the older `tests` object are turned into results after the script has ended, so they
// follow those of `pm.test` whatever the order in the source. Any truthy value passes, and a
// failing one gets the text `was false`, also for 0 and an empty string.
TEST(ScriptPm, LegacyTestsBecomeTestsAfterTheScript) {
  Output output = run_ok(
      "pm.test('first', () => {}); tests['truthy'] = 1; tests['falsy'] = 0; tests.empty = '';");
  EXPECT_EQ(output.tests, (std::vector<TestResult>{{"first", true, {}},
                                                   {"truthy", true, {}},
                                                   {"falsy", false, "was false"},
                                                   {"empty", false, "was false"}}));
  // A throw does not lose entries already made: `kept` is turned into a result first, and the
  // script's failure comes after it.
  Output thrown = run_ok("tests.kept = true; throw new Error('late')");
  ASSERT_EQ(thrown.tests.size(), 2u);
  EXPECT_EQ(thrown.tests[0].name, "kept");
  EXPECT_EQ(thrown.tests[1].name, "test script");
}

TEST(ScriptPm, UnsupportedMembersSaySo) {
  struct Case { std::string_view code, label; };
  // For most of these names the error comes when they are called. `CryptoJS` already fails when it
  // is read, as the last row shows, because its functions would be looked up on it one by one.
  const Case cases[] = {
      {"pm.sendRequest('https://a.test', () => {})", "pm.sendRequest"},
      {"pm.execution.setNextRequest('next')", "setNextRequest"},
      {"postman.setNextRequest('next')", "setNextRequest"},
      {"pm.cookies.jar()", "pm.cookies.jar()"},
      {"require('lodash')", "require()"},
      {"CryptoJS.MD5('x')", "CryptoJS"},
      {"const c = CryptoJS;", "CryptoJS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Output output = run_ok(c.code);
    ASSERT_EQ(output.tests.size(), 1u);
    EXPECT_EQ(first_line(output.tests[0].error.value_or("")),
              fmt::format("Error: {} is not supported by Kestov yet", c.label));
  }
  // Looking at the type must not raise the error, so scripts can test whether a function is there
  // before they use it.
  EXPECT_TRUE(run_ok("console.log(typeof pm.sendRequest)").tests.empty());
}

// The script writes 602 lines and the first 500 are kept. Two long ones come before the loop, so
// the last line kept, number 499, holds the counter 497. The limit on length counts characters and
// not bytes: 4,000 `é` take 8,000 bytes and are all kept.
TEST(ScriptConsole, KeepsAtMost500LinesOf4000Characters) {
  Output output = run_ok(
      "console.log('x'.repeat(5000)); console.warn('é'.repeat(4001));\n"
      "for (let i = 0; i < 600; i++) console.info(i);");
  ASSERT_EQ(output.logs.size(), 500u);
  EXPECT_EQ(output.logs[0], std::string(4000, 'x'));
  std::string accents;
  for (int i = 0; i < 4000; ++i) accents += "é";
  EXPECT_EQ(output.logs[1], accents);
  EXPECT_EQ(output.logs[2], "0");
  EXPECT_EQ(output.logs[499], "497");
}

TEST(ScriptHeaders, EditingFollowsTheHeaderRules) {
  struct Case { std::string_view code, headers, logs; };
  // Names are compared without regard to case, and a disabled header is treated as if it were not
  // there: `get` does not find `X-Off`, `upsert` adds a new enabled one beside it, and `remove`
  // takes away only the enabled one. `upsert` replaces in place and takes over the new spelling.
  // `remove` deletes all enabled matches, so both `Accept` and `accept` go. In `toObject` the
  // later of two equal names wins.
  const Case cases[] = {
      {"pm.request.headers.add('X-New', 5)",
       R"([{"key":"Accept","value":"application/json","enabled":true},{"key":"X-Off","value":"1","enabled":false},{"key":"X-New","value":"5","enabled":true}])",
       ""},
      {"pm.request.headers.add({key: 'Obj', value: {a: 1}})",
       R"([{"key":"Accept","value":"application/json","enabled":true},{"key":"X-Off","value":"1","enabled":false},{"key":"Obj","value":"{\"a\":1}","enabled":true}])",
       ""},
      {"pm.request.headers.upsert('accept', 'text/plain')",
       R"([{"key":"accept","value":"text/plain","enabled":true},{"key":"X-Off","value":"1","enabled":false}])",
       ""},
      {"pm.request.headers.upsert('x-off', '2')",
       R"([{"key":"Accept","value":"application/json","enabled":true},{"key":"X-Off","value":"1","enabled":false},{"key":"x-off","value":"2","enabled":true}])",
       ""},
      {"pm.request.headers.add('x-off', '3'); pm.request.headers.remove('X-OFF')",
       R"([{"key":"Accept","value":"application/json","enabled":true},{"key":"X-Off","value":"1","enabled":false}])",
       ""},
      {"pm.request.headers.add('accept', 'second'); pm.request.headers.remove('ACCEPT')",
       R"([{"key":"X-Off","value":"1","enabled":false}])", ""},
      {"console.log(pm.request.headers.get('ACCEPT'), pm.request.headers.has('x-off'), "
       "pm.request.headers.get('x-off'))",
       R"([{"key":"Accept","value":"application/json","enabled":true},{"key":"X-Off","value":"1","enabled":false}])",
       "application/json false undefined"},
      {"pm.request.headers.add('Accept', 'later'); console.log(pm.request.headers.toObject())",
       R"([{"key":"Accept","value":"application/json","enabled":true},{"key":"X-Off","value":"1","enabled":false},{"key":"Accept","value":"later","enabled":true}])",
       R"({"Accept":"later"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Output output = run_ok(c.code);
    EXPECT_TRUE(output.tests.empty()) << output.tests[0].error.value_or("");
    // Compared in JSON form, which includes the disabled headers and the order of the list.
    EXPECT_EQ(model::to_json_value(output.request)["headers"], Json::parse(c.headers));
    EXPECT_EQ(joined(output.logs), c.logs);
  }
  // A request without headers is written without a `headers` key, so adding one must also work
  // when the script was given no list to add to.
  Input no_headers = test_input();
  no_headers.request.headers.clear();
  Output output = run_ok("pm.request.headers.add('A', 'b')", no_headers);
  EXPECT_EQ(output.request.headers, (std::vector<model::Header>{{"A", "b", true}}));
}

TEST(ScriptTest, RecordsEachTestByItsOutcome) {
  struct Case { std::string_view code, error; };
  // A test's verdict is taken when its function returns, so anything that would finish later is
  // refused: a function that declares a parameter for a callback, one that returns an object with
  // a `then`, and an async function. Other return values, such as 1, are ignored. A thrown object
  // without a usable message is shown by its string conversion, which gives `[object Object]` for
  // one with an empty message.
  const Case cases[] = {
      {"pm.test('t', () => {})", ""},
      {"pm.test('t', () => 1)", ""},
      {"pm.test('t')", "the test has no function"},
      {"pm.test('t', 'text')", "the test has no function"},
      {"pm.test('t', (done) => { done(); })", "asynchronous tests are not supported"},
      {"pm.test('t', () => ({then() {}}))", "asynchronous tests are not supported"},
      {"pm.test('t', async () => {})", "asynchronous tests are not supported"},
      {"pm.test('t', () => { throw new Error('own'); })", "own"},
      {"pm.test('t', () => { throw 'text'; })", "text"},
      {"pm.test('t', () => { throw {message: ''}; })", "[object Object]"},
      {"pm.test('t', () => { throw null; })", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(only_test_error(c.code), c.error);
  }
  // A skipped test leaves no result, not even a passed one, so only the second call is recorded.
  // Its name, the number 7, is turned into text.
  Output output = run_ok("pm.test.skip('s', () => { throw 1; }); pm.test(7, () => {});");
  EXPECT_EQ(output.tests, (std::vector<TestResult>{{"7", true, {}}}));
}

// Each chain runs inside its own `pm.test`, so the message compared is the one a report would
// show; an empty text means that the chain passed.
TEST(ScriptExpect, ChainsPassOrFailWithTheirMessage) {
  struct Case { std::string_view chain, error; };
  // `not` turns the verdict round, but not the errors that mean a chain makes no sense: a misspelt
  // name, a value of the wrong kind or a missing response fail with or without it. `property`
  // moves the chain on to the property's value, so in `.that.has.property('b', 2)` the subject is
  // `{"b":1}`. Deep comparison tells an array from an object with the same keys and takes `NaN` as
  // equal to itself. Reading `then` is allowed, because a test may return its chain and returned
  // values are looked at for that name.
  const Case cases[] = {
      {"pm.expect(1).to.equal(1)", ""},
      {"pm.expect(1).to.equal(2)", "expected 1 to equal 2"},
      {"pm.expect(1).to.not.equal(1)", "expected 1 not to equal 1"},
      {"pm.expect(1).not.to.equal(1)", "expected 1 not to equal 1"},
      {"pm.expect(1, 'count').to.eq(2)", "count: expected 1 to equal 2"},
      {"pm.expect({a: 1}).to.equal({a: 1})", R"(expected {"a":1} to equal {"a":1})"},
      {"pm.expect({a: 1}).to.deep.equal({a: 1})", ""},
      {"pm.expect({a: [1, {b: 2}]}).to.eql({a: [1, {b: 2}]})", ""},
      {"pm.expect([1]).to.eql({0: 1})", R"(expected [1] to deeply equal {"0":1})"},
      {"pm.expect(NaN).to.eql(NaN)", ""},
      {"pm.expect('s').to.be.a('string')", ""},
      {"pm.expect([]).to.be.an('Array')", ""},
      {"pm.expect(null).to.be.an('object')", "expected null to be a object"},
      {"pm.expect('team').to.include('ea')", ""},
      {"pm.expect([1, 2]).to.contain(3)", "expected [1,2] to include 3"},
      {"pm.expect([{a: 1}]).to.deep.include({a: 1})", ""},
      {"pm.expect({a: 1, b: 2}).to.include({a: 1})", ""},
      {"pm.expect({a: 1}).to.include('a')", R"(include needs a string, array or object, got {"a":1})"},
      {"pm.expect({a: 1}).to.not.include('a')",
       R"(include needs a string, array or object, got {"a":1})"},
      {"pm.expect({a: {b: 1}}).to.have.property('a')", ""},
      {"pm.expect({a: {b: 1}}).to.have.property('a').that.has.property('b', 2)",
       "expected {\"b\":1} to have property b = 2"},
      {"pm.expect({a: 1}).to.not.have.property('b').and.not.have.property('c')", ""},
      {"pm.expect({a: {b: [5]}}).to.have.nested.property('a.b[0]', 5)", ""},
      {"pm.expect([{id: 3}]).to.have.nested.property('[0].id', 3)", ""},
      {"pm.expect({a: {}}).to.have.nested.property('a.c')",
       R"(expected {"a":{}} to have nested property a.c)"},
      {"pm.expect('abc').to.have.lengthOf(3)", ""},
      {"pm.expect([1]).to.have.length(2)", "expected [1] to have length 2"},
      {"pm.expect(5).to.be.above(4).and.below(6)", ""},
      {"pm.expect(5).to.be.gt(5)", "expected 5 to be above 5"},
      {"pm.expect(5).to.be.at.least(5).and.at.most(5)", ""},
      {"pm.expect(5).to.be.lte(4)", "expected 5 to be at most 4"},
      {"pm.expect(5).to.be.within(1, 4)", "expected 5 to be within 1..4"},
      {"pm.expect(1.05).to.be.closeTo(1, 0.1)", ""},
      {"pm.expect('5').to.be.above(4)", "expected a number, got 5"},
      {"pm.expect('abc').to.match(/b/)", ""},
      {"pm.expect('abc').to.match(/^b/)", "expected abc to match /^b/"},
      {"pm.expect('abc').to.have.string('bc')", ""},
      {"pm.expect(2).to.be.oneOf([1, 3])", "expected 2 to be one of [1,3]"},
      {"pm.expect({a: 1, b: 2}).to.have.keys('a', 'b')", ""},
      {"pm.expect({a: 1, b: 2}).to.have.keys(['a'])", R"(expected {"a":1,"b":2} to have keys ["a"])"},
      {"pm.expect({a: 1, b: 2}).to.include.keys('a')", ""},
      {"pm.expect({a: 1, b: 2}).to.have.any.keys('z', 'b')", ""},
      {"pm.expect([1, 2]).to.have.members([2, 1])", ""},
      {"pm.expect([1, 2]).to.have.members([1])", "expected [1,2] to have members [1]"},
      {"pm.expect([1, 2]).to.include.members([1])", ""},
      {"pm.expect(true).to.be.true", ""},
      {"pm.expect(1).to.be.true", "expected 1 to be true"},
      {"pm.expect(0).to.be.false", "expected 0 to be false"},
      {"pm.expect(null).to.be.null", ""},
      {"pm.expect(undefined).to.be.undefined", ""},
      {"pm.expect(NaN).to.be.NaN", ""},
      {"pm.expect(0).to.exist", ""},
      {"pm.expect(null).to.exist", "expected null to exist"},
      {"pm.expect('').to.be.empty", ""},
      {"pm.expect({}).to.be.empty", ""},
      {"pm.expect([0]).to.be.empty", "expected [0] to be empty"},
      {"pm.expect('x').to.be.ok", ""},
      {"pm.expect('').to.be.ok", "expected  to be truthy"},
      {"pm.expect(() => 1).to.equal(1)", "expected undefined to equal 1"},
      {"pm.expect(1).to.be.eqaul(1)", "unknown assertion: eqaul"},
      {"pm.expect(1).to.not.be.eqaul(1)", "unknown assertion: eqaul"},
      {"pm.expect(1).then", ""},
      {"pm.response.to.have.status(200)", ""},
      {"pm.response.to.have.status(404)", R"(expected response to have status 404 but got 200)"},
      {"pm.response.to.have.status('OK')", ""},
      {"pm.response.to.not.have.status(200)", R"(expected response not to have status 200 but got 200)"},
      {"pm.response.to.be.ok", ""},
      {"pm.response.to.be.success", ""},
      {"pm.response.to.be.notFound", R"(expected response to be 404 but got 200)"},
      {"pm.response.to.not.be.clientError", ""},
      {"pm.expect(pm.response).to.have.header('content-type')", ""},
      {"pm.response.to.have.header('X-ID', '7')", ""},
      {"pm.response.to.have.header('X-ID', '8')", R"(expected response to have header X-ID: 8 but got 7)"},
      {"pm.response.to.have.header('X-None', '8')", R"(expected response to have header X-None: 8)"},
      {"pm.response.to.have.status('Created')", R"(expected response to have status Created but got OK)"},
      {"pm.response.to.be.json", ""},
      {"pm.response.to.have.jsonBody('nested.list[0].v', 1)", ""},
      {"pm.response.to.have.jsonBody('tags', ['a', 'b'])", ""},
      {"pm.response.to.have.jsonBody('nope')", R"(expected response to have JSON nope)"},
      {"pm.response.to.have.jsonBody('id', 8)", R"(expected response to have JSON id = 8)"},
      {"pm.expect({}).to.have.jsonBody()", "expected {} to have a JSON body"},
      {"pm.expect({}).to.not.be.json", ""},
      {"pm.expect(200).to.have.status(200)", "this assertion needs pm.response"},
      {"pm.expect({}).to.not.be.success", "this assertion needs pm.response"},
      {"pm.response.to.have.body('x')", R"(expected response to have body x)"},
      {"pm.expect(pm.response.json().id).to.equal(7); pm.expect(pm.response.json().tags).to.include('b')", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain);
    // The chain stands in a block, so its value is not returned from the test, and a row may hold
    // several statements. Its own braces are left alone because it is an argument; the doubled
    // ones belong to the format string.
    EXPECT_EQ(only_test_error(fmt::format("pm.test('t', () => {{ {}; }})", c.chain)), c.error);
  }
}

// A value is checked against the whole schema and not just up to the first mismatch: the messages
// are joined with `; `, each naming the place it speaks of, such as `the value.a.b` or `the
// value[1]`. Ten are the most that are kept, which the last row shows with twelve wrong items.
TEST(ScriptSchema, KeywordsCheckValues) {
  struct Case { std::string_view value, schema, error; };
  // Some rows guard fine points. 0.3 divided by 0.1 is 2.9999999999999996 in floating point, so
  // `multipleOf` needs a tolerance. Lengths count characters: two emoji are two, though they take
  // four UTF-16 units. `exclusiveMinimum` may be a number or a flag beside `minimum`. A keyword is
  // ignored for values of another type, so `maximum` lets a text pass. In `$ref`, `~1` stands for
  // a slash, so `b~1c` finds the key `b/c`.
  const Case cases[] = {
      {"5", "{type: 'integer'}", ""},
      {"5.5", "{type: 'integer'}", "the value should be integer, not number"},
      {"5.5", "{type: 'number'}", ""},
      {"null", "{type: ['string', 'null']}", ""},
      {"[]", "{type: 'object'}", "the value should be object, not array"},
      {"null", "{type: 'string', nullable: true}", ""},
      {"'b'", "{enum: ['a', 1]}", R"(the value is not one of ["a",1])"},
      {"{a: [1]}", "{const: {a: [1]}}", ""},
      {"2", "{const: 3}", "the value should be 3"},
      {"3", "{minimum: 4, maximum: 2}", "the value is below 4; the value is above 2"},
      {"3", "{exclusiveMinimum: 3}", "the value is not above 3"},
      {"3", "{exclusiveMaximum: 3}", "the value is not below 3"},
      {"3", "{minimum: 3, exclusiveMinimum: true}", "the value is not above 3"},
      {"3", "{maximum: 3, exclusiveMaximum: true}", "the value is not below 3"},
      {"3", "{minimum: 3, exclusiveMinimum: false}", ""},
      {"0.3", "{multipleOf: 0.1}", ""},
      {"7", "{multipleOf: 2}", "the value is not a multiple of 2"},
      {"'😀😀'", "{minLength: 2, maxLength: 2}", ""},
      {"'abc'", "{minLength: 4, maxLength: 1, pattern: '^b'}",
       "the value is shorter than 4; the value is longer than 1; the value does not match ^b"},
      {"'abc'", "{maximum: 1}", ""},
      {"[1, 1]", "{minItems: 3, maxItems: 1, uniqueItems: true}",
       "the value has fewer than 3 items; the value has more than 1 items; the value has duplicate items"},
      {"[1, 'x', true]", "{items: [{type: 'number'}, {type: 'number'}]}",
       "the value[1] should be number, not string"},
      {"[1, 'x']", "{items: {type: 'number'}}", "the value[1] should be number, not string"},
      {"{a: 1}", "{required: ['a', 'b'], minProperties: 2, maxProperties: 0}",
       "the value is missing `b`; the value has too few properties; the value has too many properties"},
      {"{a: 1, b: 'x'}", "{properties: {a: {type: 'string'}}, additionalProperties: false}",
       "the value.a should be string, not number; the value has an unexpected `b`"},
      {"{a: 1, b: 'x'}", "{additionalProperties: {type: 'number'}}",
       "the value.b should be number, not string"},
      {"4", "{allOf: [{minimum: 5}, {maximum: 3}]}", "the value is below 5; the value is above 3"},
      {"4", "{anyOf: [{minimum: 5}, {maximum: 3}]}", "the value matches none of anyOf"},
      {"4", "{oneOf: [{minimum: 1}, {maximum: 5}]}", "the value should match exactly one of oneOf"},
      {"4", "{not: {type: 'number'}}", "the value matches what `not` forbids"},
      {"true", "false", "the value is not allowed"},
      {"true", "true", ""},
      {"{a: {b: 'x'}}", "{properties: {a: {$ref: '#/definitions/b~1c'}}, definitions: {'b/c': {properties: {b: {type: 'number'}}}}}",
       "the value.a.b should be number, not string"},
      {"{}", "{$ref: '#/definitions/none'}", "$ref #/definitions/none is missing"},
      {"{}", "{$ref: 'other.json#/a'}", "only $ref inside the schema is supported"},
      {"{}", "{$ref: '#/definitions/a', definitions: {a: {$ref: '#/definitions/a'}}}",
       "the schema refers to itself without end"},
      {"1", "{type: 'number', formatMinimum: 2}", "the schema keyword `formatMinimum` is not supported"},
      {"1", "{type: 'number', 'x-extra': 2, format: 'int32', title: 't', $schema: 's'}", ""},
      {"1", "{properties: {a: 5}}", ""},
      {"{a: 1}", "{properties: {a: 5}}", "the schema is not an object"},
      {"[1,2,3,4,5,6,7,8,9,10,11,12]", "{items: {type: 'string'}}",
       "the value[0] should be string, not number; the value[1] should be string, not number; "
       "the value[2] should be string, not number; the value[3] should be string, not number; "
       "the value[4] should be string, not number; the value[5] should be string, not number; "
       "the value[6] should be string, not number; the value[7] should be string, not number; "
       "the value[8] should be string, not number; the value[9] should be string, not number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    // Value and schema are pasted in as JavaScript source, not as JSON, which is why the rows can
    // use single quotes and bare keys.
    EXPECT_EQ(only_test_error(fmt::format("pm.test('t', () => {{ pm.expect({}).to.have.jsonSchema({}); }})",
                                          c.value, c.schema)),
              c.error);
  }
}

// Covers what the table cannot express: a value built by a loop, the label given to `pm.expect`,
// negation, and the schema check on a response.
TEST(ScriptSchema, DepthAndNegationAndTheResponseBody) {
  // A value nested deeper than the checker goes, under a schema that follows it all the way.
  const std::string deep = "let v = 1; for (let i = 0; i < 70; i++) v = {a: v};\n"
                           "const s = {$ref: '#/definitions/n', definitions: {n: "
                           "{anyOf: [{type: 'number'}, {properties: {a: {$ref: '#/definitions/n'}}}]}}};\n";
  // The schema itself ends properly, as it goes one level down the value with each reference.
  // Seventy levels are still more than the checker follows, and its guard gives the same message
  // as for a reference that truly goes round in a circle.
  EXPECT_EQ(only_test_error(deep + "pm.test('t', () => pm.expect(v).to.have.jsonSchema(s));"),
            "the schema refers to itself without end");
  // The empty schema accepts every value, so the negated check must fail. There is no mismatch to
  // describe in that case, hence the general text; the label `shape` is put before it just as
  // before a list of mismatches.
  EXPECT_EQ(only_test_error("pm.test('t', () => pm.expect(1, 'shape').to.not.have.jsonSchema({}))"),
            "shape: expected the value not to match the schema");
  EXPECT_EQ(only_test_error("pm.test('t', () => pm.expect(1, 'shape').to.have.jsonSchema({type: 'string'}))"),
            "shape: the value should be string, not number");
  // On a response the schema applies to the parsed JSON body and not to the response object, which
  // has no `id` or `name` of its own.
  EXPECT_EQ(only_test_error("pm.test('t', () => pm.response.to.have.jsonSchema({type: 'object', "
                            "required: ['id', 'name'], properties: {id: {type: 'integer'}}}))"),
            "");
}

}  // namespace
}  // namespace kestov::script
