// Two folders kept in step through a real server on 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "live/client.hpp"
#include "live/serve.hpp"
#include "live/server.hpp"
#include "live/support/relay.hpp"
#include "support/eventually.hpp"
#include "support/scratch.hpp"

namespace kestov::live {
namespace {

using namespace std::chrono_literals;
using kestov::testing::eventually;
namespace stdfs = std::filesystem;

std::string request(std::string_view url) {
  return fmt::format("name: Get users\nmethod: GET\nurl: {}\n", url);
}

// One `run` on a thread of its own with short times; its events are kept as debug lines.
client::Timing short_timing() {
  client::Timing timing;
  timing.tick = 50ms;
  timing.pause = 200ms;
  return timing;
}

class Member {
 public:
  Member(std::string address, std::string token, stdfs::path root,
         client::Timing timing = short_timing()) {
    thread_ = std::thread([this, address, token, root, timing] {
      client::run(address, token, root, commands_,
                  [this](const client::Event& event) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(client::debug(event));
                  },
                  timing);
      std::lock_guard lock(mutex_);
      ended_ = true;
    });
  }
  ~Member() {
    commands_.close();
    thread_.join();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  client::Commands commands_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread thread_;
};

class LiveSync : public testing::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ana_token_ = *server::add_member(folder_ / "data", "ana", Role::Editor);
    bob_token_ = *server::add_member(folder_ / "data", "bob", Role::Editor);
    serve();
    stdfs::create_directories(folder_ / "a");
    stdfs::create_directories(folder_ / "b");
  }
  void serve() {
    auto opened = server::Workspace::open(folder_ / "data");
    ASSERT_TRUE(opened) << to_string(opened.error());
    workspace_.emplace(*opened);
    auto bound = server::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(bound);
    listener_ = std::make_unique<server::Listener>(std::move(*bound));
    server::Limits limits;
    limits.check = 100ms;
    serving_ = std::thread([this, limits] { (void)listener_->serve(*workspace_, limits); });
    address_ = fmt::format("ws://127.0.0.1:{}", listener_->port());
  }
  void stop() {
    listener_->stop();
    serving_.join();
    listener_.reset();
    workspace_.reset();
  }
  void TearDown() override {
    if (listener_) stop();
    Scratch::TearDown();
  }
  std::string ana_token_, bob_token_, address_;
  std::optional<server::Workspace> workspace_;
  std::unique_ptr<server::Listener> listener_;
  std::thread serving_;
};

TEST_F(LiveSync, EditsGoBothWays) {
  const stdfs::path a = folder_ / "a", b = folder_ / "b";
  Member ana(address_, ana_token_, a);
  Member bob(address_, bob_token_, b);
  write_file(a / "users.kv.yaml", request("https://example.com/1"));
  ASSERT_TRUE(eventually([&] { return content(b / "users.kv.yaml") == request("https://example.com/1"); }));
  write_file(b / "users.kv.yaml", request("https://example.com/2"));
  ASSERT_TRUE(eventually([&] { return content(a / "users.kv.yaml") == request("https://example.com/2"); }));
  EXPECT_TRUE(eventually([&] {
    const auto lines = ana.lines();
    return std::find(lines.begin(), lines.end(),
                     R"(Changed { paths: ["users.kv.yaml"], by: Some("bob") })") != lines.end();
  }));
  EXPECT_TRUE(eventually([&] { return stdfs::exists(a / client::kStateFile); }));
}

TEST_F(LiveSync, ARemovedMemberGoesOfflineThenStops) {
  auto ana = std::make_unique<Member>(address_, ana_token_, folder_ / "a");
  ASSERT_TRUE(eventually([&] { return !ana->lines().empty(); }));
  ASSERT_TRUE(server::remove_member(folder_ / "data", "ana"));
  ASSERT_TRUE(eventually([&] { return ana->ended(); }));
  const auto lines = ana->lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"(Connected { name: "ana", role: Editor })");
  EXPECT_EQ(lines[lines.size() - 2], R"(Offline { reason: "the server closed the connection" })");
  EXPECT_TRUE(lines.back().starts_with("Stopped { reason: ")) << lines.back();
}


std::string put(std::string_view path, std::optional<std::uint64_t> base, std::string_view content) {
  return write(ToServer{ToServer::Put{std::string(path), base, std::string(content)}});
}

// Files the team shares that no listing of the collection names: a .proto no request uses, the
// settings of a folder that holds no request (from the start, or once its last one goes).
// They stay shared while they are on disk; only removing one deletes it for everyone.
TEST_F(LiveSync, FilesNoRequestNamesStaySharedUntilRemoved) {
  server::Session owner = workspace_->join("owner", Role::Owner);
  ASSERT_TRUE(owner.receive(put("lonely.proto", std::nullopt, "syntax = \"proto3\";\n")));
  ASSERT_TRUE(owner.receive(put("docs/_folder.yaml", std::nullopt, "description: Docs\n")));
  ASSERT_TRUE(owner.receive(put("api/_folder.yaml", std::nullopt, "description: Api\n")));
  ASSERT_TRUE(owner.receive(put("api/get.kv.yaml", std::nullopt, request("https://example.com/api"))));
  const stdfs::path a = folder_ / "a";
  Member ana(address_, ana_token_, a);
  ASSERT_TRUE(eventually([&] { return stdfs::exists(a / "api/get.kv.yaml"); }));
  stdfs::remove(a / "api/get.kv.yaml");
  ASSERT_TRUE(eventually([&] { return !workspace_->index().files.contains("api/get.kv.yaml"); }));
  // Uploads of one connection are handled in order: once a file written after the removal is
  // stored, every pass that saw the folder without that request has been heard.
  write_file(a / "after.kv.yaml", request("https://example.com/after"));
  ASSERT_TRUE(eventually([&] { return workspace_->index().files.contains("after.kv.yaml"); }));
  for (const char* path : {"lonely.proto", "docs/_folder.yaml", "api/_folder.yaml"}) {
    EXPECT_TRUE(workspace_->index().files.contains(path)) << path;
    EXPECT_TRUE(stdfs::exists(a / path)) << path;
  }
  stdfs::remove(a / "lonely.proto");
  EXPECT_TRUE(eventually([&] { return !workspace_->index().files.contains("lonely.proto"); }));
  EXPECT_TRUE(workspace_->index().files.contains("docs/_folder.yaml"));
}

// A shared file the server can no longer read keeps nobody out, and nobody's copy is deleted
// for its absence; the host hears of each such file once.
TEST_F(LiveSync, AFileTheServerCannotReadIsKeptByEveryMember) {
  std::mutex told_lock;
  std::vector<std::string> told;
  workspace_->notices([&](const std::string& text) {
    std::lock_guard lock(told_lock);
    told.push_back(text);
  });
  server::Session owner = workspace_->join("owner", Role::Owner);
  for (const char* path : {"gone.kv.yaml", "bad.kv.yaml", "kept.kv.yaml"}) {
    ASSERT_TRUE(owner.receive(put(path, std::nullopt, request(path))));
  }
  const stdfs::path a = folder_ / "a", files = folder_ / "data" / "files";
  {
    Member ana(address_, ana_token_, a);
    ASSERT_TRUE(eventually([&] { return stdfs::exists(a / "kept.kv.yaml"); }));
  }
  stdfs::remove(files / "gone.kv.yaml");
  std::ofstream(files / "bad.kv.yaml", std::ios::binary) << "name: \xff\n";
  Member ana(address_, ana_token_, a);
  Member bob(address_, bob_token_, folder_ / "b");
  ASSERT_TRUE(eventually([&] { return stdfs::exists(folder_ / "b" / "kept.kv.yaml"); }));
  // Uploads of one connection are handled in order: once this file is stored, whatever the
  // first passes decided has been heard.
  write_file(a / "after.kv.yaml", request("after"));
  ASSERT_TRUE(eventually([&] { return workspace_->index().files.contains("after.kv.yaml"); }));
  for (const char* path : {"gone.kv.yaml", "bad.kv.yaml"}) {
    EXPECT_TRUE(stdfs::exists(a / path)) << path;
    EXPECT_TRUE(workspace_->index().files.contains(path)) << path;
  }
  const auto lines = ana.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      fmt::format(R"(Problem {{ message: "gone.kv.yaml: {}" }})", server::kUnreadable)),
            lines.end())
      << fmt::format("{}", fmt::join(lines, "\n"));
  std::lock_guard lock(told_lock);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_TRUE(told[0].starts_with("warning: the server cannot read bad.kv.yaml (")) << told[0];
  EXPECT_TRUE(told[1].starts_with("warning: the server cannot read gone.kv.yaml (")) << told[1];
}

// Counts the ping frames a client sends; with `handshake`, the bytes begin with the opening
// handshake's request, which is skipped.
class PingFrames {
 public:
  explicit PingFrames(bool handshake = false) : upgraded_(!handshake) {}
  // Takes the next bytes; a frame cut short waits in `raw_` for the rest.
  void add(std::string_view bytes) {
    raw_.append(bytes);
    if (!upgraded_) {
      const std::size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      raw_.erase(0, end + 4);
      upgraded_ = true;
    }
    // Client frames: FIN and opcode, the mask bit and a 7-bit length (126 and 127 announce 2
    // and 8 length bytes), the 4-byte mask, the payload.
    while (raw_.size() >= 2) {
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(raw_[i]); };
      std::size_t head = 2, length = byte(1) & 0x7f;
      const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
      if (raw_.size() < head + extra) return;
      if (extra != 0) {
        length = 0;
        for (std::size_t i = 0; i < extra; ++i) length = length << 8 | byte(head + i);
      }
      head += extra + 4;
      if (raw_.size() < head + length) return;
      if ((byte(0) & 0x0f) == 0x9) ++pings_;
      raw_.erase(0, head + length);
    }
  }
  int pings() const { return pings_; }

 private:
  bool upgraded_;
  std::string raw_;
  std::atomic<int> pings_{0};
};

using tcp = boost::asio::ip::tcp;

// A WebSocket server that takes the opening handshake, then reads the raw bytes without ever
// answering: no pong, no message. It counts the ping frames that arrive.
class MuteServer {
 public:
  MuteServer() {
    thread_ = std::thread([this] {
      boost::system::error_code error;
      tcp::socket socket(io_);
      acceptor_.accept(socket, error);
      if (error) return;
      boost::beast::websocket::stream<tcp::socket&> ws(socket);
      ws.accept(error);
      // Further attempts find nobody listening, so the client's retries fail at once.
      acceptor_.close(error);
      char chunk[4096];
      while (!error) {
        const std::size_t got = socket.read_some(boost::asio::buffer(chunk), error);
        frames_.add(std::string_view(chunk, got));
      }
    });
  }
  ~MuteServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  int port() const { return port_; }
  int pings() const { return frames_.pings(); }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  int port_ = acceptor_.local_endpoint().port();
  PingFrames frames_;
  std::thread thread_;
};

TEST_F(LiveSync, AnIdleServerThatAnswersPingsIsNotSilent) {
  client::Timing timing = short_timing();
  timing.ping = 100ms;
  timing.silence = 600ms;
  PingFrames frames(true);  // one connection: the relay's only client
  testing::Relay relay(listener_->port(), [&frames](std::string_view bytes) { frames.add(bytes); });
  Member ana(fmt::format("ws://127.0.0.1:{}", relay.port()), ana_token_, folder_ / "a", timing);
  ASSERT_TRUE(eventually([&] { return !ana.lines().empty(); }));
  // Nothing happens in the workspace for several silence times; only pongs come back. Each
  // ping the client sends shows one more ping time of the connection alive.
  const int pings = 3 * static_cast<int>(timing.silence / timing.ping);
  EXPECT_TRUE(eventually([&] { return frames.pings() >= pings; })) << frames.pings();
  const auto lines = ana.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("Offline"); }),
            0)
      << fmt::format("{}", fmt::join(lines, "\n"));
}

TEST_F(LiveSync, SilenceEndsTheConnectionAndPingsGoOutMeanwhile) {
  MuteServer mute;
  client::Timing timing = short_timing();
  timing.ping = 150ms;
  timing.silence = 1000ms;
  timing.pause = 5s;  // one connection is enough
  const auto started = std::chrono::steady_clock::now();
  Member ana(fmt::format("ws://127.0.0.1:{}", mute.port()), ana_token_, folder_ / "a", timing);
  ASSERT_TRUE(eventually([&] { return !ana.lines().empty(); }));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(ana.lines().front(), R"(Offline { reason: "no answer from the server" })");
  EXPECT_GE(took, timing.silence);
  // One ping per ping time at most, and they do go out while nothing comes back.
  EXPECT_GE(mute.pings(), 2);
  EXPECT_LE(mute.pings(), 7);
}

// The largest list of comments the server keeps (every comment at its longest, of characters
// written as six-byte escapes, on a path and by an author that escape or encode long too) is
// one message a member reads whole: a message no client could read would cut every member
// off the workspace for good.
TEST_F(LiveSync, TheLargestCommentListTheServerKeepsReachesAMember) {
  stop();
  const std::string path =
      std::string(150, '"') + "/" + std::string(kMaxPathBytes - 157, '"') + ".proto";
  ASSERT_EQ(path.size(), kMaxPathBytes);
  ASSERT_TRUE(shareable(path));
  std::string author;
  for (int i = 0; i < 40; ++i) author += "\xF0\x9F\x98\x80";
  server::Index index;
  index.next = 1;
  index.files[path] = 1;
  for (std::size_t i = 0; i < server::kMaxComments; ++i) {
    index.comments.push_back(Comment{++index.next, path, author,
                                     std::string(server::kMaxCommentChars, '\x01'),
                                     std::uint64_t(4'000'000'000)});
  }
  ASSERT_TRUE(server::write_json(server::index_file(folder_ / "data"), index));
  write_file(folder_ / "data" / "files" / path, "syntax = \"proto3\";\n");
  const std::size_t bytes = live::write(ToClient{ToClient::Comments{index.comments}}).size();
  ASSERT_GT(bytes, 25'000'000u);
  EXPECT_LE(bytes, client::kMaxMessageBytes);
  serve();

  Member ana(address_, ana_token_, folder_ / "a");
  // Tens of MBs written, read and shown as events: slow under a sanitizer, hence the patience.
  EXPECT_TRUE(eventually([&] { return stdfs::exists(folder_ / "a" / path); }, 120s));
  const auto lines = ana.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], R"(Connected { name: "ana", role: Editor })");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("Offline"); }),
            0);
}


}  // namespace
}  // namespace kestov::live
