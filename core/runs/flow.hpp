#pragma once
// Saved flows: `flows/NAME.flow.yaml` files of a collection, whose steps run saved requests one
// after another, pass captured response values to later steps and branch on pass or fail.
// Files are read with the strict record reader; a run goes through `runner::execute` over one
// session, so cookies and variable changes carry from step to step.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/tree.hpp"

namespace kestov::http { struct Response; }
namespace kestov::runner { struct Session; }

namespace kestov::flow {

inline constexpr std::string_view kFolder = "flows";
inline constexpr std::string_view kExtension = ".flow.yaml";
// Flow names become file names; this keeps them well inside every file system's limit.
inline constexpr std::size_t kMaxNameBytes = 80;
// A flow whose targets loop would otherwise send requests (possibly writes) forever.
inline constexpr std::uint64_t kMaxSteps = 100;
// A pause longer than this is taken for a typo: a flow is no scheduler.
inline constexpr std::chrono::milliseconds kMaxDelay{60'000};

struct Capture {
  std::string variable;  // receives the value, trimmed; empty: the capture is skipped
  std::string from;      // what `find` reads
  friend bool operator==(const Capture&, const Capture&) = default;
};

struct Step {
  std::string id;       // what `on_pass` and `on_fail` point at; the first of equal ids wins
  std::string request;  // "/"-separated path of a request file below the collection folder
  std::uint64_t delay_ms = 0;  // pause before the send, at most kMaxDelay
  std::vector<Capture> capture;
  std::string on_pass;  // "next", "stop" or a step id; empty: "next"
  std::string on_fail;  // "next", "stop" or a step id; empty: "stop"
  friend bool operator==(const Step&, const Step&) = default;
};

struct Flow {
  std::vector<Step> steps;  // in file order; the first runs first
  friend bool operator==(const Flow&, const Flow&) = default;
};

// The flow in a YAML text: unknown keys skipped, duplicate, missing and mistyped fields refused
// with the reader's text and position; an empty document is a flow without steps.
[[nodiscard]] Result<Flow> from_yaml(std::string_view text);
// The flow record in a document tree (YAML or JSON rules by the node's origin): a mapping whose
// `steps` may be left out.
[[nodiscard]] Result<Flow> from_tree(const tree::Node& node);
// The form both the file and the desktop write: `steps`, each step with `id` and `request`,
// then `delay_ms`, `capture`, `on_pass` and `on_fail` only when they are not empty or 0.
tree::Node to_tree(const Flow& flow);
[[nodiscard]] Result<std::string> to_yaml(const Flow& flow);

// `folder/flows/<trimmed name>.flow.yaml`. Refuses a name that is empty after trimming, longer
// than kMaxNameBytes, starts with "." or holds anything but letters, digits (any script),
// spaces, "-", "_" and "."; and a `flows` folder or flow file that is a symbolic link.
[[nodiscard]] Result<std::filesystem::path> file(const std::filesystem::path& folder,
                                                 std::string_view name);
// The names of the flow files in `folder/flows`, in byte order; none when it does not exist.
[[nodiscard]] Result<std::vector<std::string>> list(const std::filesystem::path& folder);
// The named flow. Parse errors read "<name as given>: <reader's text>".
[[nodiscard]] Result<Flow> load(const std::filesystem::path& folder, std::string_view name);
// Writes the named flow whole (a temporary file, then rename), creating the `flows` folder
// when needed; a failed write leaves the old file as it was.
[[nodiscard]] Result<void> save(const std::filesystem::path& folder, std::string_view name,
                                const Flow& flow);
// Removes the named flow's file; a missing file is an error.
[[nodiscard]] Result<void> remove(const std::filesystem::path& folder, std::string_view name);

// The text of one value of `response`: "status", "header.<name>" (any letter case of the name)
// or a path into the JSON body such as data.items[0].id. Absent when there is no such value.
std::optional<std::string> find(const http::Response& response, std::string_view from);

// --- running a flow ---

// One executed step.
struct Ran {
  std::string step;     // the step's id
  std::string request;  // the step's request path
  std::vector<std::string> problems;  // why it failed, in the order found
  std::vector<std::pair<std::string, std::string>> captured;  // (variable, value), in order
  std::uint64_t time_ms = 0;           // 0 without a response
  std::optional<std::uint16_t> status;  // absent without a response
  bool passed = false;
};

struct Report {
  std::vector<Ran> steps;  // in execution order: a step that ran twice is listed twice
  bool passed = true;      // every executed step passed
};

// The bounds of one run; tests shorten them.
struct Limits {
  std::uint64_t steps = kMaxSteps;
  std::chrono::milliseconds delay = kMaxDelay;
};

// Runs `flow` in `session` (whose cookies and changes it updates), loading each step's request
// from `folder` with its folder settings. Captured values become environment changes of the
// session, never writes to an environment file. Fails before sending anything when a target
// names no step, and with the loop message, returning none of its steps, when it would run
// one step more than `limits.steps`; the session must outlive the coroutine. The steps'
// problems show every value the run read from the secret store masked.
[[nodiscard]] boost::asio::awaitable<Result<Report>> run(Flow flow, runner::Session& session,
                                                         std::filesystem::path folder,
                                                         Limits limits = {});

}  // namespace kestov::flow
