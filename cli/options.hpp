#pragma once
// The flags shared by the subcommands that run saved requests, and how a run is prepared
// from them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "command.hpp"
#include "model/network.hpp"
#include "model/request.hpp"
#include "runs/runner.hpp"

namespace kestov {

// One command line's flags. Each subcommand reads the fields it needs and ignores the rest.
struct Options {
  std::optional<std::string> env;                             // --env NAME
  std::vector<std::pair<std::string, std::string>> overrides;  // -e name=value, in order
  std::optional<std::string> data;                            // --data FILE
  std::optional<std::string> junit;                           // --junit FILE
  std::optional<std::string> html;                            // --html FILE
  bool bail = false;                                          // --bail
  std::string proxy;                                          // --proxy URL; empty: none
  std::vector<network::ClientCert> client_certs;              // --client-cert, in order
  bool insecure = false;                                      // --insecure
  bool allow_files = false;                                   // --allow-files
  bool allow_commands = false;                                // --allow-commands
  std::optional<std::uint64_t> users;                         // --users N
  std::optional<std::uint64_t> seconds;                       // --seconds N
  std::optional<std::uint64_t> every;                         // --every D, in seconds
  std::optional<std::string> webhook;                         // --webhook URL
};

// Parses the words after a subcommand's positional arguments. A flag given twice keeps its
// last value, except -e and --client-cert, which add one entry each time. Stops at the
// first bad flag with its one-line message.
[[nodiscard]] Result<Options> options(Words words);

// A run's session from the flags: command-line values, network settings, permissions, the
// keychain for secrets, and with --env the environment of `root`, which must exist and parse
// (its values are read when a request needs them).
[[nodiscard]] Result<runner::Session> session(const std::optional<std::filesystem::path>& root,
                                              const Options& options);

// The request as it is sent: the settings of every `_folder.yaml` between the collection root
// and the file applied. Without a root, or for a file that does not lie under it (links
// followed), the request is sent as saved.
[[nodiscard]] Result<model::Request> inherited(const std::optional<std::filesystem::path>& root,
                                               const std::filesystem::path& file,
                                               const model::Request& request);

}  // namespace kestov
