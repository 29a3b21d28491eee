#pragma once
// Reading the files an import is given: capped in size, and decoded to UTF-8 from the
// encodings other tools write (UTF-8 with or without a byte order mark, UTF-16 LE or BE with
// one). Every failure is Io.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestov::source {

// The largest file an import reads. Real exports are far smaller (the biggest we know of are
// a few MB with saved bodies); the cap keeps a wrong path (a disk image, a device) from
// filling memory, since the parsed tree takes several times the file's size.
inline constexpr std::size_t kMaxBytes = 64u << 20;

// The file's bytes. It must be a regular file of at most `max_bytes`: a larger one fails with
// "<path> is larger than the N MiB an import reads"; opening never blocks on a FIFO or device.
[[nodiscard]] Result<std::string> read(const std::filesystem::path& path,
                                       std::size_t max_bytes = kMaxBytes);

// The text as UTF-8 with every U+FEFF at its start removed. Bytes that open with a UTF-16
// byte order mark are decoded as UTF-16 of that order; anything else must be UTF-8. Bytes
// that do not decode fail with "stream did not contain valid UTF-8" (or "UTF-16").
[[nodiscard]] Result<std::string> decode(std::string bytes);

// read, then decode.
[[nodiscard]] Result<std::string> read_text(const std::filesystem::path& path,
                                            std::size_t max_bytes = kMaxBytes);

}  // namespace kestov::source
