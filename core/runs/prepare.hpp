#pragma once
// The road from a saved request file to a request ready to run: the file read, the collection
// root above it found, the settings of its folders applied and the run session built. The
// command line's subcommands take the whole road; the desktop takes the folder-settings step
// with the same path check.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "model/network.hpp"
#include "model/request.hpp"
#include "runs/runner.hpp"

namespace kestov::secrets { class SecretStore; }

namespace kestov::runner {

// What a run session is made of besides its secret store.
struct Settings {
  std::vector<std::pair<std::string, std::string>> overrides;  // in order; a later one wins
  network::Network network;
  bool allow_files = false;
  bool allow_commands = false;
  std::optional<std::string> env;  // the environment's name; none: no environment
};

// A run session over `store` with the settings' values, network settings and permissions, and
// with an environment the environment of `root`, which must exist and parse (its values are
// read when a request needs them). `store` must outlive the session.
[[nodiscard]] Result<Session> session(secrets::SecretStore& store,
                                      const std::optional<std::filesystem::path>& root,
                                      const Settings& settings);

// The request as it is sent: the settings of every `_folder.yaml` between the collection root
// and the file applied, along the file's real place (links followed). Without a root, or for a
// file that does not lie under it, the request is sent as saved.
[[nodiscard]] Result<model::Request> inherited(const std::optional<std::filesystem::path>& root,
                                               const std::filesystem::path& file,
                                               const model::Request& request);

// A saved request with its folder settings, and the collection root it was found in.
struct Saved {
  model::Request request;
  std::optional<std::filesystem::path> root;
};

// Reads `file`, finds its collection root (the nearest folder above it with `environments`)
// and applies the folder settings between the two.
[[nodiscard]] Result<Saved> saved(const std::filesystem::path& file);

// A saved request ready to run: the request as `saved` gives it and its session.
struct Prepared {
  model::Request request;
  std::optional<std::filesystem::path> root;
  Session session;
};

// `saved(file)`, then `session(store, root, settings)`; the first failure ends the road.
[[nodiscard]] Result<Prepared> prepare(secrets::SecretStore& store,
                                       const std::filesystem::path& file,
                                       const Settings& settings);

}  // namespace kestov::runner
