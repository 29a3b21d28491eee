#pragma once
// Running saved requests with their scripts: the state a whole run shares (`Session`), the
// variable layers each request sees (`Scopes`) and how they flatten into the send context;
// the execution of one request (`execute`) and the records of a run's report.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "engine/response.hpp"
#include "model/network.hpp"
#include "runs/script.hpp"
#include "workspace/env.hpp"

namespace kestov::model { struct Request; }
namespace kestov::secrets { class SecretStore; }
namespace kestov::cookies { class Jar; }
namespace kestov::url { struct Parsed; }

namespace kestov::runner {

using Map = std::unordered_map<std::string, std::string>;

// The state of one run, used by each of its requests in order on one task.
struct Session {
  std::vector<std::string> approved;  // approval keys the user allowed
  network::Network network;
  Map globals;    // global variables the caller gives
  Map overrides;  // command-line values: they win over every other layer
  secrets::SecretStore* secrets = nullptr;  // not owned; must outlive the session
  std::shared_ptr<cookies::Jar> cookies;    // shared by every request of the session
  // The selected environment: collection root and environment name.
  std::optional<std::pair<std::filesystem::path, std::string>> environment;
  std::optional<std::filesystem::path> root;  // set explicitly by callers such as the MCP server
  // Every variable change the session's scripts made: per name the newest value or an unset.
  // Kept in memory only; no environment file is ever rewritten from it.
  script::Changes changes;
  bool allow_files = false;
  bool allow_commands = false;
  std::uint64_t max_decoded = 0;  // see env::Environment::max_decoded
  // Asked about each request as its pre-request script left it, just before the send: a text
  // refuses the send and becomes the execution's error. Empty: every request may go.
  std::function<std::optional<std::string>(const model::Request&)> refuse;
  // Values read from the secret store (environment secrets, OAuth access tokens) in this
  // session. Every failure and error text the run reports shows them masked.
  std::vector<std::string> revealed;
  // Whether a request's script engines are made ahead on the engines' own thread while it is
  // prepared and sent. A process that runs a single request is done sooner making its one
  // engine itself once the answer is in: starting that thread costs more than it hides.
  bool engines_ahead = true;

  // A session over `store` with a new empty cookie jar and everything else empty or off.
  static Session make(secrets::SecretStore& store);
};

// The variable layers one executed request sees, each ordered by name.
struct Scopes {
  script::Values environment;  // the environment's values with the session's changes applied
  script::Values globals;      // the session's globals with its changes applied
  script::Values variables;    // run-local; empty when the request starts
  std::vector<std::string> revealed;  // the environment's values that came from the store

  // One map, later layers winning: globals, environment, the data row (values as text), the
  // run-local variables, the overrides. The rest of the Environment is empty or off.
  env::Environment flatten(const nlohmann::json& data, const Map& overrides) const;
};

// The layers for `request`. Secrets of the selected environment are read only for names the
// request uses that neither the overrides nor an earlier script already supply.
[[nodiscard]] Result<Scopes> scopes(const Session& session, const model::Request& request);

// `environment` completed from the session: root (the session's, else the selected
// environment's), approvals, permissions, the shared cookie jar and the network settings.
env::Environment rooted(env::Environment environment, const Session& session);

// Every variable of `request` as a completed Environment, for a send outside the runner.
[[nodiscard]] Result<env::Environment> variables(const Session& session,
                                                 const model::Request& request);

// A JSON string's text without quotes; any other value as its compact JSON.
std::string plain(const nlohmann::json& value);

// Applies one side of a script's changes to `map`: null removes the name, a text sets it.
void apply(script::Values& map, const script::ChangeMap& changes);

// --- executing one request ---

// What one executed request came to. Whatever went wrong is recorded here; execution itself
// never fails.
struct Outcome {
  std::vector<script::TestResult> tests;  // the pre-request script's, then the test script's
  std::vector<std::string> logs;          // console lines, pre-request script first
  std::optional<http::Response> response;  // when the send succeeded
  std::optional<std::string> error;  // the text of the error that ended the execution early

  // False with an error or a failed test; true with tests that all passed; without any test,
  // whether the status is below 400.
  bool passed() const;
};

// Which pass over a data file a request runs in.
struct Iteration {
  const nlohmann::json* row = nullptr;  // the data row (name to JSON value); null: no row
  std::uint64_t index = 0;              // counted from 0
  std::uint64_t count = 1;              // at least 1
};

// The road of one request: its scopes, the pre-request script, the OAuth token, the send and
// the test script. `request` is the request as loaded, folder settings applied. What the
// pre-request script does to the request is what gets sent. Updates the session's cookie jar
// and recorded changes; scripts run synchronously on the calling thread, so one session
// serves its requests one after another. The request and data row are taken by value, so the
// coroutine never outlives what it reads; the session must outlive it.
boost::asio::awaitable<Outcome> execute(Session& session, model::Request request,
                                        nlohmann::json data, std::uint64_t iteration,
                                        std::uint64_t count);
// One request outside any data file: no row, the only pass.
inline boost::asio::awaitable<Outcome> execute(Session& session, model::Request request) {
  return execute(session, std::move(request), nlohmann::json::object(), 0, 1);
}

// One script of `request` (event "prerequest" or "test"): runs `code` and folds its result
// into `scopes`, the session's recorded changes and `outcome`. The script sees the session's
// cookies for `address` (none when it is null or no URL). Returns the request as the script
// left it; an Error means the script could not run and nothing of it was kept.
[[nodiscard]] Result<model::Request> script_step(Session& session, Scopes& scopes,
                                                 const model::Request& request,
                                                 const http::Response* response,
                                                 const Iteration& iteration,
                                                 std::string_view event, std::string_view code,
                                                 const url::Parsed* address, Outcome& outcome);

// One executed request of a collection run.
struct Item {
  std::string path;    // collection-relative, "/"-separated
  std::string name;    // the path when the file could not be loaded
  std::string method;  // "" when the file could not be loaded
  std::vector<script::TestResult> tests;
  std::vector<std::string> logs;
  std::optional<std::string> error;
  std::uint64_t iteration = 0;  // the data row's index
  std::uint64_t time_ms = 0;    // 0 without a response
  std::optional<std::uint16_t> status;
  bool passed = false;
};

struct Report {
  std::vector<Item> items;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;

  // Appends the item and raises the count its verdict names.
  void push(Item item);
};

// Adds `value` to what the session's outputs mask: once, and never an empty one.
void reveal(Session& session, std::string value);
// Whether the session already holds a value for the environment variable `name` (from the
// command line, or set or unset by an earlier script), so its secret is never read.
bool supplies(const Session& session, std::string_view name);

// `text` with the session's revealed values masked.
std::string masked(const Session& session, std::string_view text);
// Masks the session's revealed values in the test names, failure texts and errors of the
// outcome, the item, or of every item; console logs and the response stay as they came.
void mask(Outcome& outcome, const Session& session);
void mask(Item& item, const Session& session);
void mask(Report& report, const Session& session);

}  // namespace kestov::runner
