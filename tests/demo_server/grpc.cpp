// The gRPC server the README's gRPC examples (docs/shop/) call: shop.Orders on 127.0.0.1 in
// plain text. It prints "gRPC demo server on 127.0.0.1:PORT" and serves until stopped.
//   kestov_demo_grpc [--port N]      (default 0: a free port)
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "shop.grpc.pb.h"

namespace {

// Answers item queries with made-up data, so a client can try a single reply and a stream without
// any stored state. Both calls build their items through one helper, and main registers the
// service, reports the port it got and then blocks until the server ends.
class Orders final : public shop::Orders::Service {
 public:
  ::grpc::Status Get(::grpc::ServerContext*, const shop::Query* query, shop::Item* item) override {
    if (query->name().empty()) return {::grpc::StatusCode::INVALID_ARGUMENT, "name an item"};
    fill(query->name(), 0, *item);
    return ::grpc::Status::OK;
  }

  ::grpc::Status List(::grpc::ServerContext* context, const shop::Query* query,
                      ::grpc::ServerWriter<shop::Item>* writer) override {
    // A count of zero or less gives 3 items, and 250 is cut to 100.
    const int count = query->count() > 0 ? std::min(query->count(), 100) : 3;
    const std::string name = query->name().empty() ? "item" : query->name();
    for (int i = 0; i < count && !context->IsCancelled(); ++i) {
      shop::Item item;
      fill(name + " " + std::to_string(i + 1), i, item);
      // Write returns false once the stream is broken.
      if (!writer->Write(item)) break;
    }
    return ::grpc::Status::OK;
  }

 private:
  static void fill(const std::string& name, int index, shop::Item& item) {
    item.set_name(name);
    // Index 0 gives 1299, index 1 gives 1399.
    item.set_price(1299 + 100 * index);
    item.set_in_stock(true);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: kestov_demo_grpc [--port N]\n");
      return 2;
    }
  }
  // Declared before the server, so it outlives it; the builder keeps only a pointer.
  Orders orders;
  int chosen = 0;
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), ::grpc::InsecureServerCredentials(),
                           &chosen);
  builder.RegisterService(&orders);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  // `chosen` stays 0 when the port could not be bound.
  if (!server || chosen == 0) {
    std::fprintf(stderr, "error: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("gRPC demo server on 127.0.0.1:%d\n", chosen);
  // Wait blocks, so without the flush a piped reader would not see the port.
  std::fflush(stdout);
  server->Wait();
  return 0;
}
