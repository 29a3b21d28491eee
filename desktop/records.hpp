#pragma once
// The records only the desktop exchanges with its web interface, in their JSON forms: keys in
// a fixed order, every key always written (absent values as null), maps in ascending key order.
// Readers take the parsed argument as a tree and skip unknown keys; a key repeated in the
// message counts once, with its last value. Their errors are the record reader's texts of
// decode.hpp, without positions.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/tree.hpp"
#include "model/network.hpp"

namespace kestov::runner { struct Report; }
namespace kestov::script {
struct Changes;
struct TestResult;
}  // namespace kestov::script

namespace kestov::records {

using Json = nlohmann::ordered_json;

// Every key optional: not insecure, no proxy, no certificates. Each certificate needs all of
// `host`, `cert` and `key`.
[[nodiscard]] Result<network::Network> network_from(const tree::Node& node);

// A run report as `run_collection` wrote it; `items`, `passed` and `failed` are required.
[[nodiscard]] Result<runner::Report> report_from(const tree::Node& node);
Json to_json(const runner::Report& report);
Json to_json(const script::TestResult& result);
// {"environment": {...}, "globals": {...}}; a removed variable is written as null.
Json to_json(const script::Changes& changes);

// The load tallies: statuses keyed by the code's decimal text in numeric order, errors by text.
Json statuses_to_json(const std::map<std::uint16_t, std::uint64_t>& statuses);
Json errors_to_json(const std::map<std::string, std::uint64_t>& errors);

enum class GitStatus { New, Changed, Deleted };
struct GitChange {
  std::string path;
  GitStatus status = GitStatus::Changed;
};
Json to_json(const std::vector<GitChange>& changes);

struct ImportSummary {
  std::string name;
  std::uint64_t count = 0;  // request files written
  std::vector<std::pair<std::string, std::string>> variables;  // in the importer's order
  std::vector<std::string> warnings;
};
Json to_json(const ImportSummary& summary);

struct Route {
  std::string method;  // upper case
  std::string path;
  std::string name;
};
struct MockStatus {
  std::optional<std::uint16_t> port;  // absent while the server is stopped
  std::vector<Route> routes;
};
Json to_json(const MockStatus& status);

}  // namespace kestov::records
