#pragma once
// Run reports: a collection run's result as JUnit XML for CI systems and as a self-contained
// HTML page for people. Pure text rendering; nothing here can fail.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestov::runner {
struct Item;
struct Report;
}  // namespace kestov::runner

namespace kestov::report {

// One test case of an executed request; no failure means it passed, and an empty failure is a
// failure without text.
struct Case {
  std::string name;
  std::optional<std::string> failure;
  friend bool operator==(const Case&, const Case&) = default;
};

// The cases of one item: its error first (as "request"), then its tests; an item with neither
// gets the single case "request succeeds".
std::vector<Case> cases(const runner::Item& item);

std::string junit(const runner::Report& report);
std::string html(const runner::Report& report);

// Escapes for XML text and attributes. Characters XML cannot carry are dropped; line feed,
// carriage return and tab become character references, since a reader turns them raw into
// spaces inside an attribute, and messages must survive the trip intact.
std::string escape(std::string_view text);

}  // namespace kestov::report
