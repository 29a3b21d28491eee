#pragma once
// The gRPC engine's own pieces, shared by the grpc_*.cpp files and included by nothing else:
// it pulls in the gRPC and protobuf headers, which every other file is spared. Everything here
// blocks; `grpc::run` calls it from a thread of its own. All of it is built into the gRPC
// module (grpc_plugin.hpp), not the core library.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "base/error.hpp"
#include "engine/grpc.hpp"
#include "engine/grpc_plugin.hpp"

namespace kestov::grpc::detail {

namespace pb = google::protobuf;

using Abandon = plugin::Abandon;

using Channel = std::shared_ptr<::grpc::Channel>;

// A channel to `address` ("grpc://", "grpcs://", "http://", "https://" or none), connected
// within `limit`.
[[nodiscard]] Result<Channel> channel(std::string_view address, Abandon& abandon,
                                      std::chrono::milliseconds limit = kConnectTimeLimit);
// Waits (at most `limit`) until the channel is ready; false when it cannot become so.
bool wait_ready(const Channel& channel, Abandon& abandon,
                std::chrono::milliseconds limit = kConnectTimeLimit);

// Status of the gRPC library as ours; a code outside 0-16 becomes Unknown.
Status status_of(const ::grpc::Status& status);

// Metadata pairs as they arrived: keys in the order of their first appearance, each followed
// by all its values in arrival order, each value as UTF-8 text ("-bin" keys as "<binary>").
http::Headers pairs(const grpc_metadata_array& metadata);
// The pairs of a call's leading and trailing metadata, once the library has received them.
http::Headers leading_pairs(const ::grpc::ClientContext& context);
http::Headers trailing_pairs(const ::grpc::ClientContext& context);

// One streaming call on a private completion queue, the single code path of every call shape
// and of reflection. Each step blocks until the library completes it; a step that reports
// false means the call is over and `finish` tells why. Dropping it cancels an unfinished call.
class Stream {
 public:
  Stream(const Channel& channel, const std::string& path, const http::Headers& metadata,
         Abandon& abandon);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // `last` closes the sending side with the message, saving a round of its own.
  bool write(const std::string& bytes, bool last = false);
  bool writes_done();
  // The first read also receives the leading metadata (as `finish` does when none came).
  bool read(::grpc::ByteBuffer& message);
  // Whether the stream has more to give within `wait`: a message (read into `message`, which
  // ends the wait), or its end. A stream still open when the wait is over counts as more.
  bool more_within(::grpc::ByteBuffer& message, std::chrono::milliseconds wait);
  // The final status; call once, after the reads have ended.
  Status finish();
  void cancel() { context_.TryCancel(); }
  const ::grpc::ClientContext& context() const { return context_; }

 private:
  bool step();

  Abandon& abandon_;
  ::grpc::ClientContext context_;
  ::grpc::CompletionQueue queue_;
  ::grpc::GenericStub stub_;
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> call_;
  bool started_ = false;
  bool finished_ = false;
};

// A descriptor pool, whatever built it, with the factory of the messages made from it. Shared
// by the method description and every message of the call.
struct Pool {
  struct Source;                    // what owns the pool: a compiler, or a descriptor database
  std::shared_ptr<Source> source;
  const pb::DescriptorPool* pool = nullptr;
  std::unique_ptr<pb::DynamicMessageFactory> factory;  // declared last: dropped first
  ~Pool();
};
using PoolPtr = std::shared_ptr<Pool>;

// Compiles `proto` in memory with the collection folder as the only include directory and the
// well-known google/protobuf/ files served from memory, at most kMaxProtoSourceBytes of source
// in all, which is settled from the files and their import statements before anything is
// parsed. An abandoned send stops within the next block of source the compiler reads.
[[nodiscard]] Result<PoolPtr> from_file(const std::optional<std::filesystem::path>& root,
                                        std::string_view proto, const Abandon* abandon = nullptr);
// `text` compiled as the file `name`, with the well-known files at hand.
[[nodiscard]] Result<PoolPtr> compile_text(const std::string& name, std::string text);
// The module's side of grpc::compiled_files.
[[nodiscard]] Result<std::vector<std::string>> compiled_files(const std::filesystem::path& root,
                                                              std::string_view proto);
// A pool of file descriptions given in any order.
[[nodiscard]] Result<PoolPtr> pool_of(std::vector<pb::FileDescriptorProto> files);

struct Method {
  PoolPtr pool;  // keeps the descriptor alive
  const pb::MethodDescriptor* descriptor = nullptr;
};
// "package.Service/Method", leading "/" allowed.
[[nodiscard]] Result<Method> find(const PoolPtr& pool, std::string_view name);

struct Reflected {
  std::vector<std::string> services;
  std::vector<pb::FileDescriptorProto> files;
};
// Asks the server's reflection service (v1, else v1alpha) for the file holding `symbol` and
// every file it depends on; without a symbol, for the list of services.
[[nodiscard]] Result<Reflected> reflection(const Channel& channel,
                                           const std::optional<std::string>& symbol,
                                           const http::Headers& metadata, Abandon& abandon);

}  // namespace kestov::grpc::detail
