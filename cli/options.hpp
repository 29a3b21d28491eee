#pragma once
// The flags shared by the subcommands that run saved requests, and the session settings they
// give.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "model/network.hpp"
#include "model/request.hpp"
#include "runs/prepare.hpp"

namespace kestov::secrets { class SecretStore; }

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

// The flags that `send` and `ws` take, each followed by its value, walked in pairs: `take`
// gets each flag and its value and answers false for a flag it does not know, which is the
// error "unknown flag FLAG". A flag without a value is "missing value for FLAG", whatever the
// flag. Stops at the first error, `take`'s own included.
[[nodiscard]] Result<void> flag_pairs(
    Words words, const std::function<Result<bool>(std::string_view flag, const std::string& value)>&
                     take);

// The value of -H: the key before the first ":" and the value after it, white space around
// each trimmed; without a ":" the error "header must be 'Key: Value'".
[[nodiscard]] Result<model::Header> header_flag(std::string_view value);

// The value of -e: the name before the first "=" and the value after it, neither trimmed and
// either may be empty; without a "=" the error "env must be name=value".
[[nodiscard]] Result<std::pair<std::string, std::string>> assignment(std::string_view value);

// A decimal unsigned 64-bit number: one leading "+" allowed, digits only, no overflow.
std::optional<std::uint64_t> number(std::string_view text);

// The session settings the flags give: -e values, network settings, permissions and --env.
runner::Settings settings(const Options& options);

// The secret store of every session the command line runs: the system keychain.
secrets::SecretStore& keychain();

}  // namespace kestov
