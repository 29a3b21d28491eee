#pragma once
// A small keep-alive HTTP/1.1 server on 127.0.0.1 that answers every GET with "ok" and counts
// the connections it accepted; many connections at once cost it no thread each (cpp-httplib
// holds a thread per kept connection). With `drop_every_other`, every second connection is
// closed right after its first answer, without a word, as servers with short keep-alive
// limits do. With `hold_first`, the answers to the first that many requests wait until all of
// them have arrived (ten seconds at most), so a burst of sends meets no free connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace kestov::testing {

class CountingServer {
 public:
  explicit CountingServer(bool drop_every_other = false, std::size_t hold_first = 0)
      : drop_every_other_(drop_every_other),
        hold_first_(hold_first),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CountingServer() {
    io_.stop();
    thread_.join();
  }
  CountingServer(const CountingServer&) = delete;
  CountingServer& operator=(const CountingServer&) = delete;

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
  }
  std::size_t connections() const { return connections_.load(); }
  std::size_t answers() const { return answers_.load(); }

 private:
  boost::asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code failed;
      auto socket = co_await acceptor_.async_accept(
          boost::asio::redirect_error(boost::asio::use_awaitable, failed));
      if (failed) co_return;
      const std::size_t number = ++connections_;
      boost::asio::co_spawn(io_, serve(std::move(socket), drop_every_other_ && number % 2 == 0),
                            boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, bool drop) {
    std::string pending;
    for (;;) {
      boost::system::error_code failed;
      const std::size_t head = co_await boost::asio::async_read_until(
          socket, boost::asio::dynamic_buffer(pending), "\r\n\r\n",
          boost::asio::redirect_error(boost::asio::use_awaitable, failed));
      if (failed) co_return;
      pending.erase(0, head);
      if (arrived_++ < hold_first_) {
        boost::asio::steady_timer pause(io_);
        for (int i = 0; i < 2000 && arrived_ < hold_first_; ++i) {
          pause.expires_after(std::chrono::milliseconds(5));
          co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, failed));
        }
      }
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
      co_await boost::asio::async_write(
          socket, boost::asio::buffer(kAnswer),
          boost::asio::redirect_error(boost::asio::use_awaitable, failed));
      if (failed) co_return;
      ++answers_;
      if (drop) co_return;  // the socket closes with the coroutine
    }
  }

  const bool drop_every_other_;
  const std::size_t hold_first_;
  std::size_t arrived_ = 0;  // requests read, on the server's one thread
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<std::size_t> connections_ = 0;
  std::atomic<std::size_t> answers_ = 0;
  std::thread thread_;
};

}  // namespace kestov::testing
