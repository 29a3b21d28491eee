#pragma once
// The AI agent's proposed changes to the saved requests of a collection: their JSON form, the
// view of a request the model reads, and `apply`, which writes the changes the user accepted.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "model/request.hpp"

namespace kestov::agent {

inline constexpr std::size_t kMaxProposals = 50;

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
};
nlohmann::ordered_json to_json(const Reply& reply);

// What the tools of one run work on.
struct State {
  std::filesystem::path dir;
  std::vector<Change> proposals;
};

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
