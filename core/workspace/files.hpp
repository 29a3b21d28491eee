#pragma once
// Local files that a request sends (form parts, body files): finding them, guarding what may
// leave the machine, content types by extension, and the approval keys the desktop asks for.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestov::env { struct Environment; }

namespace kestov::files {

// Every upload is held in memory whole; this bounds that memory per file.
inline constexpr std::uint64_t kMaxUploadBytes = 104'857'600;  // 100 MB

// One file a request would send to one server.
struct Upload {
  std::string path;    // canonical, invalid UTF-8 replaced by U+FFFD
  std::string server;  // origin of the server (see `origin`)
  std::string key;     // approval key: 64 lower-case hex digits
  friend bool operator==(const Upload&, const Upload&) = default;
};

struct Located {
  std::filesystem::path path;  // canonical
  bool inside = false;         // below the canonical root, no hidden component below it
};

struct File {
  std::string name;   // last component of the canonical path
  std::string bytes;  // the whole content
};

// Content type by the text after the last "." (the whole name when it has none), compared
// after ASCII lower-casing; "application/octet-stream" when unknown.
std::string_view mime(std::string_view name);

// The ASCII origin of an absolute URL ("scheme://host[:port]", "null" when opaque). A text
// that is no absolute URL: "enter a full address, starting with http:// or https://".
[[nodiscard]] Result<std::string> origin(std::string_view address);

// The file named by `text` (trimmed, then interpolated): an absolute path as it is, a relative
// one below the collection root. The canonical path decides whether it lies inside, so a link
// in the collection to a file elsewhere is outside.
[[nodiscard]] Result<Located> locate(std::string_view text, const env::Environment& context);

// The upload record and its key: SHA-256 over the compact JSON ["upload",path,server].
Upload upload(const std::filesystem::path& canonical, std::string_view server);

// Locates the file, refuses an outside file unless allowed (`allow_files`) or approved for this
// exact file and server, refuses files over `limit` bytes, and reads the file whole.
[[nodiscard]] Result<File> read(std::string_view text, std::string_view server,
                                const env::Environment& context,
                                std::uint64_t limit = kMaxUploadBytes);

}  // namespace kestov::files
