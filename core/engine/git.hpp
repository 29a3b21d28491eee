#pragma once
// The files a collection's gRPC requests depend on besides the requests themselves, for those
// who share a collection's files.

#include <filesystem>
#include <set>
#include <string>

namespace kestov::git {

// The .proto files the collection's "GRPC" requests name, exactly as stored, and every file
// each compiles from (the well-known google/protobuf/ files included). Never fails: what cannot
// be listed, loaded or compiled contributes what it can. Reads files; compiles each named file.
std::set<std::string> protos(const std::filesystem::path& root);

}  // namespace kestov::git
