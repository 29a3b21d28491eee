#pragma once
// The road from a request to a request ready to run: the settings of its folders applied and
// the run session built. The command line starts from a saved file and finds the collection
// root above it; the desktop and the MCP server start from a folder, a request path in it and
// the request as edited or loaded. Every road builds its session through `session_for`, each
// caller giving the collection root its sends see.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
  std::vector<std::pair<std::string, std::string>> overrides = {};  // in order; a later one wins
  network::Network network = {};
  bool allow_files = false;
  bool allow_commands = false;
  std::optional<std::string> env = {};     // the environment's name; none: no environment
  Map globals = {};                        // global variables the caller keeps
  script::Changes changes = {};            // what earlier sends' scripts changed
  std::vector<std::string> approved = {};  // approval keys the user allowed
};

// A run session over `store` with the settings' values, changes, approvals, network settings
// and permissions; with the environment `settings.env` of `folder` when both are given (not
// read here: its values are read when a request needs them); and `root` as the collection root
// of every send, which is the caller's rule. Reads no file. `store` must outlive the session.
Session session_for(secrets::SecretStore& store, const std::optional<std::filesystem::path>& folder,
                    std::optional<std::filesystem::path> root, const Settings& settings);

// The command line's session: `session_for` the collection `root`, which reaches the sends only
// through the chosen environment; that environment must exist and parse (its values are read
// when a request needs them).
[[nodiscard]] Result<Session> session(secrets::SecretStore& store,
                                      const std::optional<std::filesystem::path>& root,
                                      const Settings& settings);

// The request as it is sent: the settings of every `_folder.yaml` between the collection root
// and the file applied, along the file's real place (links followed). Without a root, or for a
// file that does not lie under it, the request is sent as saved.
[[nodiscard]] Result<model::Request> inherited(const std::optional<std::filesystem::path>& root,
                                               const std::filesystem::path& file,
                                               const model::Request& request);

// The same for a request file named by its path in `folder`: a path that leads out of the
// folder, by its words or through a link, fails with "path escapes the collection: PATH".
[[nodiscard]] Result<model::Request> inherited_at(const std::filesystem::path& folder,
                                                  std::string_view path,
                                                  const model::Request& request);

// A saved request with its folder settings, and the collection root it was found in.
struct Saved {
  model::Request request;
  std::optional<std::filesystem::path> root;
};

// Reads `file`, finds its collection root (the nearest folder above it with `environments`)
// and applies the folder settings between the two.
[[nodiscard]] Result<Saved> saved(const std::filesystem::path& file);

// A request ready to run: with its folder settings, the collection root it belongs to (its
// folder; for a file, the root `saved` found) and its session.
struct Runnable {
  model::Request request;
  std::optional<std::filesystem::path> root;
  Session session;
};

// `saved(file)`, then `session(store, root, settings)`; the first failure ends the road.
[[nodiscard]] Result<Runnable> prepare(secrets::SecretStore& store,
                                       const std::filesystem::path& file,
                                       const Settings& settings);

// A request as the user edited it or a server loaded it, and where it belongs.
struct Edited {
  model::Request request;  // need not be saved
  std::optional<std::filesystem::path> folder;  // its collection; none: made without one
  std::optional<std::string> path;  // its file's path in `folder`; none: not saved there
};

// The edited request with its folder settings (`inherited_at`, when both the folder and the path
// are given; else as edited) and `session_for(store, folder, folder, settings)`: the folder is
// also the collection root. Checks nothing about the environment: a broken one fails the send
// that reads it.
[[nodiscard]] Result<Runnable> prepare(secrets::SecretStore& store, Edited edited,
                                       const Settings& settings);

}  // namespace kestov::runner
