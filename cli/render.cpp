#include "cli/render.hpp"

#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/http.hpp"
#include "engine/response.hpp"
#include "engine/ws.hpp"
#include "runs/flow.hpp"
#include "runs/load.hpp"
#include "runs/runner.hpp"

namespace kestov {

namespace {

// How one layout writes a test's line: "ok  " or "FAIL" after `indent`, two spaces, the name,
// then `before_error` and the error (when it failed, or always with `error_when_passed`).
struct TestLine {
  std::string_view indent;
  bool name_keeps_line_feeds;
  std::string_view before_error;
  bool error_when_passed;
};
// `run` shows a lone outcome on standard error, each test's error column always there.
constexpr TestLine kOutcomeTest{"", true, "  ", true};
// `test` lists tests under their item, the error after a colon only when one failed.
constexpr TestLine kItemTest{"        ", false, ": ", false};

void format_test(std::string& out, const script::TestResult& test, const TestLine& line) {
  // Test texts can quote a response: escaped like every error line.
  fmt::format_to(std::back_inserter(out), "{}{}  {}", line.indent, test.passed ? "ok  " : "FAIL",
                 text::printable(test.name, line.name_keeps_line_feeds));
  if (!test.passed || line.error_when_passed) {
    fmt::format_to(std::back_inserter(out), "{}{}", line.before_error,
                   text::printable(test.error.value_or(""), true));
  }
  out += '\n';
}

}  // namespace

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void print_response(const http::Response& response) {
  fmt::print(stderr, "{} {}  \u00b7  {} ms  \u00b7  {} B\n", response.status, response.status_text,
             response.time_ms, response.size_bytes);
  // An event stream is the server's live text; on a terminal its escapes would be obeyed.
  if (stdout_is_terminal() && http::headers_say_stream(response.headers)) {
    fmt::print(stdout, "{}\n", text::printable(response.body, true));
  } else {
    // Written as it is: formatting would first copy the whole body into a buffer.
    std::fwrite(response.body.data(), 1, response.body.size(), stdout);
    std::fputc('\n', stdout);
  }
  // Flushed at once so the body stands between the lines around it when both streams
  // share one terminal or pipe.
  std::fflush(stdout);
}

bool print_outcome(const runner::Outcome& outcome) {
  // Logs, test texts and errors can quote a response: escaped like every error line.
  for (const std::string& line : outcome.logs) {
    fmt::print(stderr, "log: {}\n", text::printable(line, true));
  }
  if (outcome.response) print_response(*outcome.response);
  for (const script::TestResult& test : outcome.tests) {
    std::string line;
    format_test(line, test, kOutcomeTest);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (outcome.error) {
    fmt::print(stderr, "error: {}\n", text::printable(*outcome.error, true));
  }
  return outcome.passed();
}

void print_item(const runner::Item& item) {
  std::string out;
  const auto to = std::back_inserter(out);
  const std::string status = item.status ? std::to_string(*item.status) : "-";
  // File names and the texts that quote them are shown escaped: a name with a newline or
  // a terminal escape must not split a line or repaint the screen. Logs stay as written.
  fmt::format_to(to, "{}  [{}] {} {}  ({}, {} ms)\n", item.passed ? "PASS" : "FAIL",
                 item.iteration + 1, text::printable(item.method), text::printable(item.path),
                 status, item.time_ms);
  for (const auto& log : item.logs) fmt::format_to(to, "        log: {}\n", log);
  if (item.error) fmt::format_to(to, "        {}\n", text::printable(*item.error, true));
  for (const auto& test : item.tests) format_test(out, test, kItemTest);
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Shown as soon as the item is done, also when the output goes to a pipe or a CI log.
  std::fflush(stdout);
}

void print_counts(const runner::Report& report) {
  fmt::print(stdout, "\n{} passed, {} failed\n", report.passed, report.failed);
  std::fflush(stdout);
}

void print_summary(const load::Summary& summary) {
  std::string out;
  const auto to = std::back_inserter(out);
  fmt::format_to(to, "{} requests, {} failed, {:.1f}/s over {:.1f} s\n", summary.requests,
                 summary.failed, summary.per_second, summary.seconds);
  fmt::format_to(to, "ms: min {}  avg {}  p50 {}  p90 {}  p95 {}  p99 {}  max {}\n",
                 summary.min_ms, summary.average_ms, summary.p50_ms, summary.p90_ms,
                 summary.p95_ms, summary.p99_ms, summary.max_ms);
  for (const auto& [code, count] : summary.statuses) fmt::format_to(to, "{}: {}\n", code, count);
  for (const auto& [text, count] : summary.errors) fmt::format_to(to, "{} x {}\n", count, text);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void print_flow(const flow::Report& report) {
  std::string out;
  const auto to = std::back_inserter(out);
  for (const flow::Ran& ran : report.steps) {
    const std::string status = ran.status ? std::to_string(*ran.status) : "-";
    fmt::format_to(to, "{}  {}  {}  {} ms\n", ran.passed ? "ok  " : "FAIL", ran.request, status,
                   ran.time_ms);
    for (const std::string& problem : ran.problems) fmt::format_to(to, "      {}\n", problem);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void EventPrinter::operator()(const ws::Event& event) {
  if (event.kind == ws::kIn) {
    // A pipe gets the message's bytes as they came; a terminal would obey escapes in them.
    fmt::print(stdout, "{}\n", on_terminal ? text::printable(event.text, true) : event.text);
    std::fflush(stdout);  // a pipe sees each message as it comes
    return;
  }
  // Close reasons and errors are the server's words.
  fmt::print(stderr, "{}: {}\n", event.kind, text::printable(event.text, true));
  if (event.kind == ws::kError) ok = false;
}

}  // namespace kestov
