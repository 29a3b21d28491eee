#include "engine/grpc.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/http.hpp"
#include "engine/support/grpc_peer.hpp"
#include "engine/support/peers.hpp"
#include "model/request.hpp"
#include "support/scratch.hpp"
#include "workspace/env.hpp"

namespace kestov::grpc {
namespace {

using peers::GrpcPeer;
using Reflection = GrpcPeer::Reflection;

std::optional<std::string> header(const http::Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// A collection holding the test service's .proto file, and a peer to call.
class GrpcCall : public testing::CollectionScratch {
 protected:
  void SetUp() override {
    CollectionScratch::SetUp();
    write("api/shop.proto", content(peers::shop_proto()));
    context_.root = root_;
  }
  void serve(Reflection reflection) { peer_ = std::make_unique<GrpcPeer>(GrpcPeer::Options{reflection}); }
  std::string address() const { return fmt::format("grpc://127.0.0.1:{}", peer_->port()); }

  // A request for `method` of shop.Orders, described by the file unless `proto` says otherwise.
  model::Request request(std::string_view method, std::string body,
                         std::string proto = "api/shop.proto") {
    auto r = model::Request::make("GRPC", address());
    r.grpc = model::Grpc{fmt::format("shop.Orders/{}", method), std::move(proto)};
    r.body = std::move(body);
    return r;
  }
  Result<http::Response> call(const model::Request& r,
                              std::chrono::milliseconds limit = kCallTimeLimit,
                              Limits limits = {}) {
    return peers::run(grpc::run(r, context_, limit, limits));
  }

  std::unique_ptr<GrpcPeer> peer_;
  env::Environment context_ = env::Environment::make();
};

TEST_F(GrpcCall, UnaryAnswerIsSortedProtoJsonWithLeadingMetadata) {
  serve(Reflection::None);
  auto response = call(request("Get", R"({"name": "{{what}}", "blob_bytes": 0})"));
  ASSERT_TRUE(response) << to_string(response.error());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->status_text, "gRPC Ok (0)");
  EXPECT_EQ(header(*response, "x-served-by"), "peer");
  // JSON names, sorted; int64 as a string; bytes in base64; the enum by name; fields without
  // presence at their defaults; the unset message field left out.
  EXPECT_EQ(response->body, R"({
  "blob": "",
  "count": 0,
  "kind": "BOOK",
  "name": "{{what}}",
  "notes": [],
  "price": "9007199254740993",
  "stock": {
    "a": 1,
    "b": 2
  },
  "tag": "Af8="
})");
  EXPECT_EQ(response->size_bytes, response->body.size());
}

TEST_F(GrpcCall, FourShapesShareOnePath) {
  serve(Reflection::None);
  struct Case {
    std::string method;
    std::string body;
    std::string expected;  // compact JSON of the body
  };
  const Case cases[] = {
      {"List", R"({"count": 2, "name": "n"})",
       R"([{"blob":"","count":0,"kind":"BOOK","name":"n","notes":[],"price":"9007199254740993","stock":{"a":1,"b":2},"tag":"Af8="},{"blob":"","count":0,"kind":"BOOK","name":"n","notes":[],"price":"9007199254740993","stock":{"a":1,"b":2},"tag":"Af8="}])"},
      {"List", R"({"count": 0})", "[]"},
      {"Collect", R"([{"name": "a", "count": 2}, {"name": "b", "count": 3}])",
       R"({"names":["a","b"],"total":5})"},
      {"Collect", R"({"name": "solo", "count": 7})", R"({"names":["solo"],"total":7})"},
      {"Collect", "", R"({"names":[""],"total":0})"},
      {"Chat", R"([{"name": "x"}, {"name": "y"}])",
       R"(["echo x","echo y"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto response = call(request(c.method, c.body));
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->status, 200);
    auto body = nlohmann::json::parse(response->body);
    if (c.method == "Chat") {
      std::vector<std::string> names;
      for (const auto& item : body) names.push_back(item["name"]);
      EXPECT_EQ(nlohmann::json(names).dump(), c.expected);
    } else {
      EXPECT_EQ(body.dump(), c.expected);
    }
  }
}

TEST_F(GrpcCall, FailingStatusesBecomeResponses) {
  serve(Reflection::None);
  auto missing = call(request("Get", R"({"fail_code": 5})"));
  ASSERT_TRUE(missing) << to_string(missing.error());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->status_text, "gRPC NotFound (5)");
  EXPECT_EQ(missing->body, "{\n  \"code\": \"NotFound\",\n  \"message\": \"no such order\"\n}");
  EXPECT_EQ(header(*missing, "x-reason"), "out of stock");
  EXPECT_EQ(header(*missing, "x-detail-bin"), "<binary>");

  // Items before the failure stay the body; the status message is then not shown.
  auto gone = call(request("List", R"({"count": 3, "fail_code": 14})"));
  ASSERT_TRUE(gone) << to_string(gone.error());
  EXPECT_EQ(gone->status, 503);
  EXPECT_EQ(gone->status_text, "gRPC Unavailable (14)");
  EXPECT_EQ(nlohmann::json::parse(gone->body).size(), 3u);
  EXPECT_EQ(header(*gone, "x-items"), "3");
}

TEST_F(GrpcCall, StreamsStopAtTheCapAndSayTheyWereCut) {
  serve(Reflection::None);
  struct Case { int count; std::size_t items; bool cut; };
  // Only a stream that had more than the cap is labelled; one of exactly the cap is not.
  const Case cases[] = {{1500, 1000, true}, {-1, 1000, true}, {1001, 1000, true},
                        {1000, 1000, false}, {999, 999, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    auto response = call(request("List", fmt::format(R"({{"count": {}}})", c.count)));
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(nlohmann::json::parse(response->body).size(), c.items);
    EXPECT_EQ(header(*response, "kestov-truncated"),
              c.cut ? std::optional<std::string>("1000") : std::nullopt);
    // Reading stops at the cap: the trailers of a stream that reached it are never read.
    EXPECT_EQ(header(*response, "x-items").has_value(), c.items < kMaxMessages);
  }
}

TEST_F(GrpcCall, OversizedAnswerEndsWithTheSizeError) {
  serve(Reflection::None);
  auto big = call(request("Get", R"({"blob_bytes": 5242880})"));
  ASSERT_TRUE(big) << to_string(big.error());
  EXPECT_EQ(big->status, 400);
  EXPECT_EQ(big->status_text, "gRPC OutOfRange (11)");
  auto body = nlohmann::json::parse(big->body);
  EXPECT_EQ(body["code"], "OutOfRange");
  EXPECT_TRUE(body["message"].get<std::string>().starts_with("Received message larger than max"))
      << body["message"];
  // Just under the limit still arrives.
  auto fits = call(request("Get", R"({"blob_bytes": 4000000})"));
  ASSERT_TRUE(fits) << to_string(fits.error());
  EXPECT_EQ(fits->status, 200);
}

TEST_F(GrpcCall, AnswerThatIsNoValidMessageEndsAsInternal) {
  serve(Reflection::None);
  // The collection's description disagrees with the server: the bytes it sends are no string.
  auto text = content(peers::shop_proto());
  text.replace(text.find("bytes tag = 3;"), 14, "string tag = 3;");
  write("api/other.proto", text);
  auto response = call(request("Get", "", "api/other.proto"));
  ASSERT_TRUE(response) << to_string(response.error());
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->status_text, "gRPC Internal (13)");
  EXPECT_EQ(response->body,
            "{\n  \"code\": \"Internal\",\n  \"message\": \"the answer is no valid shop.Item\"\n}");
}

// A reflection stream that ends without a reply ends the exchange with what it gave so far:
// nothing at all leaves the method unknown, the file without its dependency leaves a pool that
// cannot be built, each said in the lookup's or the runtime's words.
TEST_F(GrpcCall, ReflectionThatEndsWithoutAnAnswerLeavesTheLookupToSayWhatIsMissing) {
  serve(Reflection::Silent);
  auto nothing = call(request("Get", "", ""));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(to_string(nothing.error()),
            "gRPC: `shop.Orders/Get` is not in the service description");

  serve(Reflection::FirstOnly);
  auto partial = call(request("Get", "", ""));
  ASSERT_FALSE(partial);
  const std::string text = to_string(partial.error());
  EXPECT_TRUE(text.starts_with("gRPC: shop.proto")) << text;
  EXPECT_NE(text.find("google/protobuf/timestamp.proto"), std::string::npos) << text;
  EXPECT_EQ(text.find("Internal"), std::string::npos) << text;
  EXPECT_EQ(peer_->reflection_requests(), 1);
}

TEST_F(GrpcCall, WellKnownTypesUseTheirJsonForms) {
  serve(Reflection::None);
  auto response = call(request("Get", R"({"timestamp": true, "price": "-5"})"));
  ASSERT_TRUE(response) << to_string(response.error());
  auto body = nlohmann::json::parse(response->body);
  EXPECT_EQ(body["added"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(body["price"], "-5");
}

TEST_F(GrpcCall, RequestBodiesThatDoNotFitFail) {
  serve(Reflection::None);
  struct Case { std::string method, body, prefix; };
  const Case cases[] = {
      {"Get", "{nope", "gRPC: the message is not JSON: "},
      {"Get", R"({"nope": 1})", "gRPC: the message does not match the request type: "},
      {"Get", R"([{"name": "a"}, {"name": "b"}])",
       "gRPC: the message does not match the request type: "},
      {"Get", R"({"count": "many"})", "gRPC: the message does not match the request type: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = call(request(c.method, c.body));
    ASSERT_FALSE(response);
    EXPECT_TRUE(to_string(response.error()).starts_with(c.prefix)) << to_string(response.error());
  }
  // The .proto name of a field is accepted as well as its JSON name.
  auto both = call(request("Get", R"({"blob_bytes": 2, "failCode": 0})"));
  ASSERT_TRUE(both) << to_string(both.error());
  EXPECT_EQ(nlohmann::json::parse(both->body)["blob"], "xx");
}

TEST_F(GrpcCall, HeadersAndAuthBecomeMetadata) {
  serve(Reflection::None);
  auto r = request("Get", "");
  r.headers = {{"X-Trace", "{{trace}}", true}, {"X-Trace", "two", true},
               {"Content-Type", "text/plain", true}, {"Host", "elsewhere", true},
               {"X-Off", "1", false}};
  r.auth = model::auth::Bearer{"t0ken"};
  context_.values["trace"] = "one";
  auto response = call(r);
  ASSERT_TRUE(response) << to_string(response.error());
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [k, v] : peer_->seen()) {
    if (k.starts_with("x-") || k == "authorization" || k == "host") ours.emplace_back(k, v);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"authorization", "Bearer t0ken"}, {"x-trace", "one"}, {"x-trace", "two"}};
  EXPECT_EQ(ours, expected);

  struct Case { std::vector<model::Header> headers; std::optional<model::Auth> auth; std::string text; };
  const Case cases[] = {
      {{{"X-Trace-Bin", "a", true}}, std::nullopt, "gRPC: invalid gRPC metadata key name"},
      {{{"X-Trace", "caf\xc3\xa9", true}}, std::nullopt, "gRPC: failed to parse metadata value"},
      {{}, model::auth::ApiKey{"key", "s3cret", true},
       "gRPC: an API key set to go in the query cannot be sent with a gRPC call: set it to go in "
       "a header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto bad = request("Get", "");
    bad.headers = c.headers;
    bad.auth = c.auth;
    auto failed = call(bad);
    ASSERT_FALSE(failed);
    EXPECT_EQ(to_string(failed.error()), c.text);
  }
  auto in_header = request("Get", "");
  in_header.auth = model::auth::ApiKey{"X-Api-Key", "s3cret", false};
  ASSERT_TRUE(call(in_header));
  bool sent = false;
  for (const auto& [k, v] : peer_->seen()) sent = sent || (k == "x-api-key" && v == "s3cret");
  EXPECT_TRUE(sent);
}

TEST_F(GrpcCall, PreparationFailuresNameTheirCause) {
  serve(Reflection::None);
  struct Case { std::string url, method, proto, text; };
  const std::string here = address();
  const Case cases[] = {
      {here, "  ", "api/shop.proto", "gRPC: choose a method first"},
      {"GRPC://127.0.0.1:1", "shop.Orders/Get", "api/shop.proto",
       "gRPC: the address must start with grpc:// or grpcs://"},
      {"ftp://127.0.0.1:1", "shop.Orders/Get", "api/shop.proto",
       "gRPC: the address must start with grpc:// or grpcs://"},
      {"grpc://exa mple:1", "shop.Orders/Get", "api/shop.proto", "gRPC: invalid URI"},
      {"grpcs://127.0.0.1:99999", "shop.Orders/Get", "api/shop.proto", "gRPC: invalid URI"},
      {"grpc://127.0.0.1:1", "shop.Orders/Get", "api/shop.proto", "gRPC: transport error"},
      {here, "shop.Orders.Get", "api/shop.proto",
       "gRPC: name the method as package.Service/Method"},
      {here, " shop.Orders/get ", "api/shop.proto",
       "gRPC: ` shop.Orders/get ` is not in the service description"},
      {here, "shop.Shelves/Get", "api/shop.proto",
       "gRPC: `shop.Shelves/Get` is not in the service description"},
      {here, "shop.Orders/Get", "../outside/x.proto",
       "parse error: path escapes the collection: ../outside/x.proto"},
      {here, "shop.Orders/Get", "./api/shop.proto",
       "parse error: path escapes the collection: ./api/shop.proto"},
      {here, "shop.Orders/Get", " ", "gRPC: the server has no reflection service: name a .proto "
                                     "file instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.method + " " + c.proto);
    auto r = model::Request::make("GRPC", c.url);
    r.grpc = model::Grpc{c.method, c.proto};
    auto failed = call(r);
    ASSERT_FALSE(failed);
    EXPECT_EQ(to_string(failed.error()), c.text);
  }
  auto no_part = model::Request::make("GRPC", here);
  auto failed = call(no_part);
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()), "gRPC: choose a method first");
  // Addresses: no scheme, http://, a trailing "/" and spaces all reach the same server.
  for (const std::string url : {fmt::format(" 127.0.0.1:{}/ ", peer_->port()),
                                fmt::format("http://127.0.0.1:{}//", peer_->port()),
                                fmt::format("/shop.Orders/Get")}) {
    auto r = request("Get", "");
    if (url.starts_with('/')) {
      r.grpc->method = url;  // a leading "/" on the method finds it too
    } else {
      r.url = url;
    }
    SCOPED_TRACE(url);
    auto ok = call(r);
    ASSERT_TRUE(ok) << to_string(ok.error());
    EXPECT_EQ(ok->status, 200);
  }
}

TEST_F(GrpcCall, SendOutsideACollectionCannotReadAProto) {
  serve(Reflection::None);
  context_.root.reset();
  auto failed = call(request("Get", ""));
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()), "gRPC: open the folder that holds the .proto file");
}

TEST_F(GrpcCall, HttpSendDispatchesAndTheLimitAbandonsTheCall) {
  serve(Reflection::None);
  auto sent = peers::run(http::send(request("Get", ""), context_));
  ASSERT_TRUE(sent) << to_string(sent.error());
  EXPECT_EQ(sent->status_text, "gRPC Ok (0)");
  // A stream that never ends on its own, against a short limit; the request's own time limit
  // plays no part.
  auto endless = request("Chat", "");
  endless.grpc->method = "shop.Orders/List";
  endless.body = R"({"count": -1, "blob_bytes": 3000000})";
  endless.settings = model::Settings{1, std::nullopt};
  const auto start = std::chrono::steady_clock::now();
  auto late = call(endless, std::chrono::milliseconds(300));
  ASSERT_FALSE(late);
  EXPECT_EQ(to_string(late.error()), "gRPC: no complete answer within 300 milliseconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A proto2 description of the same wire messages: its singular fields track presence, so one
// the server left unset is not written, whatever its default.
TEST_F(GrpcCall, Proto2FieldsAreWrittenOnlyWhenSet) {
  serve(Reflection::None);
  write("api/shop2.proto", R"(syntax = "proto2";
package shop;
message Query { optional string name = 1; optional int32 count = 2; }
message Item {
  optional string name = 1;
  optional int64 price = 2;
  repeated string notes = 6;
  optional int32 count = 8;
  optional string blob = 9 [default = "none"];
  optional Item parent = 13;
}
service Orders {
  rpc Get(Query) returns (Item);
  rpc List(Query) returns (stream Item);
}
)");
  const std::string item = R"({"name":"n","notes":[],"price":"9007199254740993"})";
  struct Case { std::string method, expected; };
  const Case cases[] = {{"Get", item}, {"List", "[" + item + "," + item + "]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto response = call(request(c.method, R"({"name": "n", "count": 2})", "api/shop2.proto"));
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(nlohmann::json::parse(response->body).dump(), c.expected);
  }
}

// A peer that takes connections and never speaks, and an address where nothing listens.
struct Silent {
  int listener = -1;
  int port = 0;
  explicit Silent(bool listening) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    if (listening) {
      ::listen(listener, 8);
    } else {
      ::close(listener);
      listener = -1;
    }
  }
  ~Silent() {
    if (listener >= 0) ::close(listener);
  }
};

TEST_F(GrpcCall, TheConnectionLimitIsOursAndEndsASilentServer) {
  serve(Reflection::None);
  Silent silent(true);
  auto r = request("Get", "");
  r.url = fmt::format("grpc://127.0.0.1:{}", silent.port);
  const auto start = std::chrono::steady_clock::now();
  auto failed = call(r, std::chrono::seconds(20), Limits{std::chrono::milliseconds(1500)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()), "gRPC: transport error");
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(15));
}

// The channel comes first: a server that cannot be reached never costs a token request.
TEST_F(GrpcCall, TheTokenIsAskedForOnlyOnceTheChannelIsOpen) {
  peers::Server tokens;
  std::atomic<int> asked = 0;
  tokens.http().Post("/token", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.set_content(R"({"access_token":"cc1"})", "application/json");
  });
  tokens.start();
  serve(Reflection::None);
  Silent nobody(false);
  auto r = request("Get", "");
  r.url = fmt::format("grpc://127.0.0.1:{}", nobody.port);
  r.auth = model::auth::OAuth2{tokens.url("/token"), "id", "secret", ""};
  auto failed = call(r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()), "gRPC: transport error");
  EXPECT_EQ(asked, 0);

  r.url = address();
  auto sent = call(r);
  ASSERT_TRUE(sent) << to_string(sent.error());
  EXPECT_EQ(asked, 1);
  bool bearer = false;
  for (const auto& [k, v] : peer_->seen()) bearer = bearer || (k == "authorization" && v == "Bearer cc1");
  EXPECT_TRUE(bearer);
}

TEST_F(GrpcCall, AnAnswerIsHeldOnceAndWithinItsCap) {
  serve(Reflection::None);
  const Limits small{kConnectTimeLimit, 3'000'000};
  struct Case { std::string method, body; bool fits; };
  const Case cases[] = {
      {"List", R"({"count": 5, "blob_bytes": 1000000})", false},
      {"List", R"({"count": 2, "blob_bytes": 1000000})", true},
      {"Get", R"({"blob_bytes": 2000000})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = call(request(c.method, c.body), kCallTimeLimit, small);
    if (!c.fits) {
      ASSERT_FALSE(response);
      EXPECT_EQ(to_string(response.error()), "gRPC: the answer is larger than 3000000 bytes");
      continue;
    }
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_LE(response->body.size(), 3'000'000u);
  }
  // The stream's text, written message by message, is the pretty form of the whole array.
  auto listed = call(request("List", R"({"count": 3})"));
  ASSERT_TRUE(listed) << to_string(listed.error());
  EXPECT_EQ(listed->body, nlohmann::json::parse(listed->body).dump(2));
}

// Compiling costs many times its source in memory: the files one send compiles are bounded
// in all, not only one by one, and the bound is settled before anything is parsed: the first
// import does not compile, and no compiler's word about it is ever said.
TEST_F(GrpcCall, TheProtoSourceOfASendIsBoundedInAll) {
  serve(Reflection::None);
  const std::string filler = "// " + std::string(76, 'x') + "\n";
  std::string imports = "syntax = \"proto3\";\npackage big;\n";
  for (int i = 0; i < 3; ++i) {
    std::string text = fmt::format("syntax = \"proto3\";\npackage big;\nmessage M{} {{}}\n", i);
    while (text.size() < 3'000'000) text += filler;
    if (i == 0) text += "message {\n";
    write(fmt::format("big/m{}.proto", i), text);
    // Written as the grammar allows: a modifier, a string in pieces, comments between.
    imports += i == 1 ? "import /* the second */ public \"big/\" 'm1.proto';\n"
                      : fmt::format("import \"big/m{}.proto\";\n", i);
  }
  write("big/main.proto", imports + "message Holder { string import = 1; }\n");
  auto failed = call(request("Get", "", "big/main.proto"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()),
            fmt::format("gRPC: the .proto files of this request are larger than {} bytes in all",
                        kMaxProtoSourceBytes));
  write("big/m0.proto", content(root_ / "big/m0.proto").substr(0, 3'000'000));
  write("big/main.proto", "syntax = \"proto3\";\npackage big;\nimport \"big/m0.proto\";\n");
  auto one = call(request("Get", "", "big/main.proto"));
  ASSERT_FALSE(one);  // compiles, but names no shop.Orders
  EXPECT_EQ(to_string(one.error()), "gRPC: `shop.Orders/Get` is not in the service description");
}

// The same method found three ways: from the file, through the library's reflection plugin
// (v1alpha, after v1 answers Unimplemented) and through a v1 service that sends dependencies
// only when asked.
TEST_F(GrpcCall, ReflectionFindsTheMethodEitherVersion) {
  for (auto mode : {Reflection::Library, Reflection::V1}) {
    SCOPED_TRACE(mode == Reflection::Library ? "library" : "v1");
    serve(mode);
    auto r = request("Get", R"({"timestamp": true})", "");
    auto response = call(r);
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(nlohmann::json::parse(response->body)["added"], "2023-11-14T22:13:20Z");
    auto unknown = request("Get", "", "");
    unknown.grpc->method = "shop.Shelves/Get";
    auto failed = call(unknown);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(to_string(failed.error()).starts_with("gRPC: NotFound: "))
        << to_string(failed.error());
  }
  // The file and the one dependency it names, one request each.
  EXPECT_EQ(peer_->reflection_requests(), 3);
}

// The client trusts the gRPC library's roots; the library's own override points them at a test
// CA. It reads its roots once per process, so every TLS test here shares one CA.
const peers::Pki& trusted_pki() {
  static const peers::Pki pki = [] {
    const auto folder = std::filesystem::path(::testing::TempDir()) /
                        fmt::format("kestov-grpc-pki.{}", ::getpid());
    std::filesystem::create_directories(folder);
    auto made = peers::make_pki(folder);
    ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", made.ca_cert.c_str(), 1);
    return made;
  }();
  return pki;
}

TEST_F(GrpcCall, TlsChecksTheServerAgainstTheTrustedRoots) {
  const auto& pki = trusted_pki();
  peer_ = std::make_unique<GrpcPeer>(
      GrpcPeer::Options{Reflection::Library, pki.server_cert, pki.server_key});
  for (const auto* scheme : {"grpcs", "https"}) {
    SCOPED_TRACE(scheme);
    auto r = request("Get", "", "");
    r.url = fmt::format("{}://127.0.0.1:{}/", scheme, peer_->port());
    auto response = call(r);
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->status, 200);
  }
  // A certificate from a CA nobody trusts fails, and the network settings' insecure mode does
  // not apply to gRPC.
  const auto stranger = peers::make_pki(folder_);
  GrpcPeer untrusted(GrpcPeer::Options{Reflection::None, stranger.server_cert, stranger.server_key});
  context_.network.insecure = true;
  auto r = request("Get", "");
  r.url = fmt::format("grpcs://127.0.0.1:{}", untrusted.port());
  auto failed = call(r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()), "gRPC: transport error");
}

}  // namespace
}  // namespace kestov::grpc
