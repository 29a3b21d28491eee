/*
 * Runs a real gRPC server inside the test process and records what clients send to it. The
 * constructor chooses credentials and reflection, registers the services and starts the server on
 * a port the system picks. The handlers run on gRPC's own threads: Orders shapes its answers by
 * the fields of the query and keeps the metadata of its last call, while V1Reflection answers from
 * the descriptors linked into the binary. Accessors read those records from the test's side, so
 * both sides take seen_mutex.
 */
#include "engine/support/grpc_peer.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/server_builder_option.h>

#include "reflection_v1.grpc.pb.h"
#include "shop.grpc.pb.h"

namespace kestov::peers {
namespace {

namespace rv1 = ::grpc::reflection::v1;

// One lock serves the records of both services and of every GrpcPeer in the process. It is never
// held across a stream read or write, so a slow client cannot block the accessors.
std::mutex seen_mutex;

class Orders final : public shop::Orders::Service {
 public:
  std::vector<std::pair<std::string, std::string>> seen;

  ::grpc::Status Get(::grpc::ServerContext* context, const shop::Query* query,
                     shop::Item* item) override {
    remember(context);
    if (query->fail_code() != 0) {
      context->AddTrailingMetadata("x-reason", "out of stock");
      // The length is given because the value starts with a zero byte, where a plain C string
      // would end. Only metadata keys ending in -bin may carry such bytes.
      context->AddTrailingMetadata("x-detail-bin", std::string("\x00\xff", 2));
      return {::grpc::StatusCode(query->fail_code()), "no such order"};
    }
    context->AddInitialMetadata("x-served-by", "peer");
    fill(*query, 0, *item);
    return ::grpc::Status::OK;
  }

  ::grpc::Status List(::grpc::ServerContext* context, const shop::Query* query,
                      ::grpc::ServerWriter<shop::Item>* writer) override {
    remember(context);
    // A stream "forever" still ends: when the client cancels, or at this many items.
    const int count = query->count() < 0 ? 1'000'000 : query->count();
    // With count 3 and fail_code 5 the client reads items 0, 1 and 2 and only then gets status 5,
    // so a stream can fail after it delivered data. Write returns false once the stream is broken.
    for (int i = 0; i < count && !context->IsCancelled(); ++i) {
      shop::Item item;
      fill(*query, i, item);
      if (!writer->Write(item)) break;
    }
    context->AddTrailingMetadata("x-items", std::to_string(count));
    if (query->fail_code() != 0) return {::grpc::StatusCode(query->fail_code()), "gone"};
    return ::grpc::Status::OK;
  }

  ::grpc::Status Collect(::grpc::ServerContext* context, ::grpc::ServerReader<shop::Item>* reader,
                         shop::Summary* summary) override {
    remember(context);
    shop::Item item;
    while (reader->Read(&item)) {
      summary->set_total(summary->total() + item.count());
      summary->add_names(item.name());
    }
    return ::grpc::Status::OK;
  }

  ::grpc::Status Chat(::grpc::ServerContext* context,
                      ::grpc::ServerReaderWriter<shop::Item, shop::Item>* stream) override {
    remember(context);
    shop::Item item;
    while (stream->Read(&item)) {
      item.set_name("echo " + item.name());
      stream->Write(item);
    }
    return ::grpc::Status::OK;
  }

 private:
  void remember(::grpc::ServerContext* context) {
    std::lock_guard lock(seen_mutex);
    seen.clear();
    // The metadata views are not zero-terminated and belong to the call's context, so keys and
    // values are copied by length. A repeated key gives one pair per value.
    for (const auto& [key, value] : context->client_metadata()) {
      seen.emplace_back(std::string(key.data(), key.size()),
                        std::string(value.data(), value.size()));
    }
  }
  static void fill(const shop::Query& query, int index, shop::Item& item) {
    item.set_name(query.name().empty() ? "item " + std::to_string(index) : query.name());
    // A price of 0 counts as unset. The default is 2^53 + 1, the first whole number a double
    // cannot hold, so a client that passes it through a double shows another value.
    item.set_price(query.price() != 0 ? query.price() : 9'007'199'254'740'993);
    item.set_tag(std::string("\x01\xff", 2));  // no UTF-8: a string field cannot hold it
    item.set_kind(shop::BOOK);
    (*item.mutable_stock())["b"] = 2;
    (*item.mutable_stock())["a"] = 1;
    if (query.blob_bytes() > 0) item.set_blob(std::string(std::size_t(query.blob_bytes()), 'x'));
    if (query.timestamp()) item.mutable_added()->set_seconds(1'700'000'000);
  }
};

// Our own v1 reflection service over the test binary's generated descriptors. It sends only
// the file asked for, never its dependencies, so clients must ask for those by name.
class V1Reflection final : public rv1::ServerReflection::Service {
 public:
  int requests = 0;
  bool silent = false;
  bool first_only = false;
  int streams = 0;

  ::grpc::Status ServerReflectionInfo(
      ::grpc::ServerContext*,
      ::grpc::ServerReaderWriter<rv1::ServerReflectionResponse, rv1::ServerReflectionRequest>*
          stream) override {
    rv1::ServerReflectionRequest request;
    {
      std::lock_guard lock(seen_mutex);
      // The test and the count below share one lock, so of two streams opened at once only one can
      // be the first.
      if (silent || (first_only && streams > 0)) return ::grpc::Status::OK;
      ++streams;
    }
    while (stream->Read(&request)) {
      {
        std::lock_guard lock(seen_mutex);
        ++requests;
      }
      rv1::ServerReflectionResponse response;
      const auto* pool = google::protobuf::DescriptorPool::generated_pool();
      const google::protobuf::FileDescriptor* file = nullptr;
      if (request.has_file_containing_symbol()) {
        file = pool->FindFileContainingSymbol(request.file_containing_symbol());
      } else if (request.has_file_by_filename()) {
        file = pool->FindFileByName(request.file_by_filename());
      } else if (request.has_list_services()) {
        response.mutable_list_services_response()->add_service()->set_name("shop.Orders");
      }
      // A lookup that finds nothing leaves file null and becomes NOT_FOUND inside the response,
      // and the stream stays open for the next request. A list request has no file either, hence
      // the check in the other branch.
      if (file) {
        google::protobuf::FileDescriptorProto proto;
        file->CopyTo(&proto);
        response.mutable_file_descriptor_response()->add_file_descriptor_proto(
            proto.SerializeAsString());
      } else if (!request.has_list_services()) {
        response.mutable_error_response()->set_error_code(int(::grpc::StatusCode::NOT_FOUND));
        response.mutable_error_response()->set_error_message("not known here");
      }
      stream->Write(response);
    }
    return ::grpc::Status::OK;
  }
};

// Linking the library's reflection plugin registers it for every server of the process; a
// server that must not offer it takes it out again.
class LibraryReflection final : public ::grpc::ServerBuilderOption {
 public:
  explicit LibraryReflection(bool wanted) : wanted_(wanted) {}
  void UpdateArguments(::grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<::grpc::ServerBuilderPlugin>>* plugins) override {
    const auto is_reflection = [](const auto& plugin) {
      return plugin->name() == ::grpc::reflection::ProtoServerReflectionPlugin().name();
    };
    // Erasing first gives the same outcome whether or not the plugin was registered already: one
    // instance when wanted, none otherwise.
    plugins->erase(std::remove_if(plugins->begin(), plugins->end(), is_reflection),
                   plugins->end());
    if (wanted_) plugins->push_back(std::make_unique<::grpc::reflection::ProtoServerReflectionPlugin>());
  }

 private:
  bool wanted_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The server keeps plain pointers to the registered services. Members are destroyed in reverse
// order, so server must stay declared after them.
struct GrpcPeer::Impl {
  Orders orders;
  V1Reflection v1;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;
};

GrpcPeer::GrpcPeer(Options options) : impl_(std::make_unique<Impl>()) {
  ::grpc::ServerBuilder builder;
  std::shared_ptr<::grpc::ServerCredentials> credentials = ::grpc::InsecureServerCredentials();
  if (options.cert && options.key) {
    ::grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({slurp(*options.key), slurp(*options.cert)});
    credentials = ::grpc::SslServerCredentials(tls);
  }
  // Port 0 lets the system choose. BuildAndStart writes the choice through this pointer, so the
  // port is known only after that call.
  builder.AddListeningPort("127.0.0.1:0", credentials, &impl_->port);
  builder.RegisterService(&impl_->orders);
  impl_->v1.silent = options.reflection == Reflection::Silent;
  impl_->v1.first_only = options.reflection == Reflection::FirstOnly;
  if (options.reflection == Reflection::V1 || impl_->v1.silent || impl_->v1.first_only) {
    builder.RegisterService(&impl_->v1);
  }
  builder.SetOption(std::make_unique<LibraryReflection>(options.reflection == Reflection::Library));
  impl_->server = builder.BuildAndStart();
}

GrpcPeer::~GrpcPeer() {
  // Calls still running get five seconds to finish and are then cancelled, which also ends a long
  // List through its IsCancelled check.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

int GrpcPeer::port() const { return impl_->port; }

std::vector<std::pair<std::string, std::string>> GrpcPeer::seen() const {
  std::lock_guard lock(seen_mutex);
  // The caller gets a copy made under the lock, so a later call that clears the list does not
  // change it.
  return impl_->orders.seen;
}

int GrpcPeer::reflection_requests() const {
  std::lock_guard lock(seen_mutex);
  return impl_->v1.requests;
}

std::filesystem::path shop_proto() {
  return std::filesystem::path(KESTOV_SOURCE_DIR) / "tests/engine/support/shop.proto";
}

}  // namespace kestov::peers
