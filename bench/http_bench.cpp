// 1,000 sequential GETs through http::send to a local server: requests per second, and how many
// connections the server accepted (sequential sends to one host must share one). With
// KESTOV_BENCH_URL set (bench/http_run.sh sets it to nginx) the GETs go there instead, and the
// connection count is not known.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <httplib.h>

#include "engine/http.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace {

constexpr int kSends = 1000;

class LocalServer {
 public:
  LocalServer() {
    // Far above the 5,000 requests of a whole run, so the server's own limit never closes a
    // connection and inflates the count.
    server_.set_keep_alive_max_count(1'000'000);
    server_.set_tcp_nodelay(true);  // else Nagle and delayed ACKs add 40 ms per answer
    server_.set_keep_alive_timeout(1);
    // Runs before routing on every request. Each open client connection has its own source port,
    // so the set's size stands for the number of connections; Unhandled passes the request on to
    // its route.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      // Handlers run on the server's worker threads, while connections() is called from the
      // benchmark's.
      std::lock_guard lock(mutex_);
      ports_.insert(req.remote_port);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong", "text/plain");
    });
    // Binding comes before the thread starts, so the port is known when the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to about two seconds for the listener to be running.
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~LocalServer() {
    // Makes listen_after_bind return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return ports_.size();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::set<int> ports_;
};

// The parameters are references, so the caller must keep them alive until the coroutine ends;
// SequentialGets does so by blocking in io.run().
boost::asio::awaitable<void> sequential(const kestov::model::Request& request,
                                        const kestov::env::Environment& context, int& ok) {
  for (int i = 0; i < kSends; ++i) {
    // Each answer is awaited before the next send, so one connection is enough for them all.
    auto response = co_await kestov::http::send(request, context);
    if (response && response->status == 200) ++ok;
  }
}

void SequentialGets(benchmark::State& state) {
  const char* outside = std::getenv("KESTOV_BENCH_URL");
  std::optional<LocalServer> server;
  // Stays empty for an outside server, and then neither the port nor the connection count is read.
  if (outside == nullptr) server.emplace();
  const auto request = kestov::model::Request::make(
      "GET", outside != nullptr ? std::string(outside)
                                : "http://127.0.0.1:" + std::to_string(server->port()) + "/ping");
  const auto context = kestov::env::Environment::make();
  int ok = 0;
  double seconds = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    boost::asio::co_spawn(io, sequential(request, context, ok), boost::asio::detached);
    io.run();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // `ok` adds up over all iterations, so five of them must give 5,000.
  if (ok != kSends * static_cast<int>(state.iterations())) state.SkipWithError("a send failed");
  state.counters["requests_per_second"] = (kSends * state.iterations()) / seconds;
  // Counted over the whole run, not per iteration.
  if (server) state.counters["connections_opened"] = static_cast<double>(server->connections());
}
BENCHMARK(SequentialGets)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
