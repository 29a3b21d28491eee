#pragma once
// OpenAPI 3 and Swagger 2 descriptions: one JSON value model for JSON or YAML text, local
// `$ref` resolution, example and sample values, the import as a collection and the check.
//
// Nothing here touches a file or the network: a reference into another file or to a URL is
// never followed, only reported as a warning. Every walk is bounded: the readers cap nesting
// and YAML alias expansion, resolution makes at most kMaxLookups lookups, sampling goes at
// most kMaxSampleDepth deep and takes at most kSampleBudget steps per top-level sample.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "model/collection.hpp"

namespace kestov::tree { struct Node; }

namespace kestov::openapi {

inline constexpr std::size_t kMaxLookups = 8;
inline constexpr std::size_t kMaxSampleDepth = 8;
inline constexpr std::uint64_t kSampleBudget = 3000;

// JSON first, else YAML (after every leading U+FEFF is dropped). Failure:
// "not valid JSON or YAML: <the YAML reader's message>".
[[nodiscard]] Result<nlohmann::json> parse(std::string_view text);

// A YAML (or JSON) tree as a value: objects keyed by each key's text, the later of equal keys
// winning; tags dropped; non-finite numbers become null.
nlohmann::json to_json(const tree::Node& node);

// The working state of one import or check; `root` must outlive it.
class Doc {
 public:
  explicit Doc(const nlohmann::json& root) : root_(root) {}

  // Where a local "#/..." reference leads (followed at most kMaxLookups times), the value
  // itself when it has no string `$ref`, or null with a warning when it cannot be followed.
  const nlohmann::json& resolve(const nlohmann::json& value);
  // The example value of one media type object (`example`, first named example, or sample).
  nlohmann::json media(const nlohmann::json& media_type);
  // A sample value for a schema; callers start at depth 0 after reset_budget.
  nlohmann::json sample(const nlohmann::json& schema, std::size_t depth);
  // The lowest 2xx status of a responses object with its (unresolved) response.
  std::optional<std::pair<std::uint16_t, const nlohmann::json*>> response(
      const nlohmann::json& responses) const;

  void reset_budget() { budget_ = kSampleBudget; }
  const nlohmann::json& root() const { return root_; }
  std::vector<std::string>& warnings() { return warnings_; }

 private:
  void warn_once(std::string text);

  const nlohmann::json& root_;
  std::vector<std::string> warnings_;
  std::uint64_t budget_ = kSampleBudget;
};

// One request per operation, in sorted path order; `baseUrl` is the one collection variable.
// Fails with the parse error, "not an OpenAPI or Swagger description" or
// "the description has no `paths`".
[[nodiscard]] Result<model::Collection> import(std::string_view text);
// The same for a description already read (import detection has parsed it once).
[[nodiscard]] Result<model::Collection> import(const nlohmann::json& root);

struct Check {
  std::string title;
  std::vector<std::string> operations;
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
};

// Never fails: a text that does not import gives one problem, the import's error text.
Check check(std::string_view text);

// A minimal OpenAPI 3.0 description of `folder`'s saved HTTP requests, as YAML text: one path
// item per path template (":id" and "{{id}}" pieces become "{id}" parameters), one operation
// per method, the first request in listing order winning; JSON bodies and saved examples
// become examples. Every request is redacted before any of it is read. Keys are sorted at
// every level. Fails with the listing's or a request load's error.
[[nodiscard]] Result<std::string> from_folder(const std::filesystem::path& folder);

inline constexpr std::string_view kPathRule = "an OpenAPI file ends in .yaml, .yml or .json";

// `path` unchanged when its last name ends in ".yaml", ".yml" or ".json" (lower case, and not
// a name that is only the extension); otherwise the error kPathRule. Looks at no file.
[[nodiscard]] Result<std::string> check_path(std::string_view path);

}  // namespace kestov::openapi
