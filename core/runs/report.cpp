/*
 * Turns a finished run into text in two formats through one shared step: each item is reduced to
 * named cases, and both the XML and the HTML output list those cases. Text taken from the run is
 * escaped where it is written, with `escape` for XML and `text::html_escape` for HTML. No state is
 * kept between calls and the report is only read, so the two outputs can be made in either order.
 */
#include "runs/report.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "base/text.hpp"
#include "runs/runner.hpp"

namespace kestov::report {
namespace {

// Tests whether a failure is present, not whether it has text, so a case that failed with an empty
// message still counts.
std::size_t failures(const std::vector<Case>& cases) {
  std::size_t count = 0;
  for (const auto& c : cases) count += c.failure.has_value();
  return count;
}

// Whole milliseconds as seconds with three decimals, in integers so no rounding creeps in.
std::string seconds(std::uint64_t ms) { return fmt::format("{}.{:03}", ms / 1000, ms % 1000); }

void append_suite(std::string& out, const runner::Item& item, const std::vector<Case>& cases) {
  // Iterations count from 0 but are shown from 1: path "a.yaml" in iteration 0 becomes "a.yaml
  // [1]". The name is escaped once here and reused as each case's classname, so it must not be
  // escaped again.
  const auto suite = escape(fmt::format("{} [{}]", item.path, item.iteration + 1));
  fmt::format_to(std::back_inserter(out),
                 "  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" time=\"{}\">\n", suite,
                 cases.size(), failures(cases), seconds(item.time_ms));
  for (const auto& c : cases) {
    if (!c.failure) {
      fmt::format_to(std::back_inserter(out), "    <testcase classname=\"{}\" name=\"{}\"/>\n",
                     suite, escape(c.name));
      continue;
    }
    fmt::format_to(std::back_inserter(out),
                   "    <testcase classname=\"{}\" name=\"{}\"><failure message=\"{}\"/>"
                   "</testcase>\n",
                   suite, escape(c.name), escape(*c.failure));
  }
  out += "  </testsuite>\n";
}

void append_row(std::string& out, const runner::Item& item) {
  std::string list;
  for (const auto& c : cases(item)) {
    if (!c.failure) {
      list += fmt::format("<li class=\"pass\">{}</li>", text::html_escape(c.name));
    } else {
      list += fmt::format("<li class=\"fail\">{}: {}</li>", text::html_escape(c.name),
                          text::html_escape(*c.failure));
    }
  }
  // Either digits or fixed words, so it goes into the page unescaped.
  const std::string status = item.status ? std::to_string(*item.status) : "no response";
  fmt::format_to(std::back_inserter(out),
                 "<tr><td class=\"{}\">{}</td><td>{} {}<br><small>{}</small></td><td>{}</td>"
                 "<td>{} ms</td><td><ul>{}</ul></td></tr>\n",
                 item.passed ? "pass" : "fail", item.passed ? "PASS" : "FAIL",
                 text::html_escape(item.method), text::html_escape(item.name), text::html_escape(item.path),
                 status, item.time_ms, list);
}

constexpr std::string_view kPageHead =
    "<!doctype html>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Kestov report</title>\n"
    "<style>\n"
    "body{font:14px -apple-system,sans-serif;margin:2rem;color:#212121}"
    "table{border-collapse:collapse;width:100%}\n"
    "td,th{border-bottom:1px solid #ddd;padding:.5rem;text-align:left;vertical-align:top}"
    "ul{margin:0;padding-left:1rem}\n"
    ".pass{color:#0a7f43}.fail{color:#c0261b}small{color:#777}\n"
    "</style>\n"
    "<h1>Kestov report</h1>\n";

}  // namespace

std::vector<Case> cases(const runner::Item& item) {
  std::vector<Case> out;
  out.reserve(item.tests.size() + 1);
  if (item.error) out.push_back({"request", *item.error});
  for (const auto& test : item.tests) {
    if (test.passed) {
      out.push_back({test.name, std::nullopt});
    } else {
      // The empty text keeps the failure present; passing on a missing error as it is would turn
      // the failed test into a passed case.
      out.push_back({test.name, test.error.value_or("")});
    }
  }
  // Keeps the list from ever being empty, so a request without tests still counts in the totals.
  // Without a status the failure reads "HTTP status 0".
  if (out.empty()) {
    if (item.passed) {
      out.push_back({"request succeeds", std::nullopt});
    } else {
      out.push_back({"request succeeds", fmt::format("HTTP status {}", item.status.value_or(0))});
    }
  }
  return out;
}

// The root element carries the totals ahead of its children, so the suites are built in their own
// string while the counts add up.
std::string junit(const runner::Report& report) {
  std::string suites;
  std::size_t total = 0;
  std::size_t failed = 0;
  for (const auto& item : report.items) {
    const auto item_cases = cases(item);
    total += item_cases.size();
    failed += failures(item_cases);
    append_suite(suites, item, item_cases);
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"{}\" failures=\"{}\">\n"
      "{}</testsuites>\n",
      total, failed, suites);
}

std::string html(const runner::Report& report) {
  std::string out(kPageHead);
  // These numbers count items, whereas `junit` counts cases: one item with three tests adds 1 here
  // and 3 there.
  fmt::format_to(std::back_inserter(out),
                 "<p><b class=\"pass\">{} passed</b> &nbsp; <b class=\"fail\">{} failed</b></p>\n",
                 report.passed, report.failed);
  out += "<table><tr><th>Result</th><th>Request</th><th>Status</th><th>Time</th>"
         "<th>Tests</th></tr>\n";
  for (const auto& item : report.items) append_row(out, item);
  out += "</table>\n";
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Inside the switch, `continue` moves on to the next byte of the text, so a replaced character
    // is not also appended raw below.
    switch (byte) {
      case '\n': out += "&#10;"; continue;
      case '\r': out += "&#13;"; continue;
      case '\t': out += "&#9;"; continue;
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      default: break;
    }
    if (byte < 0x20) continue;  // no XML 1.0 document may hold the other C0 controls
    // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not characters XML allows either.
    if (byte == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      // Skips two bytes and the loop's own step the third, dropping the whole sequence.
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace kestov::report
