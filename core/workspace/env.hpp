#pragma once
// The resolved context of one send: variables, network settings, root, approvals, cookie jar,
// and the one substitution routine of the system.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/network.hpp"

namespace kestov::cookies { class Jar; }
namespace kestov::url { struct Parsed; }

namespace kestov::env {

struct Environment {
  std::unordered_map<std::string, std::string> values;  // flattened variables, exact names
  std::optional<std::filesystem::path> root;            // the collection root
  std::vector<std::string> approved;                    // approval keys the user allowed
  std::optional<std::string> token;                     // OAuth 2 access token once attached
  std::shared_ptr<cookies::Jar> cookies;                // shared with the session; may be null
  // Where a send records the tokens it fetches for itself (client credentials), so whoever
  // shows its outcome can keep them secret. May be null: then nothing is recorded.
  std::shared_ptr<std::vector<std::string>> obtained;
  // The send's address as interpolated and parsed by whoever starts the send (the runner), so
  // the steps that ask about that very text (cookies, OAuth, the client certificate, the
  // exchange) share one parse; a step whose text differs parses its own. May be null.
  std::shared_ptr<const url::Parsed> address;
  network::Network network;
  bool allow_files = false;     // --allow-files
  bool allow_commands = false;  // --allow-commands
  // The most bytes a response body sent with a content coding may decode to in a send of this
  // context, when less than the engine's own cap allows; 0: that cap alone.
  std::uint64_t max_decoded = 0;

  // No values, no root, no approvals, no token, no jar, default network, both flags off.
  static Environment make() { return {}; }

  // One left-to-right pass: each "{{name}}" (name trimmed) becomes its value, else a dynamic
  // value for "$" names, else stays as written. Inserted values are never scanned again.
  std::string interpolate(std::string_view text) const;
};

// The trimmed names between "{{" and "}}" in `text` (the empty name included).
std::unordered_set<std::string> references(std::string_view text);

}  // namespace kestov::env
