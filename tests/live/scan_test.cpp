// What the sync passes remember of the folder between passes: unchanged files are not read
// again, and no change goes unnoticed because of it.
#include "live/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "live/client.hpp"
#include "live/files.hpp"
#include "model/request.hpp"
#include "support/scratch.hpp"
#include "workspace/storage.hpp"

namespace kestov::live::client {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

std::string request(std::string_view name) {
  return fmt::format("name: {}\nmethod: GET\nurl: https://example.com\n", name);
}

std::string grpc_request(const std::string& proto) {
  auto request = model::Request::make("GRPC", "grpc://127.0.0.1:1");
  request.name = "call";
  request.grpc = model::Grpc{"api.S/M", proto};
  return storage::to_yaml(request).value();
}

const std::string kWorkspace(64, 'a');

class LiveScan : public testing::Scratch {
 protected:
  // A folder whose files all agree with the server at revision 1.
  Folder agreed(const std::vector<std::pair<std::string, std::string>>& files) {
    State state{kWorkspace, {}};
    for (const auto& [path, text] : files) {
      write(path, text);
      state.files[path] = Base{1, digest(text)};
    }
    Folder f(root_);
    f.welcome("ana", Role::Editor, state);
    for (const auto& [path, text] : files) {
      f.receive(ToClient{ToClient::File{path, 1, text, std::nullopt}}, [](const Event&) {});
    }
    return f;
  }
  // One pass's uploads as "put PATH" and "delete PATH", each acknowledged at once, so the
  // next pass judges those paths again.
  std::set<std::string> pass(Folder& f) {
    auto uploads = f.run([](const Event&) {});
    EXPECT_TRUE(uploads) << to_string(uploads.error());
    std::set<std::string> out;
    if (!uploads) return out;
    for (const ToServer& upload : *uploads) {
      if (const auto* put = std::get_if<ToServer::Put>(&upload.value)) {
        out.insert("put " + put->path);
        f.receive(ToClient{ToClient::Stored{put->path, ++rev_}}, [](const Event&) {});
      } else if (const auto* gone = std::get_if<ToServer::Delete>(&upload.value)) {
        out.insert("delete " + gone->path);
        f.receive(ToClient{ToClient::Stored{gone->path, std::nullopt}}, [](const Event&) {});
      }
    }
    return out;
  }
  std::uint64_t rev_ = 100;
};

TEST_F(LiveScan, UnchangedFilesAreNotReadAgainAndChangedOnesAre) {
  Folder f = agreed({{"a.kv.yaml", request("a")},
                     {"b/b.kv.yaml", request("b")},
                     {"environments/dev.env.yaml", "name: dev\nvariables: []\n"}});
  f.scan().recent_change(0ms);  // what the test just wrote counts as old
  EXPECT_EQ(pass(f), std::set<std::string>{});
  EXPECT_EQ(f.scan().reads(), 3u);
  EXPECT_EQ(pass(f), std::set<std::string>{});
  EXPECT_EQ(f.scan().reads(), 3u);

  write("a.kv.yaml", request("a, edited"));
  EXPECT_EQ(pass(f), std::set<std::string>{"put a.kv.yaml"});
  EXPECT_EQ(f.scan().reads(), 4u);

  stdfs::remove(root_ / "b/b.kv.yaml");
  EXPECT_EQ(pass(f), std::set<std::string>{"delete b/b.kv.yaml"});
  // Put back as it was: read again, so it goes up as a new file.
  write("b/b.kv.yaml", request("b"));
  EXPECT_EQ(pass(f), std::set<std::string>{"put b/b.kv.yaml"});
  EXPECT_EQ(f.scan().reads(), 5u);
  EXPECT_EQ(pass(f), std::set<std::string>{});
  EXPECT_EQ(f.scan().reads(), 5u);
}

// Rewritten with the same size and its modification time put back, right after a pass read it:
// only the time of the pass tells it from the old content.
TEST_F(LiveScan, ARewriteThatKeepsSizeAndTimeIsNoticed) {
  struct Case { const char* name; bool in_place; };
  for (const Case& c : {Case{"in place", true}, Case{"renamed over", false}}) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    Folder f = agreed({{"a.kv.yaml", request("one")}});
    // Wide, so a slow machine cannot carry the file out of it between the steps below.
    f.scan().recent_change(60s);
    EXPECT_EQ(pass(f), std::set<std::string>{});
    // Just written, so each pass reads it again.
    const std::size_t reads = f.scan().reads();
    EXPECT_EQ(pass(f), std::set<std::string>{});
    EXPECT_EQ(f.scan().reads(), reads + 1);

    struct stat before {};
    ASSERT_EQ(::stat((root_ / "a.kv.yaml").c_str(), &before), 0);
    if (c.in_place) {
      write("a.kv.yaml", request("two"));
    } else {
      write(".a.partial", request("two"));
      stdfs::rename(root_ / ".a.partial", root_ / "a.kv.yaml");
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a.kv.yaml").c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat((root_ / "a.kv.yaml").c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(pass(f), std::set<std::string>{"put a.kv.yaml"});
  }
}

TEST_F(LiveScan, ProtoListingFollowsTheRequestsAndTheImports) {
  write("api/types.proto", "syntax = \"proto3\";\npackage api;\nmessage Id { int64 v = 1; }\n");
  write("api/main.proto",
        "syntax = \"proto3\";\npackage api;\nimport \"api/types.proto\";\n");
  write("api/other.proto", "syntax = \"proto3\";\npackage api;\n");
  write("api/extra.proto", "syntax = \"proto3\";\npackage api;\nmessage E {}\n");
  write("call.kv.yaml", grpc_request("api/main.proto"));
  Folder f = agreed({});
  f.scan().recent_change(0ms);
  EXPECT_EQ(pass(f), (std::set<std::string>{"put api/main.proto", "put api/types.proto",
                                            "put call.kv.yaml"}));
  EXPECT_EQ(pass(f), std::set<std::string>{});

  // The request names another file: that one is shared from now on.
  write("call.kv.yaml", grpc_request("api/other.proto"));
  // The files only the old one brought in leave the listing, yet they are still on disk: the
  // team keeps them.
  EXPECT_EQ(pass(f), (std::set<std::string>{"put api/other.proto", "put call.kv.yaml"}));
  // The named file gains an import: so does the listing.
  write("api/other.proto",
        "syntax = \"proto3\";\npackage api;\nimport \"api/extra.proto\";\n");
  EXPECT_EQ(pass(f), (std::set<std::string>{"put api/extra.proto", "put api/other.proto"}));
  EXPECT_EQ(pass(f), std::set<std::string>{});
  // A shared file no request names any more is still shared: its edit goes out, and so does
  // its removal.
  write("api/main.proto", "syntax = \"proto3\";\npackage api;\nmessage M {}\n");
  EXPECT_EQ(pass(f), std::set<std::string>{"put api/main.proto"});
  stdfs::remove(root_ / "api/types.proto");
  EXPECT_EQ(pass(f), std::set<std::string>{"delete api/types.proto"});
}

}  // namespace
}  // namespace kestov::live::client
