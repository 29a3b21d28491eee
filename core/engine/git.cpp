// The .proto files of a collection.
#include "engine/git.hpp"

#include "engine/grpc.hpp"
#include "model/request.hpp"
#include "workspace/storage.hpp"

namespace kestov::git {

// Collects the distinct proto names first, so a file named by many requests is compiled once, then
// merges what each compiles from into one sorted set.
std::set<std::string> protos(const std::filesystem::path& root) {
  std::set<std::string> named;
  auto loaded = storage::load_all(root);
  if (loaded) {
    for (const auto& [entry, request] : *loaded) {
      if (request.method == "GRPC" && request.grpc && !request.grpc->proto.empty()) {
        named.insert(request.grpc->proto);
      }
    }
  }
  std::set<std::string> out;
  for (const auto& proto : named) {
    if (!storage::inside(root, proto)) continue;  // leaves the collection: contributes nothing
    auto files = grpc::compiled_files(root, proto);
    if (files) out.insert(files->begin(), files->end());
    // Outside the check above, so a proto that fails to compile is still listed; the set drops a
    // repeated name.
    out.insert(proto);
  }
  return out;
}

}  // namespace kestov::git
