#pragma once
// The files a collection's gRPC requests depend on besides the requests themselves, for those
// who share a collection's files.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestov::model { struct Request; }

namespace kestov::grpc {

// The .proto files the collection's "GRPC" requests name, exactly as stored, and every file
// each compiles from (the well-known google/protobuf/ files included). Never fails: what cannot
// be listed, loaded or compiled contributes what it can. Reads files; compiles each named file.
std::set<std::string> protos(const std::filesystem::path& root);

// The .proto file `request` names, when it is a "GRPC" request that names one.
std::optional<std::string> named_proto(const model::Request& request);

// What one named .proto file adds to `protos`: nothing when it leads out of the collection,
// else itself and, when it compiles (`compiled`), every file it compiles from.
struct ProtoFiles {
  std::vector<std::string> names;
  bool compiled = false;
};
ProtoFiles proto_files(const std::filesystem::path& root, const std::string& proto);

}  // namespace kestov::grpc
