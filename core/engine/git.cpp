// The .proto files of a collection.
#include "engine/git.hpp"

#include "engine/grpc.hpp"
#include "model/request.hpp"
#include "workspace/storage.hpp"

namespace kestov::git {

std::set<std::string> protos(const std::filesystem::path& root) {
  std::set<std::string> named;
  auto entries = storage::list(root);
  for (const auto& entry : entries ? *entries : std::vector<storage::Entry>{}) {
    if (entry.method != "GRPC") continue;
    auto request = storage::load_in(root, entry.path);
    if (request && request->grpc && !request->grpc->proto.empty()) {
      named.insert(request->grpc->proto);
    }
  }
  std::set<std::string> out;
  for (const auto& proto : named) {
    if (!storage::inside(root, proto)) continue;  // leaves the collection: contributes nothing
    auto files = grpc::compiled_files(root, proto);
    if (files) out.insert(files->begin(), files->end());
    out.insert(proto);
  }
  return out;
}

}  // namespace kestov::git
