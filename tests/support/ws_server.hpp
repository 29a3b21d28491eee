#pragma once
// A real WebSocket peer for tests: a Beast server on 127.0.0.1, port 0, a thread per connection
// (plain blocking code: coroutines here would cost minutes of compile time). The
// path of each connection picks what it does; it records every handshake and message, so tests
// assert on what the client sent. Header-only, so the engine and command-line tests share it.
//
//   /echo            answers each message with the same message (the default)
//   /fragments       first sends "hello world" in three fragments, then echoes
//   /binary/N        first sends a binary message of N bytes (0, 1, 2, ... modulo 256)
//   /ping            first sends a ping, then the text "after ping", then echoes
//   /close           closes with 1000 "bye" after the first message; /close-bare without payload
//   /drop            drops the TCP connection without a close frame after the first message
//   /flood           sends "flood" messages without pause while it reads what arrives (ws:// only)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace kestov::testing {

class WsServer {
 public:
  struct Message {
    bool binary = false;
    std::string data;
    friend bool operator==(const Message&, const Message&) = default;
  };
  struct Seen {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::vector<Message> messages;
  };

  // Plain ws://; with a certificate and key (PEM files), wss://.
  explicit WsServer(std::string cert = "", std::string key = "")
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        silent_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    if (!cert.empty()) {
      tls_.emplace(boost::asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(cert);
      tls_->use_private_key_file(key, boost::asio::ssl::context::pem);
    }
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept(); });
  }
  ~WsServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // A blocking accept is not woken by close on every kernel: connect once to be sure.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      for (auto& socket : sockets_) socket->close(ignored);  // ends every connection's thread
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
  }
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::string url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "wss" : "ws", port_, path);
  }
  // A port that accepts TCP (the kernel's backlog does) but never answers a handshake.
  int silent_port() const { return silent_.local_endpoint().port(); }

  // One entry per connection whose handshake arrived, in order of arrival.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    for (const auto& seen : seen_) out.push_back(*seen);
    return out;
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  void accept() {
    for (;;) {
      auto socket = std::make_shared<Socket>(io_);
      boost::system::error_code error;
      acceptor_.accept(*socket, error);
      if (error || stopping_) return;
      std::lock_guard lock(mutex_);
      sockets_.push_back(socket);
      workers_.emplace_back([this, socket] {
        try {
          if (tls_) {
            boost::beast::websocket::stream<boost::asio::ssl::stream<Socket&>> ws(*socket, *tls_);
            ws.next_layer().handshake(boost::asio::ssl::stream_base::server);
            serve(ws, *socket);
          } else {
            boost::beast::websocket::stream<Socket&> ws(*socket);
            serve(ws, *socket);
          }
        } catch (const std::exception&) {
          // The client went away or the test ended: nothing to report.
        }
      });
    }
  }

  template <class Stream>
  void serve(Stream& ws, Socket& socket) {
    namespace http = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(ws.next_layer(), buffer, request);
    auto seen = std::make_shared<Seen>();
    seen->target = std::string(request.target());
    for (const auto& field : request) {
      seen->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
    // Answers with the first subprotocol offered, as servers that speak one do.
    const std::string protocol(request[http::field::sec_websocket_protocol]);
    if (!protocol.empty()) {
      ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& response) {
        response.set(http::field::sec_websocket_protocol, protocol.substr(0, protocol.find(',')));
      }));
    }
    ws.accept(request);
    const std::string path = seen->target;
    if (path == "/fragments") {
      ws.text(true);
      ws.write_some(false, boost::asio::buffer(std::string_view("hel")));
      ws.write_some(false, boost::asio::buffer(std::string_view("lo wo")));
      ws.write_some(true, boost::asio::buffer(std::string_view("rld")));
    } else if (path.starts_with("/binary/")) {
      std::string bytes(std::stoul(path.substr(8)), '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 256);
      ws.binary(true);
      ws.write(boost::asio::buffer(bytes));
    } else if (path == "/ping") {
      ws.ping({});
      ws.text(true);
      ws.write(boost::asio::buffer(std::string_view("after ping")));
    }
    if (path == "/flood") {
      flood(ws, socket, *seen);
      return;
    }
    for (;;) {
      boost::beast::flat_buffer message;
      ws.read(message);
      const Message got{!ws.got_text(), boost::beast::buffers_to_string(message.data())};
      {
        std::lock_guard lock(mutex_);
        seen->messages.push_back(got);
      }
      if (path == "/close" || path == "/close-bare" || path == "/close-hostile") {
        websocket::close_reason reason;
        if (path == "/close") reason = {websocket::close_code::normal, "bye"};
        // A reason that would retitle the window and clear the screen if printed raw.
        if (path == "/close-hostile") reason = {websocket::close_code::normal, "\x1b]0;owned\x07\x1b[2Jbye"};
        ws.close(reason);
        return;
      }
      if (path == "/drop") {
        socket.close();
        return;
      }
      ws.binary(got.binary);
      ws.write(boost::asio::buffer(got.data));
    }
  }

  // A writer thread sends ready-made "flood" frames (unmasked text frames, as a server writes
  // them) straight to the socket while this thread reads, since a Beast stream cannot read and
  // write from two threads. Only plain sockets flood.
  template <class Stream>
  void flood(Stream& ws, Socket& socket, Seen& seen) {
    std::string frames;
    for (int i = 0; i < 64; ++i) frames += std::string("\x81\x05") + "flood";
    std::atomic<bool> done{false};
    std::thread writer([&] {
      boost::system::error_code error;
      while (!done && !error) boost::asio::write(socket, boost::asio::buffer(frames), error);
    });
    try {
      for (;;) {
        boost::beast::flat_buffer message;
        ws.read(message);
        std::lock_guard lock(mutex_);
        seen.messages.push_back({!ws.got_text(), boost::beast::buffers_to_string(message.data())});
      }
    } catch (const std::exception&) {
    }
    done = true;
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    writer.join();
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::acceptor silent_;
  std::optional<boost::asio::ssl::context> tls_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Seen>> seen_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::vector<std::thread> workers_;
};

}  // namespace kestov::testing
