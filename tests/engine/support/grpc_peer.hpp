#pragma once
// A gRPC server in the test process on 127.0.0.1, port 0, serving shop.proto's Orders service,
// with reflection three ways: none, the gRPC library's own plugin (v1alpha) or our v1 service.
// The gRPC headers stay in grpc_peer.cpp.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestov::peers {

class GrpcPeer {
 public:
  // Silent: a v1 service that ends every stream without a reply. FirstOnly: a v1 service that
  // answers the first stream and ends every later one without a reply.
  enum class Reflection { None, Library, V1, Silent, FirstOnly };
  struct Options {
    Reflection reflection = Reflection::None;
    std::optional<std::string> cert;  // PEM files: with both, the server speaks TLS
    std::optional<std::string> key;
  };
  explicit GrpcPeer(Options options);
  ~GrpcPeer();
  GrpcPeer(const GrpcPeer&) = delete;
  GrpcPeer& operator=(const GrpcPeer&) = delete;

  int port() const;
  // The metadata the last call of the Orders service carried, keys as received.
  std::vector<std::pair<std::string, std::string>> seen() const;
  // How many reflection requests our v1 service answered.
  int reflection_requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The test service's .proto file in the source tree.
std::filesystem::path shop_proto();

}  // namespace kestov::peers
