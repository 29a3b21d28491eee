/*
 * Answers a path with the embedded file of that name, unpacked anew on each call. find reduces the
 * path to a table key, scans the table for an exact match and decompresses the entry, while
 * content_type supplies the media type from the path's ending.
 */
#include "desktop/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <utility>

#include "desktop/assets_table.hpp"

namespace kestov::assets {

// Endings are compared with letter case, and no listed ending is the tail of another, so their
// order does not matter.
std::string content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [extension, type] : kTypes) {
    if (path.ends_with(extension)) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<File> find(std::string_view path) {
  // The cut comes before the root check so that "/?x=1" becomes "/" and then "/index.html".
  if (auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  if (path.empty() || path == "/") path = "/index.html";
  for (std::size_t i = 0; i < kPackedCount; ++i) {
    const Packed& packed = kPacked[i];
    if (packed.path != path) continue;
    File file{content_type(path), std::string(packed.original, '\0')};
    std::size_t size = file.body.size();
    auto* out = reinterpret_cast<std::uint8_t*>(file.body.data());
    // size goes in as the buffer's capacity and comes out as the bytes written, so a successful
    // but shorter result is caught by the comparison.
    if (BrotliDecoderDecompress(packed.size, packed.data, &size, out) != BROTLI_DECODER_RESULT_SUCCESS ||
        size != packed.original) {
      return std::nullopt;  // a corrupt entry is a build fault; serve nothing rather than garbage
    }
    return file;
  }
  return std::nullopt;
}

}  // namespace kestov::assets
