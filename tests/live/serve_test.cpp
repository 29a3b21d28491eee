// The real server on 127.0.0.1, port 0, with shortened limits, and scripted members: a Beast
// client in the test, raw TCP connections that never speak, and the npm `ws` package.
#include "live/serve.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "live/messages.hpp"
#include "live/server.hpp"
#include "support/eventually.hpp"
#include "support/scratch.hpp"

extern char** environ;

namespace kestov::live::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using kestov::testing::eventually;
using namespace std::chrono_literals;

// Room for a loaded machine; every wait below ends as soon as what it waits for happens.
constexpr auto kWait = 20s;

// One member's WebSocket, driven one operation at a time with a time limit on each.
class Peer {
 public:
  explicit Peer(std::uint16_t port) {
    auto& stream = beast::get_lowest_layer(ws_);
    stream.expires_after(kWait);
    boost::system::error_code error;
    stream.socket().connect({asio::ip::make_address("127.0.0.1"), port}, error);
    if (error) return;
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
    ws_.async_handshake("127.0.0.1", "/", [&](boost::system::error_code e) { error = e; });
    run();
    open_ = !error;
  }
  bool open() const { return open_; }
  int pongs() const { return pongs_; }

  void send(std::string_view text, bool binary = false) {
    ws_.binary(binary);
    beast::get_lowest_layer(ws_).expires_after(kWait);
    ws_.async_write(asio::buffer(text), [](boost::system::error_code, std::size_t) {});
    run();
  }
  void hello(std::string_view token) { send(write(ToServer{ToServer::Hello{std::string(token)}})); }
  void ping() {
    ws_.async_ping({}, [](boost::system::error_code) {});
    run();
  }

  // The next message's text, or none when the connection ended (or `limit` passed).
  std::optional<std::string> read(std::chrono::milliseconds limit = kWait) {
    beast::flat_buffer buffer;
    boost::system::error_code error;
    beast::get_lowest_layer(ws_).expires_after(limit);
    ws_.async_read(buffer, [&](boost::system::error_code e, std::size_t) { error = e; });
    run();
    if (error) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  // Reads until a message of this type arrives; all read texts, that one last.
  std::vector<std::string> read_until(std::string_view type) {
    std::vector<std::string> seen;
    const std::string tag = fmt::format(R"({{"type":"{}")", type);
    while (auto text = read()) {
      seen.push_back(*text);
      if (text->starts_with(tag)) break;
    }
    return seen;
  }
  // Logs in and reads the join burst up to its presence list.
  std::vector<std::string> join(std::string_view token) {
    hello(token);
    auto burst = read_until("ready");
    auto presence = read_until("presence");
    burst.insert(burst.end(), presence.begin(), presence.end());
    return burst;
  }
  // Reads until the connection ends; how long that took.
  std::chrono::milliseconds until_closed() {
    const auto start = std::chrono::steady_clock::now();
    while (read()) {
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

 private:
  void run() {
    io_.restart();
    io_.run();
  }
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  bool open_ = false;
  int pongs_ = 0;
};

// A TCP connection that never says anything.
class Silent {
 public:
  explicit Silent(std::uint16_t port) : socket_(io_) {
    boost::system::error_code error;
    socket_.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  }
  // Whether the server closed it within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte = 0;
    return ::recv(socket_.native_handle(), &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// A member speaking WebSocket by hand over a plain socket with small buffers: it sends what it
// likes, reads only when told, and sees the server's bytes frame by frame as they come.
class Raw {
 public:
  explicit Raw(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      char byte = 0;
      if (!wait(POLLIN, kWait) || ::recv(fd_, &byte, 1, 0) != 1) return;
      answer += byte;
    }
    open_ = answer.starts_with("HTTP/1.1 101");
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool open() const { return open_; }

  // One masked frame (a zero mask: the payload goes as it is).
  static std::string frame(int opcode, std::string_view payload) {
    std::string out(1, char(0x80 | opcode));
    if (payload.size() < 126) {
      out += char(0x80 | payload.size());
    } else {
      out += char(0x80 | 126);
      out += char(payload.size() >> 8);
      out += char(payload.size() & 0xff);
    }
    out.append(4, '\0');
    out += payload;
    return out;
  }
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!wait(POLLOUT, kWait)) return false;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) return false;
      if (n > 0) bytes.remove_prefix(std::size_t(n));
    }
    return true;
  }
  // Logs in, as Peer::hello does, in one text frame.
  bool hello(std::string_view token) {
    return send_all(frame(0x1, write(ToServer{ToServer::Hello{std::string(token)}})));
  }
  // Sends `bytes` again and again, reading nothing, until `total` went out or the socket took
  // nothing for `stall`; how many went.
  std::size_t flood(std::string_view bytes, std::size_t total, std::chrono::milliseconds stall) {
    std::size_t sent = 0;
    for (std::size_t at = 0; sent < total;) {
      if (!wait(POLLOUT, stall)) break;
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n <= 0) continue;
      sent += std::size_t(n);
      at = (at + std::size_t(n)) % bytes.size();
    }
    return sent;
  }
  // Everything the server sends until the connection ends: its whole frames (opcode, payload)
  // and how many bytes of a frame the end cut short.
  struct Frames {
    std::vector<std::pair<int, std::string>> whole;
    std::size_t torn = 0;
  };
  Frames read_to_end() {
    std::string bytes;
    char chunk[65536];
    while (wait(POLLIN, kWait)) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      bytes.append(chunk, std::size_t(n));
    }
    Frames out;
    std::size_t at = 0;
    while (at < bytes.size()) {
      const auto byte = [&](std::size_t i) { return std::uint64_t(std::uint8_t(bytes[at + i])); };
      std::size_t head = 2;
      std::uint64_t size = at + 2 <= bytes.size() ? byte(1) & 0x7f : 0;
      if (size == 126) head = 4;
      if (size == 127) head = 10;
      if (at + head > bytes.size()) break;
      if (head > 2) {
        size = 0;
        for (std::size_t i = 2; i < head; ++i) size = size << 8 | byte(i);
      }
      if (at + head + size > bytes.size()) break;
      out.whole.emplace_back(int(byte(0) & 0x0f), bytes.substr(at + head, size));
      at += head + size;
    }
    out.torn = bytes.size() - at;
    return out;
  }

 private:
  bool wait(short events, std::chrono::milliseconds limit) {
    pollfd ready{fd_, events, 0};
    return ::poll(&ready, 1, int(limit.count())) > 0 && (ready.revents & events) != 0;
  }
  int fd_ = -1;
  bool open_ = false;
};

// What a child writes into the pipe `fd`, read until it closes, `limit` passes or `enough` says
// so; the pipe is closed afterwards.
std::string read_output(int fd, std::chrono::milliseconds limit,
                        const std::function<bool(const std::string&)>& enough) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!enough(text) && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 200) <= 0) continue;
    char chunk[1024];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

class LiveServe : public testing::Scratch {
 protected:
  void start(Limits limits = fast()) {
    auto opened = Workspace::open(data());
    ASSERT_TRUE(opened) << to_string(opened.error());
    workspace_.emplace(*opened);
    auto bound = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(bound) << to_string(bound.error());
    listener_ = std::make_unique<Listener>(std::move(*bound));
    port_ = listener_->port();
    serving_ = std::thread([this, limits] { (void)listener_->serve(*workspace_, limits); });
  }
  void TearDown() override {
    if (listener_) {
      listener_->stop();
      serving_.join();
      listener_.reset();
    }
    Scratch::TearDown();
  }
  static Limits fast() {
    Limits limits;
    limits.handshake = 400ms;
    limits.login = 400ms;
    limits.check = 100ms;
    return limits;
  }
  std::string member(const std::string& name, Role role) {
    auto token = add_member(data(), name, role);
    EXPECT_TRUE(token);
    return token ? *token : "";
  }
  std::filesystem::path data() const { return folder_ / "data"; }
  // Puts through `kestov server start` on data(), killed at seeded points; with `power_cut`,
  // what the kill left unflushed is damaged after each kill too.
  void kill_in_a_put_loop(bool power_cut, unsigned seed);

  std::optional<Workspace> workspace_;
  std::unique_ptr<Listener> listener_;
  std::thread serving_;
  std::uint16_t port_ = 0;
};

TEST_F(LiveServe, BindsLoopbackAndNamesItsAddress) {
  auto bound = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(bound);
  EXPECT_TRUE(bound->loopback());
  EXPECT_EQ(bound->address(), fmt::format("127.0.0.1:{}", bound->port()));
  auto busy = Listener::bind("127.0.0.1", bound->port());
  ASSERT_FALSE(busy);
  EXPECT_EQ(to_string(busy.error()), "Address already in use");
  auto nowhere = Listener::bind("no-such-host.invalid", 0);
  EXPECT_FALSE(nowhere);
}

TEST_F(LiveServe, MembersLogInPutAndSeeEachOther) {
  const std::string ann_token = member("Ann", Role::Owner);
  const std::string bob_token = member("Bob", Role::Editor);
  start();
  Peer ann(port_);
  ASSERT_TRUE(ann.open());
  const auto burst = ann.join(ann_token);
  ASSERT_EQ(burst.size(), 4u);
  EXPECT_EQ(burst[0], fmt::format(R"({{"type":"welcome","workspace":"{}","name":"Ann","role":"owner"}})",
                                  workspace_->index().workspace));
  Peer bob(port_);
  bob.join(bob_token);
  EXPECT_EQ(ann.read(), R"({"type":"presence","people":[{"name":"Ann","role":"owner","path":null},)"
                        R"({"name":"Bob","role":"editor","path":null}]})");

  bob.send(R"({"type":"put","path":"a.proto","base":null,"content":"x"})");
  EXPECT_EQ(bob.read(), R"({"type":"stored","path":"a.proto","rev":1})");
  EXPECT_EQ(ann.read(), R"({"type":"file","path":"a.proto","rev":1,"content":"x","by":"Bob"})");

  // A ping is answered and the connection goes on; a binary frame ends it.
  bob.ping();
  bob.send(R"({"type":"history","path":null})");
  EXPECT_EQ(bob.read(), R"({"type":"history","versions":[]})");
  EXPECT_EQ(bob.pongs(), 1);
  bob.send("\x01\x02", true);
  EXPECT_LT(bob.until_closed(), kWait);
  EXPECT_EQ(ann.read(), R"({"type":"presence","people":[{"name":"Ann","role":"owner","path":null}]})");
}

TEST_F(LiveServe, BadLoginsAreRefusedOrDropped) {
  member("Ann", Role::Owner);
  start();
  {
    Peer wrong(port_);
    wrong.hello("not-a-token");
    EXPECT_EQ(wrong.read(), R"({"type":"refused","reason":"the token is not accepted"})");
    EXPECT_EQ(wrong.read(), std::nullopt);
  }
  for (std::string_view first : {R"({"type":"put","path":"a.proto","content":"x"})", "[1,2",
                                 "\xff\xfe"}) {
    SCOPED_TRACE(first);
    Peer peer(port_);
    peer.send(first, first.starts_with('\xff'));
    EXPECT_EQ(peer.read(), std::nullopt);
  }
}

TEST_F(LiveServe, SilenceAndSlowLoginsAreCutOff) {
  start();
  Silent silent(port_);
  EXPECT_TRUE(silent.closed_within(std::chrono::duration_cast<std::chrono::milliseconds>(kWait)));
  Peer quiet(port_);
  ASSERT_TRUE(quiet.open());
  const auto waited = quiet.until_closed();
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, kWait);
}

TEST_F(LiveServe, MembersBeyondTheSlotsAreClosedAtOnce) {
  Limits limits = fast();
  limits.members = 3;
  limits.login = 10s;
  limits.handshake = 10s;
  const std::string token = member("Ann", Role::Editor);
  start(limits);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<Peer>(port_));
    peers.back()->join(token);
  }
  Silent extra(port_);
  EXPECT_TRUE(extra.closed_within(5s));
  peers.pop_back();  // one leaves; its slot serves the next
  for (int attempt = 0; attempt < 200; ++attempt) {
    Peer next(port_);
    if (!next.open()) {
      std::this_thread::sleep_for(20ms);  // the freed slot comes back as its task ends
      continue;
    }
    next.hello(token);
    if (next.read_until("ready").size() >= 3) return;
  }
  ADD_FAILURE() << "no member got in after a slot was freed";
}

// One member's tokens hold a few places at most, so the others always get in: the next
// connection of that member is closed at its login, and a place it gives back serves it again.
TEST_F(LiveServe, AMembersConnectionsBeyondItsOwnCapAreClosedAtLogin) {
  Limits limits = fast();
  limits.members = 5;
  limits.per_member = 3;
  limits.login = 10s;
  limits.handshake = 10s;
  const std::string vic = member("Vic", Role::Viewer);
  const std::string ann = member("Ann", Role::Owner);
  start(limits);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<Peer>(port_));
    ASSERT_EQ(peers.back()->join(vic).size(), 4u);
  }
  Peer fourth(port_);
  fourth.hello(vic);
  EXPECT_EQ(fourth.read(), std::nullopt);
  Peer owner(port_);
  const auto burst = owner.join(ann);
  ASSERT_EQ(burst.size(), 4u);
  EXPECT_EQ(std::count_if(burst.back().begin(), burst.back().end(), [](char c) { return c == '{'; }),
            5);  // the presence list: four people
  peers.pop_back();
  for (int attempt = 0; attempt < 200; ++attempt) {
    Peer next(port_);
    next.hello(vic);
    if (next.read_until("ready").size() >= 3) return;
    std::this_thread::sleep_for(20ms);  // the freed place comes back as its task ends
  }
  ADD_FAILURE() << "the member did not get in again after one of its places was freed";
}

// A member is sent the files as they are when it joins, however long ago its connection opened
// and whoever joined meanwhile: here another member joined between the connection and a
// change the host made under files/ by hand.
TEST_F(LiveServe, AJoinReadsTheFilesAtTheJoinItself) {
  const std::string ann = member("Ann", Role::Owner);
  const std::string bob = member("Bob", Role::Editor);
  const std::string cy = member("Cy", Role::Editor);
  start();
  Peer first(port_);
  ASSERT_EQ(first.join(ann).size(), 4u);
  first.send(R"({"type":"put","path":"a.proto","base":null,"content":"old"})");
  ASSERT_EQ(first.read(), R"({"type":"stored","path":"a.proto","rev":1})");
  Peer early(port_);  // connected, not yet logged in
  ASSERT_TRUE(early.open());
  Peer between(port_);
  const auto seen = between.join(bob);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1], R"({"type":"file","path":"a.proto","rev":1,"content":"old","by":null})");
  std::ofstream(data() / "files" / "a.proto", std::ios::binary) << "new by the host";
  const auto burst = early.join(cy);
  ASSERT_EQ(burst.size(), 5u);
  EXPECT_EQ(burst[1],
            R"({"type":"file","path":"a.proto","rev":1,"content":"new by the host","by":null})");
}

// Anonymous connections take slots of their own, the oldest giving way, so they can never keep
// members out.
TEST_F(LiveServe, AnonymousConnectionsNeverTakeMemberSlots) {
  Limits limits = fast();
  limits.members = 2;
  limits.pending = 3;
  limits.login = 10s;
  limits.handshake = 10s;
  const std::string token = member("Ann", Role::Editor);
  start(limits);
  std::vector<std::unique_ptr<Silent>> anonymous;
  for (int i = 0; i < 6; ++i) anonymous.push_back(std::make_unique<Silent>(port_));
  Peer ann(port_);
  ASSERT_TRUE(ann.open());
  EXPECT_EQ(ann.join(token).size(), 4u);
  Peer again(port_);
  EXPECT_EQ(again.join(token).size(), 4u);
  int closed = 0;
  for (auto& silent : anonymous) closed += silent->closed_within(2s) ? 1 : 0;
  EXPECT_GE(closed, 4);  // six arrived, then two members; at most three wait at a time
}

TEST_F(LiveServe, AMemberWhoStopsReadingIsDroppedAndMemoryStaysBounded) {
  const std::string token = member("Ann", Role::Owner);
  const std::string slow_token = member("Slow", Role::Viewer);
  start();
  workspace_->limit_queues(kQueueMessages, 2u << 20);
  Peer slow(port_);
  slow.hello(slow_token);  // and never reads again
  Peer ann(port_);
  ann.join(token);
  const std::string body(400'000, 'x');
  std::uint64_t rev = 0;
  bool dropped = false;
  for (int i = 0; i < 200 && !dropped; ++i) {
    const auto base = rev == 0 ? std::string("null") : std::to_string(rev);
    ann.send(fmt::format(R"({{"type":"put","path":"big.proto","base":{},"content":"{}"}})", base,
                         body));
    std::vector<std::string> answers = ann.read_until("stored");
    ASSERT_FALSE(answers.empty());
    auto stored = read_to_client(answers.back());
    ASSERT_TRUE(stored);
    rev = *std::get<ToClient::Stored>(stored->value).rev;
    for (const std::string& text : answers) {
      if (text.find(R"("people":[{"name":"Ann")") != std::string::npos &&
          text.find("Slow") == std::string::npos) {
        dropped = true;
      }
    }
  }
  if (!dropped) {
    auto more = ann.read_until("presence");
    dropped = !more.empty() && more.back().find("Slow") == std::string::npos;
  }
  EXPECT_TRUE(dropped);
}

// A member that joins and reads nothing of its burst gives it up after a while (here a short
// one): the burst may be a whole workspace held for it alone. One that reads keeps its place.
TEST_F(LiveServe, AMemberThatDoesNotReadItsJoinBurstIsDropped) {
  Limits limits = fast();
  limits.stalled = 300ms;
  const std::string token = member("Ann", Role::Owner);
  const std::string slow_token = member("Slow", Role::Viewer);
  start(limits);
  Peer ann(port_);
  ann.join(token);
  // More than the sockets between the two ends hold, so the burst stays queued.
  const std::string body(900'000, 'x');
  for (int i = 0; i < 24; ++i) {
    ann.send(fmt::format(R"({{"type":"put","path":"big{}.proto","base":null,"content":"{}"}})", i,
                         body));
    ASSERT_FALSE(ann.read_until("stored").empty());
  }
  Peer slow(port_);
  slow.hello(slow_token);  // and never reads
  const auto joined = ann.read_until("presence");
  ASSERT_FALSE(joined.empty());
  EXPECT_NE(joined.back().find("Slow"), std::string::npos);
  const auto left = ann.read_until("presence");
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back(), R"({"type":"presence","people":[{"name":"Ann","role":"owner","path":null}]})");
  // A member that reads its burst stays, however long it takes.
  Peer reader(port_);
  const auto burst = reader.join(slow_token);
  EXPECT_EQ(burst.size(), 24u + 4u);
  std::this_thread::sleep_for(4 * limits.check + limits.stalled);
  reader.send(R"({"type":"history","path":null})");
  const auto answer = reader.read_until("history");
  ASSERT_FALSE(answer.empty());
  EXPECT_TRUE(answer.back().starts_with(R"({"type":"history")"));
}

// Members that do not read their join bursts, each holding its own copy of files the host
// rewrote between their joins, hold no more than the cap of such bytes: past it a member who
// logs in waits until a holder is dropped, then gets every file as it is.
TEST_F(LiveServe, JoinBurstsOfFilesChangedSinceHoldNoMoreThanTheCap) {
  Limits limits = fast();
  limits.stalled = 2'000ms;  // far longer than the joins below take
  limits.bursts = 1'000'000;
  const std::string token = member("Ann", Role::Owner);
  const std::string first_token = member("Slow1", Role::Viewer);
  const std::string second_token = member("Slow2", Role::Viewer);
  const std::string reader_token = member("Reader", Role::Viewer);
  start(limits);
  Peer ann(port_);
  ann.join(token);
  // More than the sockets between the two ends hold, so each burst stays queued.
  constexpr int kFiles = 24;
  for (int i = 0; i < kFiles; ++i) {
    ann.send(fmt::format(R"({{"type":"put","path":"big{}.proto","base":null,"content":"{}"}})", i,
                         std::string(900'000, 'x')));
    ASSERT_FALSE(ann.read_until("stored").empty());
  }
  Peer first(port_);
  first.hello(first_token);  // and never reads
  ASSERT_FALSE(ann.read_until("presence").empty());
  const std::string edited(900'000, 'y');
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(data() / "files" / fmt::format("big{}.proto", i), std::ios::binary) << edited;
  }
  Peer second(port_);
  second.hello(second_token);  // nor this one
  ASSERT_FALSE(ann.read_until("presence").empty());
  // The first holds 21 MB of files changed since: the reader joins once it is dropped.
  Peer reader(port_);
  const auto burst = reader.join(reader_token);
  ASSERT_EQ(burst.size(), std::size_t(kFiles) + 4u);
  EXPECT_NE(burst[1].find(edited), std::string::npos);
  EXPECT_EQ(burst.back().find("Slow1"), std::string::npos) << burst.back();
  EXPECT_NE(burst.back().find("Reader"), std::string::npos) << burst.back();
}

// Messages far larger than the sockets hold go out in pieces once a member who read nothing
// for a while reads again: every message arrives whole, in order, byte for byte.
TEST_F(LiveServe, MoreThanTheSocketsHoldArrivesWhole) {
  const std::string token = member("Ann", Role::Owner);
  start();
  Peer reader(port_);
  reader.join(token);
  Peer writer(port_);
  writer.join(token);
  constexpr int kFiles = 16;  // 14 MB: more than loopback's largest send and receive buffers
  std::vector<std::pair<std::string, std::string>> put;
  for (int i = 0; i < kFiles; ++i) {
    // Every line differs, so a piece sent twice or left out shows.
    std::string content;
    for (int line = 0; content.size() < 900'000; ++line) {
      content += fmt::format("// file {} line {:06}\n", i, line);
    }
    const std::string path = fmt::format("f{:02}.proto", i);
    writer.send(live::write(ToServer{ToServer::Put{path, std::nullopt, content}}));
    const auto answers = writer.read_until("stored");
    ASSERT_FALSE(answers.empty());
    ASSERT_TRUE(answers.back().starts_with(R"({"type":"stored")")) << answers.back();
    put.emplace_back(path, std::move(content));
  }
  std::vector<std::pair<std::string, std::string>> got;
  while (got.size() < put.size()) {
    auto text = reader.read();
    ASSERT_TRUE(text);
    auto message = read_to_client(*text);
    ASSERT_TRUE(message) << text->substr(0, 200);
    if (auto* file = std::get_if<ToClient::File>(&message->value)) {
      got.emplace_back(file->path, std::move(file->content));
    }
  }
  EXPECT_TRUE(got == put);
}

// A viewer who pipelines comments as fast as it can write is taken at its pace and costs the
// others one comment list each, never their place: an editor who reads nothing meanwhile is
// still there, and gets a put through while the flood goes on.
TEST_F(LiveServe, ACommentFloodIsPacedAndCostsTheOthersNoPlace) {
  const std::string ed_token = member("Ed", Role::Editor);
  const std::string viewer_token = member("Vi", Role::Viewer);
  start();
  constexpr Pace kPace{20, 5ms};
  workspace_->pace(kPace);
  // Little room, and long comments: every list sent whole would fill it many times over.
  workspace_->limit_queues(20, 4u << 20);
  Peer ed(port_);
  ed.join(ed_token);
  ed.send(R"({"type":"put","path":"a.proto","base":null,"content":"x"})");
  ASSERT_EQ(ed.read(), R"({"type":"stored","path":"a.proto","rev":1})");
  Peer viewer(port_);
  viewer.join(viewer_token);
  constexpr int kComments = 150;
  const std::string padding(kMaxCommentChars - 10, 'c');
  const auto started = std::chrono::steady_clock::now();
  std::thread flood([&] {
    for (int i = 1; i <= kComments; ++i) {
      viewer.send(fmt::format(R"({{"type":"comment","path":"a.proto","text":"{} {}"}})", i, padding));
    }
  });
  const auto last_comment = [&] {
    const Index index = workspace_->index();
    return index.comments.empty() ? 0 : std::stoi(index.comments.back().text);
  };
  const auto until = [&](int count) {
    return eventually([&] { return last_comment() >= count; }, kWait);
  };
  const bool half = until(kComments / 2);
  ed.send(R"({"type":"put","path":"a.proto","base":1,"content":"y"})");
  const auto answers = ed.read_until("stored");
  const bool going_on = last_comment() < kComments;
  const bool all = until(kComments);
  flood.join();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(half);
  ASSERT_FALSE(answers.empty());
  EXPECT_TRUE(answers.back().starts_with(R"({"type":"stored","path":"a.proto","rev":)"))
      << answers.back();
  EXPECT_TRUE(going_on);
  ASSERT_TRUE(all);
  EXPECT_GE(took, (kComments - int(kPace.burst)) * kPace.every);
  EXPECT_EQ(workspace_->index().comments.size(), std::size_t(kComments));
}

// A peer that sends pings as fast as it can and reads nothing, before a login or after one:
// each pong waits for its socket, and the next frame is read only then, so the flood backs up
// in the peer's own socket instead of the server's memory.
TEST_F(LiveServe, APeerThatPingsAndNeverReadsIsHeldAtItsSocket) {
  Limits limits = fast();
  limits.login = 60s;  // the anonymous peer is not let go for its silence meanwhile
  const std::string token = member("Vi", Role::Viewer);
  start(limits);
  std::string pings;
  for (int i = 0; i < 512; ++i) pings += Raw::frame(0x9, std::string(125, 'p'));
  // The kernel's buffers on both sides take a few MBs (3 here); a server that reads on takes
  // it all.
  constexpr std::size_t kFlood = 8u << 20;
  for (bool login : {false, true}) {
    SCOPED_TRACE(login ? "logged in" : "anonymous");
    Raw peer(port_);
    ASSERT_TRUE(peer.open());
    if (login) {
      ASSERT_TRUE(peer.hello(token));
    }
    EXPECT_LT(peer.flood(pings, kFlood, 500ms), kFlood);
  }
}

// Comments beyond the pace wait their turn, but what a member has open goes to the others at
// once: presence never waits behind comments.
TEST_F(LiveServe, AnOpenFileReachesTheOthersAheadOfPacedComments) {
  const std::string ed_token = member("Ed", Role::Editor);
  const std::string viewer_token = member("Vi", Role::Viewer);
  start();
  Peer ed(port_);
  ed.join(ed_token);
  ed.send(R"({"type":"put","path":"a.proto","base":null,"content":"x"})");
  ASSERT_EQ(ed.read(), R"({"type":"stored","path":"a.proto","rev":1})");
  Peer viewer(port_);
  viewer.join(viewer_token);
  ed.read_until("presence");
  constexpr int kComments = 60;  // 40 beyond the burst: two seconds at the pace
  for (int i = 1; i <= kComments; ++i) {
    viewer.send(fmt::format(R"({{"type":"comment","path":"a.proto","text":"{}"}})", i));
  }
  viewer.send(R"({"type":"open","path":"a.proto"})");
  for (int i = 0; i < 2 * kComments + 10; ++i) {
    auto text = ed.read();
    ASSERT_TRUE(text);
    if (!text->starts_with(R"({"type":"presence")")) continue;
    EXPECT_NE(text->find(R"("name":"Vi","role":"viewer","path":"a.proto")"), std::string::npos);
    EXPECT_LT(workspace_->index().comments.size(), std::size_t(kComments));
    return;
  }
  ADD_FAILURE() << "no presence came";
}

TEST_F(LiveServe, ARemovedMemberIsDisconnectedWithinTheCheck) {
  const std::string ann_token = member("Ann", Role::Owner);
  const std::string bob_token = member("Bob", Role::Editor);
  start();
  Peer ann(port_);
  ann.join(ann_token);
  Peer bob(port_);
  bob.join(bob_token);
  ann.read_until("presence");
  ASSERT_TRUE(remove_member(data(), "Bob"));
  EXPECT_LT(bob.until_closed(), 5s);
  EXPECT_EQ(ann.read(), R"({"type":"presence","people":[{"name":"Ann","role":"owner","path":null}]})");
}

// A member removed while its join burst is still on the way gets the frame in progress whole,
// then the closing frame, then the end of the connection.
TEST_F(LiveServe, AMemberRemovedMidBurstGetsWholeFramesThenTheClose) {
  constexpr int kFiles = 24;  // of 900 KB: far more than the sockets hold
  std::string files;
  for (int i = 0; i < kFiles; ++i) {
    write_file(data() / "files" / fmt::format("f{:02}.proto", i), std::string(900'000, char('a' + i)));
    files += fmt::format(R"({}"f{:02}.proto":{})", i == 0 ? "" : ",", i, i + 1);
  }
  write_file(data() / "index.json", fmt::format(R"({{"workspace":"{}","next":{},"files":{{{}}},)"
                                                R"("comments":[],"history":[]}})",
                                                std::string(64, 'b'), kFiles, files));
  const std::string ann_token = member("Ann", Role::Owner);
  const std::string bob_token = member("Bob", Role::Editor);
  start();
  Peer ann(port_);
  ann.join(ann_token);
  Raw bob(port_);
  ASSERT_TRUE(bob.open());
  ASSERT_TRUE(bob.hello(bob_token));
  ASSERT_NE(ann.read_until("presence").back().find("Bob"), std::string::npos);
  ASSERT_TRUE(remove_member(data(), "Bob"));
  // Bob's session is over once the others hear he left; he has read nothing yet.
  const auto presence = ann.read_until("presence");
  ASSERT_FALSE(presence.empty());
  EXPECT_EQ(presence.back().find("Bob"), std::string::npos);
  const Raw::Frames got = bob.read_to_end();
  EXPECT_EQ(got.torn, 0u);
  ASSERT_GE(got.whole.size(), 2u);
  EXPECT_LT(got.whole.size(), std::size_t(kFiles) + 4);  // the burst was cut short
  for (std::size_t i = 0; i + 1 < got.whole.size(); ++i) EXPECT_EQ(got.whole[i].first, 0x1) << i;
  EXPECT_EQ(got.whole.back().first, 0x8);  // the close
}

// The npm `ws` package as a member: another implementation's framing, masking and pings.
TEST_F(LiveServe, AWsPackageMemberSyncsPingsAndIsEndedByBinary) {
  const std::string token = member("Ann", Role::Editor);
  start();
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string script = fmt::format("{}/tests/peers/live_member.mjs", KESTOV_SOURCE_DIR);
  const std::string url = fmt::format("ws://127.0.0.1:{}/", port_);
  char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                  const_cast<char*>(url.c_str()), const_cast<char*>(token.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, "node", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  const std::string text = read_output(out[0], 60s, [](const std::string&) { return false; });
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(text, "welcome\ncomments\nready\npresence\npong\nstored\nstored peer.proto 1\nclosed\n");
  EXPECT_EQ(workspace_->index().files.at("peer.proto"), 1u);
}

// The built `kestov server start` on a data folder, in a process of its own that the test kills.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& data, const std::filesystem::path& log) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string folder = data.string();
    char* argv[] = {const_cast<char*>(KESTOV_BIN), const_cast<char*>("server"),
                    const_cast<char*>("start"), const_cast<char*>(folder.c_str()),
                    const_cast<char*>("--port"), const_cast<char*>("0"), nullptr};
    if (::posix_spawn(&pid_, KESTOV_BIN, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    const std::regex address("ws://127\\.0\\.0\\.1:([0-9]+)\n");
    const std::string text = read_output(out[0], kWait, [&](const std::string& so_far) {
      return pid_ <= 0 || std::regex_search(so_far, address);
    });
    std::smatch found;
    if (std::regex_search(text, found, address)) port_ = std::uint16_t(std::stoi(found[1]));
  }
  ~ServerProcess() { kill(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

std::string whole(const std::filesystem::path& file) {
  auto bytes = kestov::fs::read_bytes(file);
  return bytes ? *bytes : "<unreadable " + file.string() + ">";
}

// After a restart: every acknowledged content is current or a listed version, each revision
// still names the content it named before, and nothing lies in the data folder that the index
// does not know (temporary files of killed writes included).
void expect_whole(const std::filesystem::path& data,
                  const std::map<std::uint64_t, std::pair<std::string, std::string>>& acknowledged,
                  std::map<std::uint64_t, std::string>& named) {
  auto index = read_index(whole(data / "index.json"));
  ASSERT_TRUE(index) << to_string(index.error());
  std::map<std::uint64_t, std::pair<std::string, std::string>> on_disk;  // rev -> path, content
  std::set<std::string> known;
  for (const auto& [path, rev] : index->files) {
    on_disk[rev] = {path, whole(data / "files" / path)};
    known.insert((data / "files" / path).string());
  }
  for (const Version& v : index->history) {
    on_disk[v.rev] = {v.path, whole(kept(data, v.rev, v.path))};
    known.insert(kept(data, v.rev, v.path).string());
  }
  for (const auto& [rev, stored] : acknowledged) {
    auto found = on_disk.find(rev);
    ASSERT_NE(found, on_disk.end()) << "revision " << rev << " was acknowledged and is gone";
    EXPECT_EQ(found->second, stored) << "revision " << rev;
  }
  for (const auto& [rev, stored] : on_disk) {
    auto before = named.emplace(rev, stored.second).first;
    EXPECT_EQ(before->second, stored.second) << "revision " << rev << " names two contents";
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    const std::filesystem::path file = entry.path();
    EXPECT_FALSE(kestov::fs::is_temp_name(file.filename().string())) << file;
    const std::string under = file.lexically_relative(data).begin()->string();
    if (under == "files" || under == "history") EXPECT_TRUE(known.contains(file.string())) << file;
  }
}

// A put killed between keeping the old content and recording the change leaves a history copy
// the index does not list; after a power cut that copy may be cut short or empty. Nothing
// vouches for it, so it never replaces the current file: a restart serves what was stored.
TEST_F(LiveServe, AnUnlistedHistoryCopyNeverReplacesTheStoredFile) {
  const std::string stored = "// api\nsyntax = \"proto3\";\nmessage X {}\n";
  struct Case {
    const char* name;
    std::string copy;
  };
  for (const Case& c : {Case{"cut short", "// api\nsyn"}, Case{"emptied", ""}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data());
    const std::string ann = member("Ann", Role::Editor);
    {
      ServerProcess server(data(), folder_ / "server.log");
      ASSERT_NE(server.port(), 0) << content(folder_ / "server.log");
      Peer peer(server.port());
      peer.join(ann);
      peer.send(live::write(ToServer{ToServer::Put{"api/x.proto", std::nullopt, stored}}));
      ASSERT_EQ(peer.read(), R"({"type":"stored","path":"api/x.proto","rev":1})");
      server.kill();
    }
    write_file(kept(data(), 1, "api/x.proto"), c.copy);
    ServerProcess again(data(), folder_ / "server.log");
    ASSERT_NE(again.port(), 0) << content(folder_ / "server.log");
    Peer peer(again.port());
    const auto burst = peer.join(ann);
    ASSERT_GE(burst.size(), 2u);
    EXPECT_EQ(burst[1],
              live::write(ToClient{ToClient::File{"api/x.proto", 1, stored, std::nullopt}}));
    EXPECT_EQ(content(data() / "files" / "api" / "x.proto"), stored);
    EXPECT_FALSE(std::filesystem::exists(kept(data(), 1, "api/x.proto")));
  }
}

// A restart replays the journal over the data folder a killed server left; whenever a kill can
// hit that replay, files/ must not hold an older content than index.json names. Read all along
// the restart, the file only ever holds its last stored content.
TEST_F(LiveServe, AReplayNeverPutsAnOlderContentInPlace) {
  const std::string token = member("Ann", Role::Editor);
  const auto body = [](int i) {
    return fmt::format("name: put {}\nmethod: GET\nurl: https://example.com\nbody: {}\n", i,
                       std::string(20'000, 'x'));
  };
  constexpr int kPuts = 50;
  {
    ServerProcess server(data(), folder_ / "server.log");
    ASSERT_NE(server.port(), 0) << content(folder_ / "server.log");
    Peer peer(server.port());
    peer.join(token);
    std::optional<std::uint64_t> base;
    for (int i = 0; i < kPuts; ++i) {
      peer.send(live::write(ToServer{ToServer::Put{"a.kv.yaml", base, body(i)}}));
      auto reply = read_to_client(peer.read().value_or(""));
      ASSERT_TRUE(reply);
      base = std::get<ToClient::Stored>(reply->value).rev;
    }
    server.kill();
  }
  const std::filesystem::path file = data() / "files" / "a.kv.yaml";
  const std::string last = body(kPuts - 1);
  ASSERT_EQ(content(file), last);
  std::atomic<bool> restarted{false};
  std::set<std::string> seen;
  std::thread reader([&] {
    while (!restarted) {
      auto now = kestov::fs::read_bytes(file);
      if (now && *now != last) seen.insert(now->substr(0, now->find('\n')));
    }
  });
  {
    ServerProcess again(data(), folder_ / "server.log");
    Peer peer(again.port());
    peer.join(token);  // served: the restart is over
    restarted = true;
  }
  reader.join();
  EXPECT_TRUE(seen.empty()) << fmt::format("{}", fmt::join(seen, ", "));
}

// The data of a file as the disk holds it: a power cut may lose what was written to it since.
struct Written {
  std::uint64_t inode = 0;
  std::int64_t modified = 0;
  auto operator<=>(const Written&) const = default;
};

// The data of every file of the data folder but the journal (flushed before any answer) and
// members.json (which the server never writes), by path.
std::map<std::string, Written> written(const std::filesystem::path& data) {
  std::map<std::string, Written> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.starts_with("journal-") || name == "members.json") continue;
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0) continue;
    out[entry.path().lexically_relative(data).string()] =
        Written{std::uint64_t(status.st_ino),
                std::int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
  }
  return out;
}

// A power cut right after a kill: a file whose data was written since `ready` (and was flushed
// by nothing since, the server flushing only its journal before it answers) is left whole,
// emptied, cut in half, or, when its name is new too, gone. A name given to older data (a link)
// keeps it: that data was on disk before.
void cut_power(const std::filesystem::path& data, const std::map<std::string, Written>& ready,
               std::mt19937& random) {
  std::set<Written> old;
  for (const auto& [path, data_of] : ready) old.insert(data_of);
  for (const auto& [path, now] : written(data)) {
    if (old.contains(now)) continue;
    const std::filesystem::path file = data / path;
    const bool named_before = ready.contains(path);
    switch (std::uniform_int_distribution<int>(0, 3)(random)) {
      case 1:
        std::filesystem::resize_file(file, 0);
        break;
      case 2:
        std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
        break;
      case 3:
        if (!named_before) {
          std::filesystem::remove(file);
        } else {
          std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
        }
        break;
      default:
        break;
    }
  }
}

// Killed at random points of a put loop, with a power cut after each kill in the second case
// (both seeded: the same kills and cuts in every run): every acknowledged version comes back.
TEST_F(LiveServe, AServerKilledAnywhereInAPutLoopLosesNoStoredContent) {
  struct Case {
    const char* name;
    bool power_cut;
    unsigned seed;
  };
  for (const Case& c : {Case{"kills", false, 40}, Case{"kills and power cuts", true, 41}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data());
    ASSERT_NO_FATAL_FAILURE(kill_in_a_put_loop(c.power_cut, c.seed));
  }
}

void LiveServe::kill_in_a_put_loop(bool power_cut, unsigned seed) {
  constexpr int kKills = 16;
  constexpr int kMaxPuts = 100;  // per run: all versions stay within the kept history
  const std::string token = member("Ann", Role::Editor);
  std::mt19937 random(seed);  // the same kill points in every run
  std::map<std::uint64_t, std::pair<std::string, std::string>> acknowledged;
  std::map<std::uint64_t, std::string> named;
  int made = 0;
  for (int run = 0; run <= kKills; ++run) {
    SCOPED_TRACE(fmt::format("after {} kills", run));
    ServerProcess server(data(), folder_ / "server.log");
    ASSERT_NE(server.port(), 0) << content(folder_ / "server.log");
    Peer peer(server.port());
    ASSERT_TRUE(peer.open());
    std::map<std::string, std::uint64_t> base;
    for (const std::string& text : peer.join(token)) {
      auto message = read_to_client(text);
      ASSERT_TRUE(message) << text;
      if (auto* file = std::get_if<ToClient::File>(&message->value)) base[file->path] = file->rev;
    }
    // The join came after the server's start, so its repairs are done and flushed.
    expect_whole(data(), acknowledged, named);
    if (::testing::Test::HasFatalFailure() || run == kKills) break;
    const std::map<std::string, Written> ready = written(data());

    // The kill falls after a few acknowledged puts, at a random moment within the span one
    // put takes on this machine, so it meets every step of a put whatever the machine's speed.
    const int acks = std::uniform_int_distribution<int>(1, 6)(random);
    const int moment = std::uniform_int_distribution<int>(0, 999)(random);
    std::thread killer;
    for (int i = 0, stored_here = 0; i < kMaxPuts; ++i) {
      const bool fresh = std::uniform_int_distribution<int>(0, 3)(random) == 0;
      const std::string path = fresh ? fmt::format("new{}.kv.yaml", made) : "a.kv.yaml";
      const std::string body =
          fmt::format("name: put {}\nmethod: GET\nurl: https://example.com\n", made++);
      std::optional<std::uint64_t> known;
      if (auto found = base.find(path); found != base.end()) known = found->second;
      const auto sent = std::chrono::steady_clock::now();
      peer.send(live::write(ToServer{ToServer::Put{path, known, body}}));
      auto reply = peer.read();
      if (!reply) break;  // killed
      auto message = read_to_client(*reply);
      auto* stored = message ? std::get_if<ToClient::Stored>(&message->value) : nullptr;
      if (stored && stored->rev) {
        acknowledged[*stored->rev] = {path, body};
        base[path] = *stored->rev;
        ++stored_here;
      } else if (auto* stale = message ? std::get_if<ToClient::Stale>(&message->value) : nullptr) {
        if (stale->current) base[path] = stale->current->first;
      } else {
        ADD_FAILURE() << *reply;
      }
      if (stored_here == acks && !killer.joinable()) {
        const auto delay = (std::chrono::steady_clock::now() - sent) * moment / 1000;
        killer = std::thread([delay, pid = server.pid()] {
          std::this_thread::sleep_for(delay);
          ::kill(pid, SIGKILL);
        });
      }
    }
    if (killer.joinable()) killer.join();
    server.kill();
    if (power_cut) cut_power(data(), ready, random);
  }
  EXPECT_GE(acknowledged.size(), std::size_t(kKills));
}

}  // namespace
}  // namespace kestov::live::server
