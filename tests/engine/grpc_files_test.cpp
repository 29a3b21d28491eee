#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/grpc_protos.hpp"
#include "engine/grpc.hpp"
#include "engine/grpc_detail.hpp"
#include "model/request.hpp"
#include <google/protobuf/timestamp.pb.h>
#include <grpc/slice.h>

#include "shop.pb.h"
#include "support/memory.hpp"
#include "support/scratch.hpp"
#include "workspace/storage.hpp"

namespace kestov::grpc {
namespace {

namespace stdfs = std::filesystem;

class GrpcFiles : public testing::CollectionScratch {
 protected:
  std::vector<std::string> compiled(std::string_view proto) {
    auto names = compiled_files(root_, proto);
    EXPECT_TRUE(names) << to_string(names.error());
    if (!names) return {};
    std::sort(names->begin(), names->end());
    return *names;
  }
  std::string refused(std::string_view proto) {
    auto names = compiled_files(root_, proto);
    EXPECT_FALSE(names);
    return names ? "" : to_string(names.error());
  }
};

TEST_F(GrpcFiles, ImportsResolveUnderTheRootAndWellKnownFilesFromMemory) {
  write("api/types.proto", "syntax = \"proto3\";\npackage api;\nmessage Id { int64 v = 1; }\n");
  write("api/main.proto",
        "syntax = \"proto3\";\npackage api;\nimport \"api/types.proto\";\n"
        "import \"google/protobuf/empty.proto\";\nimport \"google/protobuf/timestamp.proto\";\n"
        "service S { rpc M(Id) returns (google.protobuf.Empty); }\n");
  const std::vector<std::string> expected = {"api/main.proto", "api/types.proto",
                                             "google/protobuf/empty.proto",
                                             "google/protobuf/timestamp.proto"};
  EXPECT_EQ(compiled("api/main.proto"), expected);
  // A link that stays inside the collection is followed.
  stdfs::create_symlink("api/main.proto", root_ / "alias.proto");
  EXPECT_EQ(compiled("alias.proto").front(), "alias.proto");
}

// An import passes the check the file a request names passes: it stays inside the collection
// and out of its hidden files, wherever its links lead.
TEST_F(GrpcFiles, ImportsThatLeaveTheCollectionOrReachAHiddenFileAreRefused) {
  write_file(folder_ / "outside/x.proto", "syntax = \"proto3\";\nmessage X {}\n");
  stdfs::create_symlink("../outside/x.proto", root_ / "linked.proto");
  write(".hidden/s.proto", "syntax = \"proto3\";\nmessage Secret { string hidden_field = 1; }\n");
  stdfs::create_directory_symlink(".hidden", root_ / "hidlink");
  stdfs::create_symlink(".hidden/s.proto", root_ / "flink.proto");
  struct Case { std::string import, fragment; };
  const Case cases[] = {
      {"../outside/x.proto", "path escapes the collection: ../outside/x.proto"},
      {(folder_ / "outside/x.proto").string(), "path escapes the collection: /"},
      {"linked.proto", "path escapes the collection: linked.proto"},
      {".hidden/s.proto", "path escapes the collection: .hidden/s.proto"},
      {"hidlink/s.proto", "path escapes the collection: hidlink/s.proto"},
      {"flink.proto", "path escapes the collection: flink.proto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.import);
    write("main.proto", "syntax = \"proto3\";\nimport \"" + c.import + "\";\n");
    const auto text = refused("main.proto");
    EXPECT_TRUE(text.starts_with("gRPC: ")) << text;
    EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
  }
  // Named directly, the same paths fail the collection check before anything is compiled.
  EXPECT_EQ(refused("../outside/x.proto"),
            "parse error: path escapes the collection: ../outside/x.proto");
  EXPECT_EQ(refused("linked.proto"), "parse error: path escapes the collection: linked.proto");
  for (std::string_view hidden : {".hidden/s.proto", "hidlink/s.proto", "flink.proto"}) {
    EXPECT_EQ(refused(hidden), fmt::format("parse error: path escapes the collection: {}", hidden));
  }
}

TEST_F(GrpcFiles, BrokenFilesFailWithTheCompilersWordsAndNothingHangs) {
  write("broken.proto", "syntax = \"proto3\";\nmessage {\n");
  const auto broken = refused("broken.proto");
  EXPECT_TRUE(broken.starts_with("gRPC: broken.proto:2:")) << broken;
  ASSERT_EQ(::mkfifo((root_ / "pipe.proto").c_str(), 0600), 0);
  EXPECT_EQ(refused("pipe.proto"), "gRPC: pipe.proto: not a regular file");
  EXPECT_TRUE(refused("missing.proto").starts_with("gRPC: missing.proto: ")) ;
}

// A send abandoned at its time limit leaves its compile behind on a thread nobody waits for;
// that compile stops within the block of source it is parsing instead of parsing on to the end.
TEST_F(GrpcFiles, AnAbandonedCompileStopsWhileItParses) {
  // Several seconds of parsing and nothing after it: the file does not compile in the end.
  std::string text = "syntax = \"proto3\";\npackage many;\n";
  for (int n = 0; text.size() < kMaxProtoBytes - 100; ++n) {
    text += fmt::format("message M{} {{ int32 a = 1; string b = 2; }}\n", n);
  }
  write("many.proto", text + "message {\n");
  detail::Abandon abandon;
  std::atomic<bool> done = false;
  std::optional<Result<detail::PoolPtr>> compiled;
  const std::size_t before = kestov::testing::resident_bytes();
  std::thread compiling([&] {
    compiled = detail::from_file(root_, "many.proto", &abandon);
    done = true;
  });
  // Reading the file takes a few megabytes; parsing it grows the process by hundreds, so past
  // this much the parse is under way. Bounded in case it never grows so far.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && kestov::testing::resident_bytes() < before + (128u << 20) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(done) << "the parse ended before it could be abandoned";
  abandon.abandon();
  const auto abandoned = std::chrono::steady_clock::now();
  compiling.join();
  EXPECT_LT(std::chrono::steady_clock::now() - abandoned, std::chrono::milliseconds(1500));
  ASSERT_TRUE(compiled);
  EXPECT_FALSE(*compiled);
}

// Descriptions as a server sends them: the test service's file and its one dependency.
std::vector<google::protobuf::FileDescriptorProto> shop_files() {
  std::vector<google::protobuf::FileDescriptorProto> out(2);
  shop::Item::descriptor()->file()->CopyTo(&out[0]);
  google::protobuf::Timestamp::descriptor()->file()->CopyTo(&out[1]);
  return out;
}

TEST(GrpcPool, AcceptsFilesInAnyOrderAndRefusesGaps) {
  auto files = shop_files();  // the dependent file first
  auto pool = detail::pool_of(files);
  ASSERT_TRUE(pool) << to_string(pool.error());
  auto method = detail::find(*pool, "shop.Orders/Chat");
  ASSERT_TRUE(method) << to_string(method.error());
  EXPECT_TRUE(method->descriptor->client_streaming());
  EXPECT_TRUE(method->descriptor->server_streaming());

  auto missing = detail::pool_of({files[0]});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(to_string(missing.error()).starts_with("gRPC: shop.proto")) << to_string(missing.error());
  auto twice = detail::pool_of({files[1], files[0], files[1]});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(to_string(twice.error()).starts_with("gRPC: ")) << to_string(twice.error());
}

TEST_F(GrpcFiles, CollectionProtosAreTheNamedFilesAndTheirImports) {
  EXPECT_TRUE(grpc::protos(root_).empty());
  write("api/types.proto", "syntax = \"proto3\";\npackage api;\nmessage Id { int64 v = 1; }\n");
  write("api/main.proto",
        "syntax = \"proto3\";\npackage api;\nimport \"api/types.proto\";\n"
        "import \"google/protobuf/empty.proto\";\n");
  const auto save = [&](std::string file, std::string method, std::string proto) {
    auto request = model::Request::make(std::move(method), "grpc://127.0.0.1:1");
    request.name = file;
    request.grpc = model::Grpc{"api.S/M", std::move(proto)};
    auto saved = storage::save_request(root_, file + ".kv.yaml", request);
    ASSERT_TRUE(saved) << to_string(saved.error());
  };
  save("a", "GRPC", "api/main.proto");
  save("b", "GRPC", "api/main.proto");
  save("c", "grpc", "lower.proto");
  save("d", "GRPC", "../shared/a.proto");
  save("e", "GRPC", " api/main.proto ");
  save("f", "GRPC", "missing.proto");
  save("g", "GRPC", "");
  const std::set<std::string> expected = {"api/main.proto", "api/types.proto",
                                          "google/protobuf/empty.proto", " api/main.proto ",
                                          "missing.proto"};
  EXPECT_EQ(grpc::protos(root_), expected);
}

// Metadata as the library received it, before its sorted map: the order a server sent it in
// decides the order of the headers, grouped by key. (Our in-process servers sort what they
// send, so the arrival order is set up here.)
TEST(GrpcMetadata, PairsKeepTheOrderOfFirstAppearance) {
  const std::pair<const char*, std::string> sent[] = {
      {"x-zeta", "1"}, {"x-alpha", "2"}, {"x-zeta", "3"}, {"x-raw-bin", std::string("\0\xff", 2)},
      {"x-text", "caf\xc3"}};
  std::vector<grpc_metadata> entries;
  for (const auto& [key, value] : sent) {
    grpc_metadata entry{};
    entry.key = grpc_slice_from_copied_string(key);
    entry.value = grpc_slice_from_copied_buffer(value.data(), value.size());
    entries.push_back(entry);
  }
  grpc_metadata_array array{entries.size(), entries.size(), entries.data()};
  const http::Headers expected = {{"x-zeta", "1"}, {"x-zeta", "3"}, {"x-alpha", "2"},
                                  {"x-raw-bin", "<binary>"}, {"x-text", "caf\xef\xbf\xbd"}};
  EXPECT_EQ(detail::pairs(array), expected);
  for (auto& entry : entries) {
    grpc_slice_unref(entry.key);
    grpc_slice_unref(entry.value);
  }
}

}  // namespace
}  // namespace kestov::grpc
