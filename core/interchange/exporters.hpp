#pragma once
// A collection folder written as one Postman collection file (format 2.1). Variables are not
// filled in: references are written as stored. Synchronous, no state kept.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "model/auth.hpp"

namespace kestov::model { struct Request; }
namespace kestov::folders { struct Folder; }

namespace kestov::exporters {

inline constexpr std::string_view kPostmanSchema =
    "https://schema.getpostman.com/json/collection/v2.1.0/collection.json";

// Writes `folder` (taken as the collection root) into `file`, replacing it whole; returns one
// warning per left-out WS, MCP or GRPC request and per request or `_folder.yaml` with typed-in
// credentials (the folders' after the requests', deepest first).
[[nodiscard]] Result<std::vector<std::string>> postman(const std::filesystem::path& folder,
                                                       const std::filesystem::path& file);

nlohmann::json item(const model::Request& request);
nlohmann::json auth(const model::Auth& auth);
void with_folder(nlohmann::json& object, const folders::Folder& folder);
nlohmann::json events(const std::optional<std::string>& pre_request,
                      const std::optional<std::string>& tests);

}  // namespace kestov::exporters
