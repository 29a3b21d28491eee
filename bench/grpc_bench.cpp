// 1,000 sequential unary gRPC calls through grpc::run against an in-process server: calls per
// second. `grpc_bench serve` runs the same server alone and prints its port, for the
// whole-program figure of bench/grpc_run.sh; it stops when its standard input closes.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>
#include <unistd.h>

#include "engine/grpc.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace {

constexpr int kCalls = 1000;
constexpr int kStreamed = 3;  // items one List call answers with

// The service the server answers, as a collection would describe it.
constexpr std::string_view kProto = R"(syntax = "proto3";
package shop;
message Query { string name = 1; }
message Item { string name = 1; int64 price = 2; bool in_stock = 3; }
service Orders {
  rpc Get(Query) returns (Item);
  rpc List(Query) returns (stream Item);
}
)";

// An Item in its wire form: name (1), price (2), in_stock (3).
std::string item(std::string_view name, std::uint64_t price) {
  // Tag 0x0a is field 1, length-delimited. The length that follows is written as a single byte, so
  // the name must stay under 128 bytes.
  std::string out = "\x0a";
  out += char(name.size());
  out += name;
  out += '\x10';
  // Varint, low seven bits first, with the high bit set on every byte but the last: 1299 becomes
  // 0x93 0x0a.
  for (; price >= 0x80; price >>= 7) out += char((price & 0x7f) | 0x80);
  out += char(price);
  out += "\x18\x01";
  return out;
}

// The query's name (field 1), when it is the first field and short.
std::string name_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (buffer.Dump(&slices).ok()) {
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  // Byte 0 must be the tag of field 1 and byte 1 the length. For "atlas" the message is 7 bytes,
  // and 5 + 2 fits. An empty query has no bytes at all, since proto3 omits default values, and
  // gets the fallback name.
  if (bytes.size() < 2 || bytes[0] != '\x0a' || std::size_t(bytes[1]) + 2 > bytes.size()) {
    return "item";
  }
  return bytes.substr(2, std::size_t(bytes[1]));
}

// Answers shop.Orders without generated code: one Item for Get, kStreamed for List.
class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  // Starts the cycle that the callbacks keep going: one read, then its answers written one by one,
  // then the next read, until a read fails.
  explicit Reactor(grpc::GenericCallbackServerContext* context) : method_(context->method()) {
    StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    // A failed read means the client has no more messages to send, which is the normal end of a
    // call.
    if (!ok) return Finish(grpc::Status::OK);
    const std::string name = name_of(in_);
    const int count = method_.ends_with("/List") ? kStreamed : 1;
    for (int i = 0; i < count; ++i) {
      // Get answers "atlas" at 1299; List answers "atlas 1" at 1299, "atlas 2" at 1399 and "atlas
      // 3" at 1499.
      const std::string bytes =
          item(count == 1 ? name : name + " " + std::to_string(i + 1), 1299 + i * 100);
      grpc::Slice slice(bytes);
      out_.emplace_back(&slice, 1);
    }
    next_ = 0;
    // Writing starts only after out_ is full: gRPC keeps the pointer until OnWriteDone, and a
    // later emplace_back could move the buffers.
    StartWrite(&out_[next_]);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status::OK);
    // Only one write may be outstanding, so the next starts here and not in a loop.
    if (++next_ < out_.size()) return StartWrite(&out_[next_]);
    out_.clear();
    StartRead(&in_);
  }
  // The last callback of a call. CreateReactor allocates with new and gRPC does not free the
  // reactor, so it frees itself.
  void OnDone() override { delete this; }

 private:
  std::string method_;
  grpc::ByteBuffer in_;
  std::vector<grpc::ByteBuffer> out_;
  std::size_t next_ = 0;
};

class Service final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* c) override {
    return new Reactor(c);
  }
};

// The service is declared before the server that refers to it, so it is destroyed after it.
struct Server {
  Service service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  Server() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose; the chosen number is in `port` once BuildAndStart returns.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&service);
    server = builder.BuildAndStart();
  }
  ~Server() { server->Shutdown(); }
};

void BM_GrpcUnarySends(benchmark::State& state) {
  Server server;
  const auto root = std::filesystem::temp_directory_path() /
                    ("kestov-grpc-bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  std::ofstream(root / "shop.proto") << kProto;
  auto context = kestov::env::Environment::make();
  context.root = root;
  auto request = kestov::model::Request::make(
      "GRPC", "grpc://127.0.0.1:" + std::to_string(server.port));
  request.grpc = kestov::model::Grpc{"shop.Orders/Get", "shop.proto"};
  request.body = R"({"name": "atlas"})";
  for (auto _ : state) {
    // A new context for each iteration, because one that has run out of work stays stopped until
    // restarted.
    boost::asio::io_context io;
    int failures = 0;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < kCalls; ++i) {
            auto response = co_await kestov::grpc::run(request, context);
            if (!response || response->status != 200) ++failures;
          }
        },
        boost::asio::detached);
    // Returns when the coroutine has finished, so the locals it captured by reference outlive it.
    io.run();
    if (failures) state.SkipWithError("a call failed");
  }
  // kIsRate divides the total number of calls by the elapsed time: 1,000 calls in half a second
  // show as 2,000.
  state.counters["calls/s"] =
      benchmark::Counter(double(kCalls) * double(state.iterations()), benchmark::Counter::kIsRate);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_GrpcUnarySends)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "serve") {
    Server server;
    std::printf("%d\n", server.port);
    // Standard output to a pipe is buffered in full, so without the flush a script waiting for the
    // port would see nothing.
    std::fflush(stdout);
    std::string line;
    // Discards input and blocks until end of file; returning then shuts the server down through
    // its destructor.
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
