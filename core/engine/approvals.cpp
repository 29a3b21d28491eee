/*
 * Lists what a request needs approval for: files outside the collection that it would upload, and
 * a local program it would start. uploads narrows the request to its file values, locates each one
 * and keeps those outside; launch asks mcp::launch and passes on only a process. Neither one sends
 * or starts anything itself.
 */
#include "engine/approvals.hpp"

#include <variant>

#include "base/text.hpp"
#include "engine/mcp_connection.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov::approvals {
namespace {

// The file values the send would read, in its order: a form that is sent skips disabled parts
// and parts without a name, so they upload nothing and need no approval.
std::vector<std::string> candidates(const model::Request& request) {
  std::vector<std::string> out;
  if (request.graphql) return out;
  if (!request.form.empty()) {
    for (const auto& part : request.form) {
      if (part.enabled && part.file && !part.key.empty()) out.push_back(part.value);
    }
    // A form with any parts settles the matter, even if none of them qualifies: body_file is not
    // looked at.
    return out;
  }
  if (request.body_file) out.push_back(*request.body_file);
  return out;
}

}  // namespace

Result<std::vector<files::Upload>> uploads(const model::Request& request,
                                           const env::Environment& context) {
  std::vector<files::Upload> out;
  const std::vector<std::string> named = candidates(request);
  // Returning here keeps a request without files from failing over its address.
  if (named.empty()) return out;
  auto server = files::origin(context.interpolate(text::trim(request.address())));
  if (!server) return fail(std::move(server).error());
  for (const std::string& value : named) {
    auto located = files::locate(value, context);
    if (!located) return fail(std::move(located).error());
    if (located->inside) continue;
    out.push_back(files::upload(located->path, *server));
  }
  return out;
}

Result<std::optional<Launch>> launch(const model::Request& request,
                                     const env::Environment& context) {
  auto described = mcp::launch(request, context);
  if (!described) return fail(std::move(described).error());
  // Null when the variant holds something other than a process, which gives an empty optional and
  // not an error.
  auto* process = std::get_if<mcp::ProcessLaunch>(&*described);
  if (!process) return std::optional<Launch>();
  return std::optional<Launch>(
      Launch{std::move(process->command), std::move(process->env), std::move(process->key)});
}

}  // namespace kestov::approvals
