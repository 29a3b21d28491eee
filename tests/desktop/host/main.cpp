// kestov_test_host: the desktop's dispatcher and managed state behind a WebSocket, so browser
// tests drive the real native commands from headless Chromium. Built for tests only and never
// installed.
//
// It listens on 127.0.0.1 only, on a port the system picks, and prints one line:
//   http://127.0.0.1:PORT/#token=TOKEN
// and then one line "open ADDRESS" for every page a command asks to open in a browser.
// GET serves the embedded interface; /bridge?token=TOKEN upgrades to the command socket, and
// a connection without the token (compared in constant time) is refused with 403. Messages are
// {"id","cmd","args"} in and {"id","ok","value"|"error"} or {"event","payload"} out; an answer
// with a detached text (see desktop/dispatcher.hpp) leads with "detached", the text after it,
// and a long text comes in pieces, the messages right after the envelope's (message_pieces).
// The host ends when its standard input closes or it receives SIGTERM or SIGINT.

#include <openssl/crypto.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/url.hpp"
#include "desktop/assets.hpp"
#include "desktop/config.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/events.hpp"
#include "desktop/protocol.hpp"
#include "desktop/live.hpp"
#include "desktop/paths.hpp"
#include "desktop/state.hpp"
#include "workspace/secrets.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
// Named apart from kestov::http, which the desktop headers bring into scope.
namespace web = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace kestov::desktop {
namespace {

// A page call is small; a larger frame is refused rather than buffered.
constexpr std::size_t kMaxMessageBytes = 8 * 1024 * 1024;
// The most of a detached text (a response body) one message carries: Chromium takes a 5 MB
// message in one task of 100 to 300 ms, during which the page neither draws nor answers input,
// and a piece of this size in a few milliseconds.
constexpr std::size_t kPieceBytes = 256 * 1024;

class Connection;

// The host's side of the dispatcher: one network thread plays the window's main thread.
class TestHost final : public Host {
 public:
  TestHost(asio::io_context& io, secrets::SecretStore& store, Runtime& runtime,
           std::string token, std::string policy)
      : io_(io), context_{state_, *this, store, runtime.context(), &runtime.lane()}, token_(std::move(token)),
        policy_(std::move(policy)) {}

  void emit(std::string_view event, std::string payload) override;
  Result<std::filesystem::path> data_dir() override { return desktop::data_dir(); }
  std::optional<std::filesystem::path> executable() override { return desktop::executable(); }
  // A test program never starts the user's browser: it prints the page as "open ADDRESS" on
  // standard output, and the browser test that started it plays the browser.
  Result<void> open_url(std::string_view address) override {
    auto parsed = url::parse(address);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
      return fail(Error::message("only http and https addresses open in the browser"));
    }
    fmt::print("open {}\n", parsed->href());
    std::fflush(stdout);
    return {};
  }

  asio::io_context& io() { return io_; }
  Context& context() { return context_; }
  const std::string& policy() const { return policy_; }
  bool admits(std::string_view target) const {
    const std::string expected = "/bridge?token=" + token_;
    return target.size() == expected.size() &&
           CRYPTO_memcmp(target.data(), expected.data(), expected.size()) == 0;
  }
  std::set<std::shared_ptr<Connection>> connections;

 private:
  asio::io_context& io_;
  State state_;
  Context context_;
  std::string token_;
  std::string policy_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(TestHost& host, websocket::stream<beast::tcp_stream> socket)
      : host_(host), socket_(std::move(socket)) {}

  asio::awaitable<void> serve() {
    socket_.read_message_max(kMaxMessageBytes);
    for (;;) {
      beast::flat_buffer buffer;
      auto [error, size] = co_await socket_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (error) break;
      (void)size;
      receive(beast::buffers_to_string(buffer.data()));
    }
    host_.connections.erase(shared_from_this());
  }

  // On the network thread only.
  void send(std::string text) {
    outbox_.push_back(std::move(text));
    if (outbox_.size() == 1) asio::co_spawn(host_.io(), write(shared_from_this()), asio::detached);
  }

  Events events;

 private:
  static asio::awaitable<void> write(std::shared_ptr<Connection> self) {
    while (!self->outbox_.empty()) {
      auto [error, size] = co_await self->socket_.async_write(
          asio::buffer(self->outbox_.front()), asio::as_tuple(asio::use_awaitable));
      (void)size;
      if (error) {
        self->outbox_.clear();
        co_return;
      }
      self->outbox_.pop_front();
    }
  }

  void answer(const nlohmann::json& id, const Answer& answer) {
    std::vector<std::string> messages = message_pieces(answer, id.dump(), kPieceBytes);
    // Answers from runtime threads come back to the network thread, in the order they end; an
    // answer's pieces enter the outbox together, so nothing comes between them.
    asio::post(host_.io(), [weak = weak_from_this(), messages = std::move(messages)]() mutable {
      auto self = weak.lock();
      if (!self) return;  // a closed page: dropped
      for (std::string& message : messages) self->send(std::move(message));
    });
  }

  void receive(const std::string& text) {
    nlohmann::json id;
    tree::Node id_read = tree::Node::null();
    auto call = read_message(text, &id_read);
    id = json::to_value(id_read);
    if (!call) return answer(id, {false, nlohmann::json(error_text(call.error())).dump()});
    route(host_.context(), events, std::move(*call),
          [self = shared_from_this(), id](Answer a) { self->answer(id, a); });
  }

  TestHost& host_;
  websocket::stream<beast::tcp_stream> socket_;
  std::deque<std::string> outbox_;
};

void TestHost::emit(std::string_view event, std::string payload) {
  std::string text =
      fmt::format(R"({{"event":{},"payload":{}}})", nlohmann::json(event).dump(), payload);
  asio::post(io_, [this, name = std::string(event), text = std::move(text)] {
    for (const auto& connection : connections) {
      if (connection->events.listening(name)) connection->send(text);
    }
  });
}

web::response<web::string_body> page(TestHost& host, const web::request<web::string_body>& in) {
  web::response<web::string_body> out;
  out.version(in.version());
  out.keep_alive(false);
  auto file = in.method() == web::verb::get
                  ? assets::find(std::string_view(in.target().data(), in.target().size()))
                  : std::nullopt;
  if (!file) {
    out.result(web::status::not_found);
    out.body() = "not found";
  } else {
    out.result(web::status::ok);
    out.set(web::field::content_type, file->content_type);
    out.set("Content-Security-Policy", host.policy());
    out.set("X-Content-Type-Options", "nosniff");
    out.body() = std::move(file->body);
  }
  out.prepare_payload();
  return out;
}

asio::awaitable<void> session(TestHost& host, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  web::request_parser<web::string_body> parser;
  parser.body_limit(64 * 1024);
  auto [error, size] =
      co_await web::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)size;
  if (error) co_return;
  web::request<web::string_body> request = parser.release();
  const std::string_view target(request.target().data(), request.target().size());
  if (websocket::is_upgrade(request)) {
    if (!host.admits(target)) {
      web::response<web::string_body> refused{web::status::forbidden, request.version()};
      refused.keep_alive(false);
      refused.body() = "forbidden";
      refused.prepare_payload();
      co_await web::async_write(stream, refused, asio::as_tuple(asio::use_awaitable));
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    auto [accepted] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (accepted) co_return;
    auto connection = std::make_shared<Connection>(host, std::move(ws));
    host.connections.insert(connection);
    co_await connection->serve();
    co_return;
  }
  auto response = page(host, request);
  co_await web::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> listen(TestHost& host, tcp::acceptor& acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    asio::co_spawn(host.io(), session(host, std::move(socket)), asio::detached);
  }
}

int run() {
  auto random = crypto::random_bytes(16);
  if (!random) {
    fmt::print(stderr, "error: {}\n", to_string(random.error()));
    return 1;
  }
  const std::string token = crypto::hex(*random);
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  const std::string policy = fmt::format("{} ws://127.0.0.1:{}", kContentSecurityPolicy, port);

  secrets::Keychain keychain;
  Runtime runtime;
  TestHost host(io, keychain, runtime, token, policy);
  asio::co_spawn(io, listen(host, acceptor), asio::detached);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](auto, int) { io.stop(); });
  // The parent closing our standard input ends the host, so a crashed test leaves nothing.
  std::thread watcher([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    std::raise(SIGTERM);  // the signal set above stops the loop
  });
  watcher.detach();

  fmt::print("http://127.0.0.1:{}/#token={}\n", port, token);
  std::fflush(stdout);
  io.run();
  end_live(host.context().state.live);
  runtime.stop();
  host.connections.clear();
  return 0;
}

}  // namespace
}  // namespace kestov::desktop

int main() { return kestov::desktop::run(); }
