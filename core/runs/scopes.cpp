// Variable layers of a run: building them per request, flattening them for a send.
#include "runs/runner.hpp"

#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "engine/cookies.hpp"
#include "model/request.hpp"
#include "workspace/environments.hpp"
#include "workspace/secrets.hpp"

namespace kestov::runner {

// Turns a session's state and a request into the name-to-text variables of a send. The environment
// and globals layers are built first, each with the scripts' recorded changes applied on top;
// flattening then folds the layers into one map where later writes win, and the session's root,
// permissions and cookie jar are put on the result. A session holds its secret store by plain
// pointer, so the store must outlive it.
Session Session::make(secrets::SecretStore& store) {
  Session session;
  session.secrets = &store;
  session.cookies = std::make_shared<cookies::Jar>();
  return session;
}

// An unset erases the name, and erasing an absent one does nothing, so applying the same changes
// twice gives the same map.
void apply(script::Values& map, const script::ChangeMap& changes) {
  for (const auto& [name, value] : changes) {
    if (value) {
      map.insert_or_assign(name, *value);
    } else {
      map.erase(name);
    }
  }
}

std::string plain(const nlohmann::json& value) {
  // A string goes in bare, since its JSON form would carry quotes and escapes into the variable;
  // the number 5 becomes the text 5.
  if (value.is_string()) return value.get<std::string>();
  return json::dump(value);
}

bool supplies(const Session& session, std::string_view name) {
  const std::string key(name);
  // Changed globals do not count here: the environment's value covers a global of the same name,
  // so its secret is still needed.
  return session.overrides.contains(key) || session.changes.environment.contains(key);
}

Result<Scopes> scopes(const Session& session, const model::Request& request) {
  Scopes scopes;
  if (session.environment) {
    // A name already supplied, by the command line or by an earlier script (value or unset),
    // never needs its secret: the secret store is asked only for what is still missing.
    const auto supplied = [&session](std::string_view name) { return supplies(session, name); };
    if (session.secrets == nullptr) return fail(Error::message("the session has no secret store"));
    const auto& [root, name] = *session.environment;
    auto values = environments::values(root, name, request, supplied, *session.secrets,
                                       &scopes.revealed);
    if (!values) return fail(std::move(values).error());
    scopes.environment = std::move(*values);
  }
  // Runs without a chosen environment too, so names set by scripts still resolve.
  apply(scopes.environment, session.changes.environment);
  for (const auto& [name, value] : session.globals) scopes.globals.emplace(name, value);
  apply(scopes.globals, session.changes.globals);
  return scopes;
}

env::Environment Scopes::flatten(const nlohmann::json& data, const Map& overrides) const {
  env::Environment flat = env::Environment::make();
  auto& values = flat.values;
  // Weakest layer first: a host of a in globals, b in environment and c in overrides ends as c.
  for (const auto& [name, value] : globals) values.insert_or_assign(name, value);
  for (const auto& [name, value] : environment) values.insert_or_assign(name, value);
  if (data.is_object()) {
    for (const auto& [name, value] : data.items()) values.insert_or_assign(name, plain(value));
  }
  for (const auto& [name, value] : variables) values.insert_or_assign(name, value);
  for (const auto& [name, value] : overrides) values.insert_or_assign(name, value);
  return flat;
}

env::Environment rooted(env::Environment environment, const Session& session) {
  if (session.root) {
    environment.root = session.root;
  } else if (session.environment) {
    environment.root = session.environment->first;
  } else {
    environment.root.reset();
  }
  environment.approved = session.approved;
  environment.allow_files = session.allow_files;
  environment.allow_commands = session.allow_commands;
  environment.cookies = session.cookies;
  environment.network = session.network;
  environment.max_decoded = session.max_decoded;
  return environment;
}

Result<env::Environment> variables(const Session& session, const model::Request& request) {
  auto layers = scopes(session, request);
  if (!layers) return fail(std::move(layers).error());
  // The empty object stands for no data row.
  return rooted(layers->flatten(nlohmann::json::object(), session.overrides), session);
}

}  // namespace kestov::runner
