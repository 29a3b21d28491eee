// Two folders kept in step through a real server on 127.0.0.1.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "live/client.hpp"
#include "live/serve.hpp"
#include "live/server.hpp"
#include "support/scratch.hpp"

namespace kestov::live {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

std::string request(std::string_view url) {
  return fmt::format("name: Get users\nmethod: GET\nurl: {}\n", url);
}

// One `run` on a thread of its own with short times; its events are kept as debug lines.
class Member {
 public:
  Member(std::string address, std::string token, stdfs::path root) {
    client::Timing timing;
    timing.tick = 50ms;
    timing.pause = 200ms;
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

// Polls `done` for up to 15 s: room for a loaded machine, far above a 50 ms tick.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class LiveSync : public testing::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ana_token_ = *server::add_member(folder_ / "data", "ana", Role::Editor);
    bob_token_ = *server::add_member(folder_ / "data", "bob", Role::Editor);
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
    stdfs::create_directories(folder_ / "a");
    stdfs::create_directories(folder_ / "b");
  }
  void TearDown() override {
    listener_->stop();
    serving_.join();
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

}  // namespace
}  // namespace kestov::live
