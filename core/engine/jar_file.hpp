#pragma once
// Cookie jar files: a jar kept between runs of a program as one JSON file per collection
// folder, named by the SHA-256 of the folder text. Plain synchronous file code; the caller
// decides which jar goes to which file and when it is written.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/cookies.hpp"

namespace kestov::jar_file {

// "<hex>.json": the lower-case hex SHA-256 of the folder text's bytes, of "" when absent. Two
// spellings of one folder ("/a" and "/a/") are two files: nothing is normalised.
std::string name(const std::optional<std::string>& dir);

// Every cookie of the jar, expired and session ones included, as an array pretty-printed with
// two spaces. Each element holds `raw_cookie` (Set-Cookie form), `path` ([text, whether it
// came from a Path attribute]), `domain` ({"HostOnly": d}, {"Suffix": d} or "Empty") and
// `expires` ({"AtUtc": "YYYY-MM-DDTHH:MM:SSZ"} or "SessionEnd"). A writer failure is the
// message "cookies: " and the writer's text.
[[nodiscard]] Result<std::string> to_json(const cookies::Jar& jar);

// The cookies of a `to_json` text, in file order; a parse error for anything else (no
// array, an element missing a member or holding a malformed one).
[[nodiscard]] Result<std::vector<cookies::Jar::Stored>> from_json(std::string_view text);

// The jar kept in `file`. A missing file gives an empty jar. A file that cannot be read or is
// no jar also gives an empty jar, but is first renamed beside itself to "<name>.corrupt"
// ("<name>.corrupt-2"… when taken), so the next write cannot destroy what it held. Never fails.
std::shared_ptr<cookies::Jar> read(const std::filesystem::path& file);

// Writes the whole jar to `file`, atomically and readable by its owner only (0600); its
// folder is created (0700) when missing. Failures are Io, or the writer's "cookies: " text.
[[nodiscard]] Result<void> write(const std::filesystem::path& file, const cookies::Jar& jar);

}  // namespace kestov::jar_file
