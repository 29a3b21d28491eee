#pragma once
// Pre-request and test scripts: one run of user JavaScript against the `pm` API in a fresh
// QuickJS engine, with the run's state crossing in and out as one JSON text each way.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/tree.hpp"
#include "engine/response.hpp"
#include "model/request.hpp"

namespace kestov::script {

// Name-to-text maps are ordered so the JSON written into the engine lists members in byte order.
using Values = std::map<std::string, std::string>;

struct Info {
  std::string request_name;
  std::uint64_t iteration = 0;        // counted from 0
  std::uint64_t iteration_count = 1;  // at least 1
  std::string event_name;             // "prerequest" or "test" from the runner
  friend bool operator==(const Info&, const Info&) = default;
};

// Everything a script may see. The records cross into the engine in their JSON forms.
struct Input {
  model::Request request;
  std::optional<http::Response> response;  // none for a pre-request script
  Values environment;
  Values globals;
  nlohmann::json data = nlohmann::json::object();  // the data row: name to any JSON value
  Values variables;                                // run-local variables
  std::optional<std::string> env_name;
  Info info;
  Values cookies;  // cookie name to value for the request's URL
};

// One side of the recorded changes: a value that was set, or nullopt for an unset.
using ChangeMap = std::map<std::string, std::optional<std::string>>;

struct Changes {
  ChangeMap environment;
  ChangeMap globals;
  // Every entry of `newer` replaces this record's entry of the same name, value or unset alike.
  void merge(const Changes& newer);
  friend bool operator==(const Changes&, const Changes&) = default;
};

// The changes record from its JSON form: `environment` and `globals`, each a map of name to
// text or null (an unset); both optional, unknown keys skipped, a name given twice refused.
[[nodiscard]] Result<Changes> changes_from_tree(const tree::Node& node);

struct TestResult {
  std::string name;
  bool passed = false;
  std::optional<std::string> error;  // set when the test failed
  friend bool operator==(const TestResult&, const TestResult&) = default;
};

struct Output {
  model::Request request;  // the request after the script's edits
  Values variables;                // the run-local variables after the script
  Changes changes;
  std::vector<TestResult> tests;
  std::vector<std::string> logs;  // console lines
};

// The bounds of one run. Tests shorten the times; production uses the defaults.
struct Limits {
  std::size_t memory = 64 * 1024 * 1024;  // engine heap, bytes
  std::size_t stack = 512 * 1024;         // engine stack, bytes
  // Measured from the start of the run; exactly this long does not stop it.
  std::chrono::milliseconds time{5000};
  // Collecting the results runs the prelude over objects the script could tamper with
  // (getters, replaced built-ins), so it gets a budget of its own instead of none.
  std::chrono::milliseconds closing{5000};
  // Extra heap for collecting results after the script used its whole allowance.
  std::size_t closing_memory = 16 * 1024 * 1024;
  // The largest response body a test script is given. The body crosses into the engine inside
  // the input's JSON text and is parsed there again, so a body of a quarter of the heap is
  // about the most a script can still work on; a larger one fails the script unread.
  std::size_t body = 16 * 1024 * 1024;
};

// A test name, a failure text or an exception text longer than this keeps only its first bytes
// (text::cut): a failure quoting a 1 MB body, over thousands of data rows, would otherwise fill
// memory and every report with copies of it.
inline constexpr std::size_t kMaxTextBytes = 4096;

// Runs `code` against `input` on the calling thread and blocks for the script's duration.
// A script that throws or passes a limit is not an Error: it yields an Output whose last test,
// "{event} script", failed. An Error means nothing of the run is kept.
[[nodiscard]] Result<Output> run(std::string_view code, const Input& input,
                                 const Limits& limits = {});

// Starts making an engine ahead, on a thread of its own, for a run of `code` that is coming (a
// test script while its request is in flight), and compiling `code` in it; returns at once.
// Each engine still serves one run only. Runs work without it: they make their own engine when
// none is ready, and compile code no ready engine holds.
void prepare(std::string_view code);

// Runs of scripts follow one another without engines made ahead (a request's pre-request and
// test scripts in `kestov run`): the next engine made is kept as it was before its run and
// copied back into the same memory for each later run under the same memory limit, a fraction
// of the cost of making one. Each run still has an engine in the state a fresh one has.
void in_turn();

// The plain-kind Error carrying a failure's own message text unchanged.
Error fail(std::string_view message);

// The compact JSON text written into the engine as `__input`, keys in the fixed order. With
// `body_apart` the response's body is written as "", for an engine given the body as a string
// of its own (no escaping and parsing of a large body).
[[nodiscard]] Result<std::string> write_input(const Input& input, bool body_apart = false);

// Reads the closing function's JSON text: all five keys required, unknown keys ignored, a key
// given twice (at any depth) or anything but white space after the document is an error. The
// request is read back with the request's own strict JSON rules; with `given` (the request the
// engine was given), a null request is that one, which the script never reached.
[[nodiscard]] Result<Output> read_output(std::string_view text,
                                         const model::Request* given = nullptr);

}  // namespace kestov::script
