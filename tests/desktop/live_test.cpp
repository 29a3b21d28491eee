// The window's live commands through the dispatcher, against the real collaboration server on
// 127.0.0.1 and against hand-written peers that go quiet or hang up.
#include "desktop/live.hpp"

#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "desktop/state.hpp"
#include "desktop/support/desk.hpp"
#include "live/serve.hpp"
#include "live/server.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/scratch.hpp"

namespace kestov::desktop {
namespace {

using namespace std::chrono_literals;
using kestov::testing::eventually;
using nlohmann::json;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Far above the shortened limits below, with room for a loaded machine.
constexpr auto kPatience = 20s;

// One window: its own state and keychain, events kept as they arrive from the sync's thread.
class Window : public testing::Desk {
 public:
  // Shortens the sync's limits before a start can use them. They depend on each other: `silence`
  // leaves room for four pings (800 ms over 200 ms), and `connect` must stay above the 1200 ms
  // that the replacement test measures.
  Window() {
    kestov::live::client::Timing& timing = live_tasks(state_.live)->timing;
    timing.connect = 1500ms;
    timing.tick = 50ms;
    timing.ping = 200ms;
    timing.silence = 800ms;
    timing.pause = 200ms;
  }
  // The sync's thread calls `emit` on this object, so it has to end while the lock and condition
  // variable still exist; the base destructor would run too late for that.
  ~Window() override { end_live(state_.live); }

  using Desk::call;
  secrets::MemoryStore& store() { return store_; }
  State& state() { return state_; }

  // The "live" events so far, parsed.
  std::vector<json> live() {
    std::lock_guard guard(lock_);
    std::vector<json> out;
    for (const auto& [name, payload] : events_) {
      if (name == "live") out.push_back(json::parse(payload));
    }
    return out;
  }
  // Counts events of any name, because `wait` takes its `from` as an index into `events_` and not
  // into what `live` gives back.
  std::size_t count() {
    std::lock_guard guard(lock_);
    return events_.size();
  }
  // Waits until an event from the `from`th on matches; that event, or null after the patience
  // ran out.
  json wait(const std::function<bool(const json&)>& match, std::size_t from = 0) {
    std::unique_lock guard(lock_);
    json found;
    // The check runs at once and again on each wake-up, so an event that came before the call is
    // found too, and the oldest match from `from` on wins. `match` runs with `lock_` held and must
    // not call `live` or `count`, which would lock it again. If time runs out, `found` is still
    // null.
    arrived_.wait_for(guard, kPatience, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        const auto& [name, payload] = events_[i];
        if (name != "live") continue;
        json event = json::parse(payload);
        if (match(event)) {
          found = std::move(event);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Looks from the very first event, so for a kind that comes repeatedly this answers the earliest
  // one; use `wait` with `from` for a later one.
  json wait_kind(std::string_view id, std::string_view kind) {
    return wait([&](const json& e) { return e["id"] == id && e["kind"] == kind; });
  }

 protected:
  void emit(std::string_view event, std::string payload) override {
    {
      std::lock_guard guard(lock_);
      events_.emplace_back(std::string(event), std::move(payload));
    }
    arrived_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
};

std::string text_of(const Answer& answer) { return json::parse(answer.json).get<std::string>(); }

// A peer that accepts TCP and then, by its mode, never answers the opening handshake, answers
// it and then says nothing at all, or answers it and hangs up.
class Peer {
 public:
  enum class Mode { NoHandshake, Silent, HangUp };
  explicit Peer(Mode mode) : mode_(mode), listening_(kestov::testing::listen_loopback()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    // The order matters: `open_` has no lock and belongs to the serving thread until the join. The
    // serving loop notices `stop_` within about 20 ms, but a handshake under way may hold it for
    // up to 5 s.
    stop_ = true;
    thread_.join();
    for (int fd : open_) ::close(fd);
    ::close(listening_.fd);
  }
  std::string address() const { return fmt::format("ws://127.0.0.1:{}", listening_.port); }
  int accepted() const { return accepted_; }

 private:
  void serve() {
    while (!stop_) {
      // A bare accept would block until a client came, and the destructor's join would hang; the
      // 20 ms poll lets the loop look at `stop_`.
      pollfd watch{listening_.fd, POLLIN, 0};
      if (::poll(&watch, 1, 20) <= 0) continue;
      const int fd = ::accept(listening_.fd, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      // NoHandshake leaves the request unread. The socket is kept open in that case and after a
      // failed handshake, since closing it would show the client a hang-up and not a silence.
      if (mode_ == Mode::NoHandshake || !handshake(fd)) {
        open_.push_back(fd);
        continue;
      }
      // Hanging up sends the end of the stream but keeps the socket, so what the client sends
      // meanwhile is not answered with a reset.
      if (mode_ == Mode::HangUp) ::shutdown(fd, SHUT_WR);
      open_.push_back(fd);
    }
  }
  // Reads the request head (bounded) and answers 101 with the key's accept value.
  static bool handshake(int fd) {
    std::string head;
    char buffer[1024];
    // Bounds the wait by time, as the loop also does by size, so a client that sends half a head
    // cannot hold the serving thread for good.
    const auto until = Clock::now() + 5s;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16'384 &&
           Clock::now() < until) {
      pollfd watch{fd, POLLIN, 0};
      if (::poll(&watch, 1, 20) <= 0) continue;
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string field = "Sec-WebSocket-Key: ";
    const auto at = head.find(field);
    if (at == std::string::npos) return false;
    const std::string key = head.substr(at + field.size(), head.find("\r\n", at) - at - field.size());
    // The WebSocket standard has the server join the client's key with this fixed text, take the
    // SHA-1 and send it as base64. A client refuses the upgrade if the value differs, so Silent
    // and HangUp would not get past the handshake.
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    const std::string reply = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\n\r\n",
        crypto::base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
    return ::write(fd, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
  }

  Mode mode_;
  kestov::testing::Listening listening_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> open_;
  std::thread thread_;
};

// Runs one real server in a thread on a free local port, with two members and a window for each.
// The windows have their own state, keychain and folder, `a` or `b`, and meet only through the
// server.
class LiveCommandsTest : public kestov::testing::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    // Both are plain editors, not owners, which is why bob's attempt to remove ana's comment later
    // changes nothing.
    ana_token_ =
        *kestov::live::server::add_member(folder_ / "data", "ana", kestov::live::Role::Editor);
    bob_token_ =
        *kestov::live::server::add_member(folder_ / "data", "bob", kestov::live::Role::Editor);
    auto opened = kestov::live::server::Workspace::open(folder_ / "data");
    ASSERT_TRUE(opened) << to_string(opened.error());
    workspace_.emplace(*opened);
    auto bound = kestov::live::server::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(bound);
    listener_ = std::make_unique<kestov::live::server::Listener>(std::move(*bound));
    kestov::live::server::Limits limits;
    limits.check = 100ms;
    // `limits` is captured by value because the thread outlives this function. The listener and
    // the workspace are reached through the fixture and must outlive the thread.
    serving_ = std::thread([this, limits] { (void)listener_->serve(*workspace_, limits); });
    port_ = listener_->port();
    address_ = fmt::format("ws://127.0.0.1:{}", port_);
    stdfs::create_directories(folder_ / "a");
    stdfs::create_directories(folder_ / "b");
  }
  void TearDown() override {
    // Windows go first, so their syncs end against a server that still runs. The server is then
    // stopped and its thread joined before the workspace it uses and the folder are taken away.
    ana_.reset();
    bob_.reset();
    listener_->stop();
    serving_.join();
    Scratch::TearDown();
  }

  std::string dir(std::string_view name) const { return (folder_ / name).string(); }
  Answer set_token(Window& window, std::string_view url, std::string_view folder,
                   std::string_view token) {
    return window.call("live_set_token", json{{"url", url}, {"dir", folder}, {"token", token}});
  }
  Answer start(Window& window, std::string_view id, std::string_view url, std::string_view folder) {
    return window.call("live_start", json{{"id", id}, {"url", url}, {"dir", folder}});
  }
  // Window `window` joined as a member with `token`, syncing `folder` under `id`.
  void join(Window& window, std::string_view id, const std::string& token, std::string_view folder) {
    // The token is stored first because `live_start` looks it up by address and folder. An ASSERT
    // here leaves only this helper, so the calling test goes on after a failure.
    ASSERT_TRUE(set_token(window, address_, folder, token).ok);
    const Answer started = start(window, id, address_, folder);
    ASSERT_TRUE(started.ok) << started.json;
    ASSERT_FALSE(window.wait_kind(id, "connected").is_null());
  }

  std::string ana_token_, bob_token_, address_;
  int port_ = 0;
  std::optional<kestov::live::server::Workspace> workspace_;
  std::unique_ptr<kestov::live::server::Listener> listener_;
  std::thread serving_;
  std::unique_ptr<Window> ana_ = std::make_unique<Window>();
  std::unique_ptr<Window> bob_ = std::make_unique<Window>();
};

TEST_F(LiveCommandsTest, MemberTokensAreKeptUnderTheAcceptedAddressOnly) {
  Window& w = *ana_;
  // Outer spaces and trailing slashes are dropped, and the answer gives the address in the form
  // that the keychain entry uses.
  const Answer trimmed = set_token(w, "  " + address_ + "//  ", dir("a"), "t-1");
  ASSERT_TRUE(trimmed.ok) << trimmed.json;
  EXPECT_EQ(text_of(trimmed), address_);
  const std::string account = live::live_account(address_, dir("a"));
  EXPECT_EQ(w.store().items.at(account), "t-1");
  ASSERT_TRUE(set_token(w, address_, dir("a"), "").ok);
  EXPECT_EQ(w.store().items.at(account), "t-1") << "an empty token changes nothing";

  // No address check on forgetting: one slash more names another entry.
  ASSERT_TRUE(w.call("live_forget", json{{"url", address_ + "/"}, {"dir", dir("a")}}).ok);
  EXPECT_TRUE(w.store().items.contains(account));
  ASSERT_TRUE(w.call("live_forget", json{{"url", address_}, {"dir", dir("a")}}).ok);
  EXPECT_FALSE(w.store().items.contains(account));

  struct Case { std::string url; std::string error; };
  const Case cases[] = {
      {"not a url", "the server address is not a URL"},
      {"ws://example.com", "use wss://, or ws:// only for a server on this machine"},
      {"http://127.0.0.1:1", "use wss://, or ws:// only for a server on this machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Answer got = set_token(w, c.url, dir("a"), "secret-token");
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(text_of(got), c.error);
  }
  for (const json& e : w.live()) EXPECT_EQ(e.dump().find("t-1"), std::string::npos);
}

TEST_F(LiveCommandsTest, StartFindsAMemberOrATeamTokenOrSaysWhatIsMissing) {
  Window& w = *ana_;
  const std::string not_signed_in = "not signed in to this server: open Account, or enter your token";
  struct Case { std::string url; std::string error; };
  const Case cases[] = {
      {address_, not_signed_in},
      {address_ + "/sync/team-1", "not a team"},
      {fmt::format("ws://LOCALHOST:{}/sync/0aF3", port_), not_signed_in},
      {fmt::format("ws://localhost:{}/other/0aF3", port_), not_signed_in},
  };
  // The account token of the team server that the address belongs to, for host localhost.
  w.store().items[fmt::format("cloud\nhttp://localhost:{}", port_)] = ana_token_;
  // The third and fourth addresses fail although an account token for localhost is now in the
  // keychain: the capitals in LOCALHOST do not match that entry, and /other/ is not a team's path
  // as /sync/ is. `team-1` is refused as a team before a token is looked for, while `0aF3` is
  // accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Answer got = start(w, "x", c.url, dir("a"));
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(text_of(got), c.error);
  }
  EXPECT_FALSE(w.state().live.session) << "a failed start starts nothing";
  EXPECT_EQ(text_of(w.call("live_open", json{{"id", "x"}, {"path", nullptr}})), "not connected");

  // The team's sync address joins with the account token; the server takes any path.
  const Answer team = start(w, "t", fmt::format("ws://localhost:{}/sync/0aF3", port_), dir("a"));
  ASSERT_TRUE(team.ok) << team.json;
  const json connected = w.wait_kind("t", "connected");
  ASSERT_FALSE(connected.is_null());
  // No live_set_token was made for this address, so the name `ana` shows that the account token
  // was the one used.
  EXPECT_EQ(connected, (json{{"id", "t"}, {"kind", "connected"}, {"name", "ana"}, {"role", "editor"}}));
}

TEST_F(LiveCommandsTest, TwoMembersSeePresenceCommentsChangesAndHistory) {
  join(*ana_, "s-ana", ana_token_, dir("a"));
  join(*bob_, "s-bob", bob_token_, dir("b"));
  // Success answers only `null`: an action is handed to the sync, and what came of it arrives
  // later as an event.
  const auto call = [](Window& w, std::string_view name, json args) {
    const Answer got = w.call(name, args);
    EXPECT_TRUE(got.ok) << name << ": " << got.json;
    EXPECT_EQ(got.json, "null");
  };

  call(*ana_, "live_open", {{"id", "s-ana"}, {"path", "users.kv.yaml"}});
  const json presence = bob_->wait([](const json& e) {
    if (e["kind"] != "presence") return false;
    for (const json& p : e["people"]) {
      if (p["name"] == "ana" && p["path"] == "users.kv.yaml") return true;
    }
    return false;
  });
  ASSERT_FALSE(presence.is_null());
  EXPECT_EQ(presence["id"], "s-bob");
  EXPECT_EQ(presence.begin().key(), "id");

  // Comments are for files the workspace holds.
  write_file(folder_ / "a" / "users.kv.yaml", "name: one\nmethod: GET\nurl: https://example.com/1\n");
  // No command was called for the new file; the sync found it in the folder by itself. Bob hearing
  // of it shows that the server holds the file, which the comment below needs.
  ASSERT_FALSE(bob_->wait([](const json& e) {
                      return e["kind"] == "changed" && e["by"] == "ana" &&
                             e["paths"] == json::array({"users.kv.yaml"});
                    }).is_null());
  call(*ana_, "live_comment", {{"id", "s-ana"}, {"path", "users.kv.yaml"}, {"comment", "check the 404"}});
  for (Window* w : {ana_.get(), bob_.get()}) {
    const json comments = w->wait([](const json& e) {
      return e["kind"] == "comments" && !e["list"].empty() && e["list"].back()["text"] == "check the 404";
    });
    ASSERT_FALSE(comments.is_null()) << json(w->live()).dump();
    const json& comment = comments["list"].back();
    EXPECT_EQ(comment["author"], "ana");
    EXPECT_EQ(comment["path"], "users.kv.yaml");
    EXPECT_TRUE(comment["id"].is_number_unsigned());
    EXPECT_TRUE(comment["time"].is_number_unsigned());
  }
  const json listed = bob_->wait([](const json& e) {
    return e["kind"] == "comments" && e["list"].size() == 1;
  });
  ASSERT_FALSE(listed.is_null());
  const std::uint64_t comment_id = listed["list"][0]["id"].get<std::uint64_t>();
  // Only the author (or an owner) removes a comment: bob's try changes nothing, ana's does.
  call(*bob_, "live_uncomment", {{"id", "s-bob"}, {"comment", comment_id}});
  // Taken before ana's removal, so the wait below looks only at newer events. An empty list sent
  // earlier would otherwise match at once and prove nothing.
  const std::size_t seen = ana_->count();
  call(*ana_, "live_uncomment", {{"id", "s-ana"}, {"comment", comment_id}});
  ASSERT_FALSE(
      ana_->wait([](const json& e) { return e["kind"] == "comments" && e["list"].empty(); }, seen)
          .is_null());

  // A second version of the file, then the first one restored.
  write_file(folder_ / "a" / "users.kv.yaml", "name: two\nmethod: GET\nurl: https://example.com/2\n");
  // Bob must have the second version before he asks for the history, or there might be just one
  // version to go back to.
  ASSERT_TRUE(eventually([&] { return content(folder_ / "b" / "users.kv.yaml").starts_with("name: two"); }));
  call(*bob_, "live_history", {{"id", "s-bob"}, {"path", "users.kv.yaml"}});
  const json history = bob_->wait([](const json& e) {
    return e["kind"] == "history" && !e["versions"].empty();
  });
  ASSERT_FALSE(history.is_null());
  const json& first = history["versions"].front();
  EXPECT_EQ(first["path"], "users.kv.yaml");
  EXPECT_EQ(first["by"], "ana");
  EXPECT_EQ(first["deleted"], false);
  std::uint64_t oldest = first["rev"].get<std::uint64_t>();
  // Takes the lowest revision rather than relying on the order of the list; it belongs to the
  // first text, `name: one`.
  for (const json& v : history["versions"]) oldest = std::min(oldest, v["rev"].get<std::uint64_t>());
  call(*bob_, "live_restore", {{"id", "s-bob"}, {"rev", oldest}});
  EXPECT_TRUE(eventually([&] { return content(folder_ / "a" / "users.kv.yaml").starts_with("name: one"); }));
  for (const json& e : ana_->live()) {
    EXPECT_EQ(e.dump().find(ana_token_), std::string::npos) << "no token in an event";
  }
}

TEST_F(LiveCommandsTest, ARefusedMemberStopsOnceAndActionsAreNotConnected) {
  // Storing the token and starting both succeed, as neither waits for the server's verdict; the
  // refusal comes later as an event.
  ASSERT_TRUE(set_token(*ana_, address_, dir("a"), "not-a-member").ok);
  ASSERT_TRUE(start(*ana_, "r", address_, dir("a")).ok);
  const json stopped = ana_->wait_kind("r", "stopped");
  ASSERT_FALSE(stopped.is_null());
  EXPECT_EQ(stopped, (json{{"id", "r"}, {"kind", "stopped"}, {"reason", "the token is not accepted"}}));
  // The sync's channel closes when its loop has ended: from then on no retry can come, so the
  // events below are all there will ever be.
  ASSERT_TRUE(eventually([&] {
    // The session object outlives its loop and is still held by the state, so it is read under the
    // state's lock.
    std::lock_guard guard(ana_->state().live.lock);
    return ana_->state().live.session && ana_->state().live.session->commands->channel().closed();
  }));
  const Answer open = ana_->call("live_open", json{{"id", "r"}, {"path", "a.kv.yaml"}});
  ASSERT_FALSE(open.ok);
  EXPECT_EQ(text_of(open), "not connected");
  int stops = 0;
  for (const json& e : ana_->live()) {
    EXPECT_NE(e["kind"], "offline");
    stops += e["kind"] == "stopped";
    EXPECT_EQ(e.dump().find("not-a-member"), std::string::npos);
  }
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(ana_->call("live_stop", json{{"id", "r"}}).ok);
  EXPECT_FALSE(ana_->state().live.session);
}

TEST_F(LiveCommandsTest, QuietAndClosingServersGoOfflineAndAreTriedAgain) {
  struct Case { Peer::Mode mode; std::string reason; };
  // Each reason has its own trigger: no handshake runs into `connect` at 1.5 s, a silent peer into
  // `silence` at 0.8 s, and a hang-up shows at once as the end of the stream.
  const Case cases[] = {
      {Peer::Mode::NoHandshake, "timed out while connecting"},
      {Peer::Mode::Silent, "no answer from the server"},
      {Peer::Mode::HangUp, "the server closed the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // The peer is declared before the window, so the window is destroyed first and its sync does
    // not outlive the peer.
    Peer peer(c.mode);
    Window w;
    ASSERT_TRUE(set_token(w, peer.address(), dir("a"), "t").ok);
    ASSERT_TRUE(start(w, "q", peer.address(), dir("a")).ok);
    const json offline = w.wait_kind("q", "offline");
    ASSERT_FALSE(offline.is_null());
    EXPECT_EQ(offline["reason"], c.reason);
    // While offline an action is lost with a problem; then the next attempt comes.
    ASSERT_TRUE(w.call("live_comment", json{{"id", "q"}, {"path", "a"}, {"comment", "hi"}}).ok);
    EXPECT_FALSE(w.wait([](const json& e) {
                    return e["kind"] == "problem" && e["message"] == "not connected; try again";
                  }).is_null());
    EXPECT_TRUE(eventually([&] { return peer.accepted() >= 2; }));
    ASSERT_TRUE(w.call("live_stop", json{{"id", "q"}}).ok);
    end_live(w.state().live);
  }
}

TEST_F(LiveCommandsTest, ANewStartReplacesTheOldAndWaitsForItOnTheSameFolder) {
  // The first sync hangs in its opening handshake for the whole connect limit.
  Peer quiet(Peer::Mode::NoHandshake);
  Window& w = *ana_;
  ASSERT_TRUE(set_token(w, quiet.address(), dir("a"), "t").ok);
  ASSERT_TRUE(set_token(w, address_, dir("a"), ana_token_).ok);
  ASSERT_TRUE(start(w, "old", quiet.address(), dir("a")).ok);
  ASSERT_TRUE(eventually([&] { return quiet.accepted() >= 1; }));
  // The old sync is already inside its 1500 ms connect limit here, so the rest of it is what the
  // new one waits. The 1200 ms checked below allows 300 ms for the delay in seeing the accept.
  const auto asked = Clock::now();
  ASSERT_TRUE(start(w, "new", address_, dir("a")).ok);
  // The old id is refused from the moment of the replacing start, although its sync is still
  // caught in the handshake.
  const Answer old_open = w.call("live_open", json{{"id", "old"}, {"path", nullptr}});
  ASSERT_FALSE(old_open.ok);
  EXPECT_EQ(text_of(old_open), "not connected");
  ASSERT_FALSE(w.wait_kind("new", "connected").is_null());

  // The new sync came up only once the old one had let go of the folder, at the end of its
  // connect limit, and the old one ended without a word and without trying again.
  EXPECT_GE(Clock::now() - asked, 1200ms);
  for (const json& e : w.live()) EXPECT_EQ(e["id"], "new") << e.dump();
  EXPECT_EQ(quiet.accepted(), 1);

  // A stop for another id leaves the running sync alone.
  EXPECT_TRUE(w.call("live_stop", json{{"id", "old"}}).ok);
  // Success here, with the new id, shows that the stop before it was ignored.
  EXPECT_TRUE(w.call("live_open", json{{"id", "new"}, {"path", "x.kv.yaml"}}).ok);
}

}  // namespace
}  // namespace kestov::desktop
