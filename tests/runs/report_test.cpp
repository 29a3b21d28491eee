/*
 * Pins down the text of the run reports: how one item turns into a list of cases, how text is
 * escaped, and the complete JUnit and HTML documents. Two small builders make items by hand, and a
 * shared three-item sample feeds both document tests, so a change to it alters both expected
 * texts. The last test writes a JUnit file and reads it back with xmllint, checking that messages
 * and names come out as they went in, less the characters XML cannot carry.
 */
#include "runs/report.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runs/runner.hpp"
#include "support/scratch.hpp"

namespace kestov::report {
namespace {
namespace fs = std::filesystem;

// The path doubles as the name, so a test that needs them to differ sets `name` afterwards.
// Status, time, iteration and error keep their defaults, which the expected texts show as `HTTP
// status 0`, 0 ms and `[1]`.
runner::Item item(std::string path, bool passed) {
  runner::Item out;
  out.path = path;
  out.name = path;
  out.method = "GET";
  out.passed = passed;
  return out;
}

// Left out, `error` stays empty as an optional, which is not the same as an empty text: a failed
// test built this way is the source of the `message=""` and `bare: ` expectations.
script::TestResult test(std::string name, bool passed, std::optional<std::string> error = {}) {
  return {std::move(name), passed, std::move(error)};
}

TEST(ReportCases, FollowTheItem) {
  struct Case {
    std::string_view name;
    runner::Item item;
    // Must be qualified: inside this test the plain name `Case` means the local row type.
    std::vector<report::Case> cases;
  };
  // Takes the item by value and returns the changed copy, so that a table row can be built in one
  // expression.
  auto with = [](runner::Item base, auto change) {
    change(base);
    return base;
  };
  const Case table[] = {
      {"passed without tests", item("a", true), {{"request succeeds", std::nullopt}}},
      {"failed with a status",
       with(item("a", false), [](auto& i) { i.status = 404; }),
       {{"request succeeds", "HTTP status 404"}}},
      {"failed without a response", item("a", false), {{"request succeeds", "HTTP status 0"}}},
      {"tests in order, failure text or empty",
       with(item("a", false),
            [](auto& i) {
              // `three` failed without a text. Its case must hold an empty text and not `nullopt`,
              // because `nullopt` is what marks a case as passed.
              i.tests = {test("one", true), test("two", false, "boom"), test("three", false)};
            }),
       {{"one", std::nullopt}, {"two", "boom"}, {"three", ""}}},
      {"error first, then the pre-request tests",
       with(item("a", false),
            [](auto& i) {
              // With an error present the list opens with a failed case called `request`, and the
              // tests that ran before it follow.
              i.error = "pre-request script failed: Error: x";
              i.tests = {test("early", true)};
            }),
       {{"request", "pre-request script failed: Error: x"}, {"early", std::nullopt}}},
      {"error alone has no success case",
       with(item("a", false), [](auto& i) { i.error = "request failed: refused"; }),
       {{"request", "request failed: refused"}}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cases(c.item), c.cases);
  }
}

TEST(ReportEscape, DropsWhatXmlCannotHoldAndKeepsBreaks) {
  struct Case { std::string_view in, out; };
  // The control-character row passes its length, 9, because a view made from the bare literal
  // would end at the leading NUL. Tab, line feed and carriage return become character references
  // because an XML reader turns the raw characters into spaces inside an attribute.
  const Case table[] = {
      {"a&b<c>\"d\"'e", "a&amp;b&lt;c&gt;&quot;d&quot;'e"},
      {"line\nnext", "line&#10;next"},
      {"cr\rtab\t", "cr&#13;tab&#9;"},
      {std::string_view("\x00\x01\x07\x08\x0b\x0c\x0e\x1f!", 9), "!"},
      {"\xEF\xBF\xBE\xEF\xBF\xBFok\xEF\xBF\xBD", "ok\xEF\xBF\xBD"},  // U+FFFD stays
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape(c.in), c.out);
  }
}

// The two formats count different things. JUnit counts cases, 1 + 2 + 1 = 4 with 0 + 2 + 1 = 3
// failures, while HTML counts items, 1 passed and 2 failed.
runner::Report sample() {
  runner::Report report;
  auto first = item("a/b.kv.yaml", true);
  first.name = "List <users>";
  first.status = 200;
  // Shown as `1.234` seconds in JUnit and as `1234 ms` in HTML.
  first.time_ms = 1234;
  first.tests = {test("status is 200", true)};
  report.push(first);
  auto second = item("a/b.kv.yaml", false);
  second.name = "List <users>";
  // Iterations count from zero here and from one in the suite name, so this item becomes
  // `a/b.kv.yaml [2]`.
  second.iteration = 1;
  second.status = 500;
  second.time_ms = 5;
  second.tests = {test("status is 200", false, "expected 500 to equal 200"), test("bare", false)};
  report.push(second);
  auto broken = item("bad.kv.yaml", false);
  // Without a method the HTML cell still has the space that joins method and name, hence `<td>
  // bad.kv.yaml`.
  broken.method = "";
  broken.error = "parse error: bad.kv.yaml: \"x\" & y";
  report.push(broken);
  return report;
}

TEST(ReportJunit, WritesOneSuitePerItem) {
  EXPECT_EQ(junit(sample()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites tests=\"4\" failures=\"3\">\n"
            "  <testsuite name=\"a/b.kv.yaml [1]\" tests=\"1\" failures=\"0\" time=\"1.234\">\n"
            "    <testcase classname=\"a/b.kv.yaml [1]\" name=\"status is 200\"/>\n"
            "  </testsuite>\n"
            "  <testsuite name=\"a/b.kv.yaml [2]\" tests=\"2\" failures=\"2\" time=\"0.005\">\n"
            "    <testcase classname=\"a/b.kv.yaml [2]\" name=\"status is 200\"><failure "
            "message=\"expected 500 to equal 200\"/></testcase>\n"
            "    <testcase classname=\"a/b.kv.yaml [2]\" name=\"bare\"><failure "
            "message=\"\"/></testcase>\n"
            "  </testsuite>\n"
            "  <testsuite name=\"bad.kv.yaml [1]\" tests=\"1\" failures=\"1\" time=\"0.000\">\n"
            "    <testcase classname=\"bad.kv.yaml [1]\" name=\"request\"><failure "
            "message=\"parse error: bad.kv.yaml: &quot;x&quot; &amp; y\"/></testcase>\n"
            "  </testsuite>\n"
            "</testsuites>\n");
}

// Handed to `fmt::format` as an argument, not made part of the format string: the braces of its
// CSS would be read as replacement fields.
const std::string_view kHead =
    "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Kestov report</title>\n<style>\n"
    "body{font:14px -apple-system,sans-serif;margin:2rem;color:#212121}table{border-collapse:"
    "collapse;width:100%}\n"
    "td,th{border-bottom:1px solid #ddd;padding:.5rem;text-align:left;vertical-align:top}ul{"
    "margin:0;padding-left:1rem}\n"
    ".pass{color:#0a7f43}.fail{color:#c0261b}small{color:#777}\n</style>\n<h1>Kestov report</h1>\n";

TEST(ReportHtml, WritesOneRowPerItem) {
  EXPECT_EQ(
      html(sample()),
      fmt::format(
          "{}<p><b class=\"pass\">1 passed</b> &nbsp; <b class=\"fail\">2 failed</b></p>\n"
          "<table><tr><th>Result</th><th>Request</th><th>Status</th><th>Time</th><th>Tests</th>"
          "</tr>\n"
          "<tr><td class=\"pass\">PASS</td><td>GET List &lt;users&gt;<br><small>a/b.kv.yaml"
          "</small></td><td>200</td><td>1234 ms</td><td><ul><li class=\"pass\">status is 200"
          "</li></ul></td></tr>\n"
          "<tr><td class=\"fail\">FAIL</td><td>GET List &lt;users&gt;<br><small>a/b.kv.yaml"
          "</small></td><td>500</td><td>5 ms</td><td><ul><li class=\"fail\">status is 200: "
          "expected 500 to equal 200</li><li class=\"fail\">bare: </li></ul></td></tr>\n"
          "<tr><td class=\"fail\">FAIL</td><td> bad.kv.yaml<br><small>bad.kv.yaml</small></td>"
          "<td>no response</td><td>0 ms</td><td><ul><li class=\"fail\">request: parse error: "
          "bad.kv.yaml: &quot;x&quot; &amp; y</li></ul></td></tr>\n"
          "</table>\n",
          kHead));
}

TEST(ReportEmpty, KeepsTheFrame) {
  const runner::Report empty;
  EXPECT_EQ(junit(empty),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"0\" failures=\"0\">\n"
            "</testsuites>\n");
  EXPECT_EQ(html(empty),
            fmt::format("{}<p><b class=\"pass\">0 passed</b> &nbsp; <b class=\"fail\">0 failed"
                        "</b></p>\n<table><tr><th>Result</th><th>Request</th><th>Status</th>"
                        "<th>Time</th><th>Tests</th></tr>\n</table>\n",
                        kHead));
}

// HTML output differs from the XML escaping here: the line feed and the control character stay as
// they are.
TEST(ReportHtml, KeepsLineBreaksAndControlCharacters) {
  runner::Report report;
  auto one = item("a", false);
  one.tests = {test("two\nlines\x07", false, "x")};
  report.push(one);
  EXPECT_NE(html(report).find("<li class=\"fail\">two\nlines\x07: x</li>"), std::string::npos);
}

class ReportXml : public testing::Scratch {
 protected:
  void SetUp() override {
    // The skip leaves `SetUp` at once, so the base's set-up does not run and gtest passes over the
    // test body.
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xmllint";
    Scratch::SetUp();
  }

  // What an XML reader makes of `xpath` in the file, or "(invalid)".
  std::string read_back(const fs::path& file, std::string_view xpath) {
    // Both values stand between single quotes in the shell command, so neither may contain one.
    const auto command = fmt::format("xmllint --xpath '{}' '{}' 2>/dev/null", xpath,
                                     file.string());
    // The deleter closes the pipe on every way out and waits for the child process.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    std::string out;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
      out.append(buffer, got);
    }
    if (out.ends_with('\n')) out.pop_back();  // xmllint ends what it prints with a line feed
    return out;
  }
};

TEST_F(ReportXml, MessagesSurviveAnXmlReader) {
  // Gathers what an attribute can lose: line breaks, a tab, quotes, markup characters and `\x01`,
  // which XML cannot express. The text read back may differ by that one character alone, leaving
  // `''` at the end.
  const std::string message = "line one\nline two\r\n\tindented \"quoted\" <&> '\x01'";
  runner::Report report;
  auto one = item("dir/x.kv.yaml", false);
  one.iteration = 2;
  one.tests = {test("name\twith\ttabs\x1b", false, message)};
  report.push(one);
  const auto file = write("report.xml", junit(report));

  // Fatal on failure, since values read from a file that is not well formed would say nothing.
  ASSERT_EQ(std::system(fmt::format("xmllint --noout '{}'", file.string()).c_str()), 0);
  EXPECT_EQ(read_back(file, "string(//failure/@message)"),
            "line one\nline two\r\n\tindented \"quoted\" <&> ''");
  EXPECT_EQ(read_back(file, "string(//testcase/@name)"), "name\twith\ttabs");
  EXPECT_EQ(read_back(file, "string(//testsuite/@name)"), "dir/x.kv.yaml [3]");
}

}  // namespace
}  // namespace kestov::report
