// `kestov run` of saved gRPC requests, end to end: the built program against the test server.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/support/grpc_peer.hpp"
#include "support/scratch.hpp"

namespace kestov::grpc {
namespace {

using peers::GrpcPeer;

struct Ran {
  std::string out, err;
  // Stays -1 when the shell did not exit normally, which no real exit status can equal.
  int status = -1;
};

class GrpcRun : public testing::Scratch {
 protected:
  // Runs the program in the collection, bounded by `timeout` so a hang fails instead of waiting.
  Ran kestov(const std::string& args) {
    // Both files lie in folder_, outside the collection the program works on, and are overwritten
    // by the next call.
    const auto out = folder_ / "out.txt", err = folder_ / "err.txt";
    // The paths are quoted against blanks, while args is left bare so that the shell splits it
    // into words. Input comes from /dev/null, so a program that tries to read sees the end at
    // once.
    const auto command = fmt::format("cd '{}' && timeout 60 '{}' {} > '{}' 2> '{}' < /dev/null",
                                     root_.string(), KESTOV_BIN, args, out.string(), err.string());
    const int raw = std::system(command.c_str());
    // system() returns a wait status and not the exit code, hence the macros.
    Ran ran{content(out), content(err), WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
    return ran;
  }
};

TEST_F(GrpcRun, UnaryAndStreamingRequestsPrintTheirAnswers) {
  GrpcPeer peer(GrpcPeer::Options{GrpcPeer::Reflection::Library});
  write("environments/local.env.yaml",
        fmt::format("name: local\nvariables:\n- key: shop\n  value: grpc://127.0.0.1:{}\n",
                    peer.port()));
  write("api/shop.proto", content(peers::shop_proto()));
  // This request names a proto file in the collection. The other two name none, so their types
  // have to come from the peer, which is started with reflection.
  write("get.kv.yaml", R"(name: get an item
method: GRPC
url: '{{shop}}'
body: '{"name": "atlas", "price": "12"}'
grpc:
  method: shop.Orders/Get
  proto: api/shop.proto
tests: |
  pm.test("price is a string", () => pm.expect(pm.response.json().price).to.eql("12"));
)");
  write("list.kv.yaml", R"(name: list items
method: GRPC
url: '{{shop}}'
body: '{"count": 2}'
grpc:
  method: shop.Orders/List
)");
  write("missing.kv.yaml", R"(name: a failing call
method: GRPC
url: '{{shop}}'
body: '{"fail_code": 5}'
grpc:
  method: shop.Orders/Get
)");
  auto unary = kestov("run get.kv.yaml --env local");
  EXPECT_EQ(unary.status, 0) << unary.err;
  EXPECT_TRUE(unary.err.starts_with("200 gRPC Ok (0)  \u00b7  ")) << unary.err;
  // Status line and test results go to the error stream, so standard output holds the answer
  // alone.
  EXPECT_NE(unary.err.find("ok    price is a string"), std::string::npos) << unary.err;
  EXPECT_NE(unary.out.find("  \"name\": \"atlas\",\n  \"notes\": [],\n  \"price\": \"12\","),
            std::string::npos)
      << unary.out;

  // A streaming call prints its messages as one JSON array.
  auto stream = kestov("run list.kv.yaml --env local");
  EXPECT_EQ(stream.status, 0) << stream.err;
  EXPECT_TRUE(stream.out.starts_with("[\n  {\n    \"blob\": \"\",")) << stream.out;
  EXPECT_NE(stream.out.find("\"name\": \"item 1\""), std::string::npos) << stream.out;

  // fail_code 5 comes back as gRPC NotFound, shown as 404. The program exits with 1 but still
  // prints the error as JSON.
  auto missing = kestov("run missing.kv.yaml --env local");
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("404 gRPC NotFound (5)  \u00b7  ")) << missing.err;
  EXPECT_EQ(missing.out, "{\n  \"code\": \"NotFound\",\n  \"message\": \"no such order\"\n}\n");
}

}  // namespace
}  // namespace kestov::grpc
