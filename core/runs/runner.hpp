#pragma once
// Running saved requests with their scripts: the state a whole run shares (`Session`), the
// variable layers each request sees (`Scopes`) and how they flatten into the send context.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "model/network.hpp"
#include "runs/script.hpp"
#include "workspace/env.hpp"

namespace kestov::model { struct Request; }
namespace kestov::secrets { class SecretStore; }
namespace kestov::cookies { class Jar; }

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

  // A session over `store` with a new empty cookie jar and everything else empty or off.
  static Session make(secrets::SecretStore& store);
};

// The variable layers one executed request sees, each ordered by name.
struct Scopes {
  script::Values environment;  // the environment's values with the session's changes applied
  script::Values globals;      // the session's globals with its changes applied
  script::Values variables;    // run-local; empty when the request starts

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

}  // namespace kestov::runner
