#pragma once
// The web interface embedded in the program, served by path to the window and the test host.

#include <optional>
#include <string>
#include <string_view>

namespace kestov::assets {

struct File {
  std::string content_type;
  std::string body;  // decompressed
};

// The file at `path` ("/" and "" name "/index.html"; a query or fragment is ignored), or
// absent when the interface holds no such file.
std::optional<File> find(std::string_view path);

// The media type of a file name by its extension; "application/octet-stream" when unknown.
std::string content_type(std::string_view path);

}  // namespace kestov::assets
