#pragma once
// The AI agent: the conversation loop with the user's provider, the four tools the model may
// call (list and read the saved requests, propose an edit or a new request), the proposed
// changes with their JSON form, and `apply`, which writes the changes the user accepted. The
// loop and the tools only read the collection; nothing is written before `apply`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/ai.hpp"
#include "base/error.hpp"
#include "model/request.hpp"

namespace kestov::tree { struct Node; }

namespace kestov::agent {

inline constexpr std::size_t kMaxProposals = 50;
// Provider calls of one run; the tools of the last answer still run.
inline constexpr int kMaxSteps = 25;

// One proposed change: an edit of the request at `path`, or a new request in `folder`.
struct Change {
  std::string path;                    // empty for a new request
  std::string folder;                  // checked folder of a new request; empty for an edit
  std::optional<model::Request> base;  // the saved request the edit was made against
  model::Request request;              // the proposal, hidden values restored
  std::string before;                  // agent view of `base`
  std::string after;                   // agent view of `request`
  std::vector<std::string> warnings;
};

nlohmann::ordered_json to_json(const Change& change);
[[nodiscard]] Result<Change> change_from_json(const nlohmann::ordered_json& value);

struct Reply {
  std::string reply;
  std::vector<Change> changes;
  // What went wrong after proposals were made (a provider call that failed mid-run), so the
  // user still sees them, with the reason.
  std::vector<std::string> warnings;
};
nlohmann::ordered_json to_json(const Reply& reply);

// What the tools of one run work on.
struct State {
  std::filesystem::path dir;
  std::vector<Change> proposals;
};

// What the model passes to every tool; a member not given (absent or null) changes nothing.
struct Field {
  std::string key;
  std::string value;
  bool enabled = true;
};
struct Edit {
  std::optional<std::string> path;
  std::optional<std::string> folder;
  std::optional<std::string> name;
  std::optional<std::string> method;
  std::optional<std::string> url;
  std::optional<std::vector<Field>> headers;
  std::optional<std::vector<Field>> path_vars;
  std::optional<std::string> body;
  std::optional<std::string> pre_request;
  std::optional<std::string> tests;
};
// An object with only these members (or an array of them in order); other members are refused.
[[nodiscard]] Result<Edit> edit_from_tree(const tree::Node& node);

// The result text of one tool call; `failed` when it is an error's text.
struct ToolResult {
  std::string text;
  bool failed = false;
};
// Runs the tool `name` on `input`. A failure is a result for the model, never the run's.
ToolResult call_tool(State& state, std::string_view name, const tree::Node& input);

// The loop with the provider: at most kMaxSteps calls, each answer's tool calls run in order
// and answered in the next call. A failed call ends the run; with proposals made, they are
// answered with the failure as a warning instead of being lost.
[[nodiscard]] boost::asio::awaitable<Result<Reply>> run(ai::Provider provider,
                                                        std::filesystem::path dir,
                                                        std::string instruction);

// Applies an edit to `target`; hidden values ("<redacted>") given back in headers and path
// variables are taken from `reference`, and an address or body that holds one is refused.
[[nodiscard]] Result<void> keep_hidden(model::Request& target, const Edit& edit,
                                       const model::Request& reference);
[[nodiscard]] Result<std::vector<model::Header>> keep_hidden_fields(
    const std::vector<Field>& fields, const std::vector<model::Header>& references);
// Builds the change with its warnings and stores it: in place of an earlier proposal for the
// same path, else appended while fewer than kMaxProposals are held.
[[nodiscard]] Result<std::string> propose(State& state, std::string path, std::string folder,
                                          std::optional<model::Request> base,
                                          model::Request request);
// The variable names the request's address, body, headers and path variables refer to.
std::vector<std::string> variables(const model::Request& request);

// The request as the run sees it: its own proposal for `path`, else the saved file.
[[nodiscard]] Result<model::Request> current(const State& state, std::string_view path);
// The request without its saved example, secrets hidden, as request YAML ("" when unwritable).
std::string view(const model::Request& request);
// `folder` trimmed of white space and "/" at its ends; refused when a component is empty,
// starts with ".", holds ":" or "\", or is a link below `dir`.
[[nodiscard]] Result<std::string> check_folder(const std::filesystem::path& dir,
                                               std::string_view folder);
// Scheme, host and port of an address: everything before the first "/", "?" or "#" after "://".
std::string server(std::string_view address);

// What `apply` wrote (collection-relative paths) and skipped ("name: reason"), in change order.
struct Applied {
  std::vector<std::string> written;
  std::vector<std::string> skipped;
};
// Writes each change whose file still equals its base; a skip never stops the others.
Applied apply(const std::filesystem::path& dir, const std::vector<Change>& changes);

}  // namespace kestov::agent
