#include "engine/subscribe.hpp"

#include <string_view>

#include "base/text.hpp"
#include "model/request.hpp"

namespace kestov::subscribe {

bool is_subscription(const model::Request& request) {
  const auto& method = request.method;
  if (method == "GRPC" || method == "MCP" || method == "WS" || !request.graphql) return false;
  std::string_view query = request.graphql->query;
  while (!query.empty()) {
    const auto end = query.find('\n');
    std::string_view line = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    constexpr std::string_view kWord = "subscription";
    if (!line.starts_with(kWord)) return false;
    if (line.size() == kWord.size()) return true;
    // A longer name such as "subscriptions" is no subscription.
    const auto rest = text::to_code_points(line.substr(kWord.size()));
    return !(rest[0] == U'_' || text::is_alphanumeric(rest[0]));
  }
  return false;
}

}  // namespace kestov::subscribe
