// The method listing, from .proto files of a collection and from the test server's reflection.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/grpc.hpp"
#include "engine/support/grpc_peer.hpp"
#include "engine/support/peers.hpp"
#include "model/request.hpp"
#include "support/scratch.hpp"
#include "workspace/env.hpp"

namespace kestov::grpc {
namespace {

using peers::GrpcPeer;
using Reflection = GrpcPeer::Reflection;

// Get and List take the same request type, so one skeleton serves both. Keys stand in byte order,
// and the int64 price is a plain 0 here.
const std::string kQuerySample = R"({
  "blobBytes": 0,
  "count": 0,
  "failCode": 0,
  "name": "",
  "price": 0,
  "timestamp": false
})";

// Listing from a file needs context_.root, which SetUp points at the scratch collection after
// writing the shop service into it. A test that wants the case without an open folder resets it.
class Listing : public testing::CollectionScratch {
 protected:
  void SetUp() override {
    CollectionScratch::SetUp();
    write("api/shop.proto", content(peers::shop_proto()));
    context_.root = root_;
  }
  // The method name stays empty because a listing comes before a choice of method. A blank `proto`
  // asks the server's reflection instead of a file.
  Result<std::vector<MethodInfo>> list(std::string url, std::string proto,
                                       std::chrono::milliseconds limit = kCallTimeLimit) {
    auto r = model::Request::make("GRPC", std::move(url));
    r.grpc = model::Grpc{"", std::move(proto)};
    return peers::run(list_methods(r, context_, limit));
  }
  env::Environment context_ = env::Environment::make();
};

TEST_F(Listing, GivesEveryShapeWithSkeletonsFromAFileOrTheServer) {
  // The skeleton of Item: every field, keys in byte order, messages one level deeper, maps {}.
  const std::string item = R"({
  "added": {
    "nanos": 0,
    "seconds": 0
  },
  "blob": "",
  "code": 0,
  "count": 0,
  "kind": "KIND_UNSPECIFIED",
  "label": "",
  "name": "",
  "notes": [
    ""
  ],
  "price": 0,
  "sku": "",
  "stock": {},
  "tag": ""
})";
  std::string item_array = "[\n";
  // Indents each line of the item by two spaces to make the one-element array a client-streaming
  // method gets. The last line has no newline, so line_end is npos and the rest must be set empty
  // by hand: npos + 1 wraps to 0 and the loop would never end.
  for (std::string_view rest = item; !rest.empty();) {
    const auto line_end = rest.find('\n');
    item_array += "  " + std::string(rest.substr(0, line_end)) + "\n";
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
  }
  item_array += "]";
  // The whole vector is compared, so the order of the methods counts as well as their shapes and
  // samples.
  const std::vector<MethodInfo> expected = {
      {"shop.Orders/Get", "unary", kQuerySample},
      {"shop.Orders/List", "server stream", kQuerySample},
      {"shop.Orders/Collect", "client stream", item_array},
      {"shop.Orders/Chat", "bidirectional", item_array},
  };
  // Spaces around the path are dropped before the file is looked up.
  auto from_file = list("grpc://127.0.0.1:1", "  api/shop.proto ");  // nothing is sent
  ASSERT_TRUE(from_file) << to_string(from_file.error());
  EXPECT_EQ(*from_file, expected);
  // The same list must come from both ways of serving reflection, since the expected value is
  // shared with the file.
  for (Reflection reflection : {Reflection::Library, Reflection::V1}) {
    GrpcPeer peer({reflection});
    auto served = list(fmt::format("grpc://127.0.0.1:{}", peer.port()), "   ");
    ASSERT_TRUE(served) << to_string(served.error());
    EXPECT_EQ(*served, expected);
  }
}

TEST_F(Listing, FollowsImportsAndBoundsSelfNesting) {
  // Node refers to itself through a plain field and through a map, and takes its enum from the
  // imported file.
  write("a.proto", R"(syntax = "proto3";
package a;
import "b.proto";
message Empty {}
message Node { Node next = 1; repeated b.Colour colours = 2; map<string, Node> kids = 3; }
service First { rpc Walk(stream Empty) returns (Node); }
)");
  write("b.proto", R"(syntax = "proto3";
package b;
enum Colour { RED = 0; BLUE = 1; }
service Second { rpc Look(a_dummy) returns (a_dummy); }
message a_dummy {}
)");
  write("none.proto", "syntax = \"proto3\";\nmessage Lonely { string z = 1; }\n");
  // A file without services is a valid description, so the answer is an empty list and no error.
  auto none = list("grpc://127.0.0.1:1", "none.proto");
  ASSERT_TRUE(none) << to_string(none.error());
  EXPECT_TRUE(none->empty());
  auto listed = list("grpc://127.0.0.1:1", "a.proto");
  ASSERT_TRUE(listed) << to_string(listed.error());
  ASSERT_EQ(listed->size(), 2u);
  // Empty has no fields, so its skeleton is {}; the streamed input wraps it in an array, indented
  // by two.
  EXPECT_EQ((*listed)[0], (MethodInfo{"a.First/Walk", "client stream", "[\n  {}\n]"}));
  // Services of an imported file are listed too, after those of the file that was named.
  EXPECT_EQ((*listed)[1].name, "b.Second/Look");
  // Walk's output is not sampled; a self-nesting input is: check through a fresh method.
  write("c.proto", R"(syntax = "proto3";
import "a.proto";
service Third { rpc Deep(a.Node) returns (a.Empty); }
)");
  auto deep = list("grpc://127.0.0.1:1", "c.proto");
  ASSERT_TRUE(deep) << to_string(deep.error());
  ASSERT_FALSE(deep->empty());
  // The named file's own service comes first, so front() is Third/Deep, whose input is a.Node.
  const auto sample = nlohmann::json::parse(deep->front().sample);
  EXPECT_EQ(sample["colours"], nlohmann::json::array({"RED"}));
  EXPECT_EQ(sample["kids"], nlohmann::json::object());
  // Four levels of Node are filled in: the sample itself and three steps of `next`. The fifth is
  // cut to {}, which keeps a type that contains itself from expanding without end. The map stays
  // {} although its values are Nodes.
  EXPECT_EQ(sample["next"]["next"]["next"]["next"], nlohmann::json::object());
  EXPECT_TRUE(sample["next"]["next"]["next"].contains("colours"));
}

TEST_F(Listing, FailuresNameTheirCause) {
  GrpcPeer bare({Reflection::None});
  auto no_reflection = list(fmt::format("grpc://127.0.0.1:{}", bare.port()), "");
  ASSERT_FALSE(no_reflection);
  EXPECT_EQ(to_string(no_reflection.error()),
            "gRPC: the server has no reflection service: name a .proto file instead");
  // Listing takes only the two gRPC schemes, and this text carries no "gRPC: " prefix.
  auto http = list("http://127.0.0.1:1", "");
  ASSERT_FALSE(http);
  EXPECT_EQ(to_string(http.error()), "the address must start with grpc:// or grpcs://");
  // With a file named but no folder open, the listing fails rather than turning to reflection.
  context_.root.reset();
  auto no_folder = list("grpc://127.0.0.1:1", "api/shop.proto");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(to_string(no_folder.error()), "gRPC: open the folder that holds the .proto file");
}

TEST_F(Listing, AServerThatNeverAnswersMeetsTheTimeLimit) {
  // The kernel completes the connection; nobody ever speaks on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back for the address
  // below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  auto late = list(fmt::format("grpc://127.0.0.1:{}", ntohs(address.sin_port)), "",
                   std::chrono::milliseconds(300));
  ::close(fd);
  // The checks come after the close because a failing ASSERT leaves the test at once and would
  // leak the socket.
  ASSERT_FALSE(late);
  EXPECT_EQ(to_string(late.error()),
            "gRPC: the server did not describe itself within 300 milliseconds");
}

}  // namespace
}  // namespace kestov::grpc
