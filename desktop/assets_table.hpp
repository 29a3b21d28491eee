#pragma once
// The table the build generates from the web interface: one Brotli-compressed entry per file.

#include <cstddef>
#include <string_view>

namespace kestov::assets {

struct Packed {
  std::string_view path;  // "/index.html", "/assets/index-<hash>.js"
  const unsigned char* data;
  std::size_t size;      // compressed bytes
  std::size_t original;  // bytes once decompressed
};

extern const Packed kPacked[];
extern const std::size_t kPackedCount;

}  // namespace kestov::assets
