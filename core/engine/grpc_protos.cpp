// The .proto files a collection's gRPC requests depend on.
#include "engine/grpc_protos.hpp"

#include "engine/grpc.hpp"
#include "engine/protocols.hpp"
#include "model/request.hpp"
#include "workspace/storage.hpp"

namespace kestov::grpc {

std::optional<std::string> named_proto(const model::Request& request) {
  // A gRPC request is known by its method word: no need to ask what the others ask for.
  const protocols::Protocol* marked = protocols::marked_by(request.method);
  if (marked && marked->kind == protocols::Kind::Grpc && request.grpc &&
      !request.grpc->proto.empty()) {
    return request.grpc->proto;
  }
  return std::nullopt;
}

ProtoFiles proto_files(const std::filesystem::path& root, const std::string& proto) {
  ProtoFiles out;
  if (!storage::inside(root, proto)) return out;  // leaves the collection: contributes nothing
  if (auto files = grpc::compiled_files(root, proto)) {
    out.names = std::move(*files);
    out.compiled = true;
  }
  out.names.push_back(proto);
  return out;
}

std::set<std::string> protos(const std::filesystem::path& root) {
  std::set<std::string> named;
  auto loaded = storage::load_all(root);
  if (loaded) {
    for (const auto& [entry, request] : *loaded) {
      if (auto proto = named_proto(request)) named.insert(std::move(*proto));
    }
  }
  std::set<std::string> out;
  for (const auto& proto : named) {
    ProtoFiles files = proto_files(root, proto);
    out.insert(files.names.begin(), files.names.end());
  }
  return out;
}

}  // namespace kestov::grpc
