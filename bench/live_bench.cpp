// The live client's side of bench/live.sh:
//   pass:    a folder of FILES request files of about 1 KB, all agreed with the server, then
//            sync passes over it with nothing changed (the first, which reads every file, then
//            the median and worst of the next 20), and the memory
//            the client holds for it (resident growth from before the folder was read to the
//            peak of the passes) against the folder's bytes.
//   latency: two members syncing through a real server on 127.0.0.1 with the real 700 ms
//            tick; EDITS edits saved one after another in one folder, each timed until the
//            other folder holds it (median and worst).
//   join:    COUNT members of a running server log in at once with TOKEN, each reading its
//            whole burst up to `ready` (bench/live.mjs runs it, on cores of its own, so that
//            the server is measured and not the reader); one line of JSON with the time from
//            the first connect to the last `ready`, each member's messages and bytes, and this
//            program's CPU time.
// Usage: live_bench SCRATCH [FILES EDITS]
//        live_bench join HOST PORT TOKEN COUNT [THREADS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "live/client.hpp"
#include "live/files.hpp"
#include "live/serve.hpp"
#include "live/server.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace live = kestov::live;
namespace client = kestov::live::client;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string content(int i, const std::string& tag = "") {
  std::string body(900, 'x');
  return fmt::format("name: Bench {}\nmethod: POST\nurl: https://example.com/{}{}\nbody: {}\n", i, i,
                     tag, body);
}

std::string slurp(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A field of /proc/self/status in KB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::string_view(field).size());
  }
  return -1;
}

void write(const stdfs::path& file, const std::string& text) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void pass(const stdfs::path& scratch, int files) {
  const stdfs::path root = scratch / "pass";
  std::size_t bytes = 0;
  std::vector<std::string> contents;
  for (int i = 0; i < files; ++i) {
    contents.push_back(content(i));
    bytes += contents.back().size();
    write(root / fmt::format("folder{}/r{}.kv.yaml", i % 50, i), contents.back());
  }
  const auto written = Clock::now();
  client::State state{std::string(64, 'a'), {}};
  for (int i = 0; i < files; ++i) {
    state.files[fmt::format("folder{}/r{}.kv.yaml", i % 50, i)] =
        client::Base{std::uint64_t(i + 1), live::digest(contents[i])};
  }
  contents.clear();
  contents.shrink_to_fit();
  // Resident memory before the client holds anything of the folder; peak reset (Linux 4.0+).
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kb("VmRSS:");
  {
    client::Folder folder(root);
    folder.welcome("bench", kestov::live::Role::Editor, state);
    const auto quiet = [](const client::Event&) {};
    for (int i = 0; i < files; ++i) {
      const std::string path = fmt::format("folder{}/r{}.kv.yaml", i % 50, i);
      folder.receive(live::ToClient{live::ToClient::File{path, std::uint64_t(i + 1), slurp(root / path),
                                                         std::nullopt}},
                     quiet);
    }
    // Files are read again while they are this recent: unchanged files are older.
    std::this_thread::sleep_until(written + client::kRecentChange + 100ms);
    std::vector<double> times;
    double first = 0;
    for (int round = 0; round < 21; ++round) {
      const auto start = Clock::now();
      auto uploads = folder.run(quiet);
      const double took = ms(Clock::now() - start);
      if (round == 0) {
        first = took;
      } else {
        times.push_back(took);
      }
      if (!uploads || !uploads->empty()) {
        std::fprintf(stderr, "the pass changed something: the bench is wrong\n");
        std::exit(1);
      }
    }
    const long peak = status_kb("VmHWM:");
    std::sort(times.begin(), times.end());
    fmt::print("first pass over {} files ({:.1f} MB), reading every one: {:.1f} ms\n", files,
               double(bytes) / 1e6, first);
    fmt::print("pass over {} unchanged files: median {:.1f} ms, worst {:.1f} ms of {} (goal <= 20 ms)\n",
               files, times[times.size() / 2], times.back(), times.size());
    fmt::print("client memory for the folder: {:.1f} MB peak growth = {:.2f}x the folder's bytes (goal <= 2x)\n",
               double(peak - before) / 1024, double(peak - before) * 1024 / double(bytes));
  }
  stdfs::remove_all(root);
}

void latency(const stdfs::path& scratch, int edits) {
  const stdfs::path data = scratch / "data", a = scratch / "a", b = scratch / "b";
  stdfs::create_directories(a);
  stdfs::create_directories(b);
  const std::string ana = *live::server::add_member(data, "ana", live::Role::Editor);
  const std::string bob = *live::server::add_member(data, "bob", live::Role::Editor);
  auto workspace = live::server::Workspace::open(data);
  auto listener = live::server::Listener::bind("127.0.0.1", 0);
  if (!workspace || !listener) {
    std::fprintf(stderr, "the server does not start\n");
    std::exit(1);
  }
  std::thread serving([&] { (void)listener->serve(*workspace); });
  const std::string address = fmt::format("ws://127.0.0.1:{}", listener->port());
  client::Commands ana_commands, bob_commands;
  const auto quiet = [](const client::Event&) {};
  std::thread ana_loop([&] { client::run(address, ana, a, ana_commands, quiet); });
  std::thread bob_loop([&] { client::run(address, bob, b, bob_commands, quiet); });

  const auto wait_for = [&](const stdfs::path& file, const std::string& text) {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      if (slurp(file) == text) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  write(a / "edit.kv.yaml", content(0));
  if (!wait_for(b / "edit.kv.yaml", content(0))) {
    std::fprintf(stderr, "the first edit never arrived\n");
    std::exit(1);
  }
  std::vector<double> times;
  for (int i = 1; i <= edits; ++i) {
    const std::string text = content(0, fmt::format("?v={}", i));
    // Saved as editors do, whole; the other folder is watched every millisecond.
    const stdfs::path temp = a / ".edit.partial";
    write(temp, text);
    const auto start = Clock::now();
    stdfs::rename(temp, a / "edit.kv.yaml");
    if (!wait_for(b / "edit.kv.yaml", text)) {
      std::fprintf(stderr, "edit %d never arrived\n", i);
      std::exit(1);
    }
    times.push_back(ms(Clock::now() - start));
    // A random wait, so edits fall at every point of the other member's tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 300));
  }
  std::sort(times.begin(), times.end());
  fmt::print("edit to the other member over {} edits: median {:.0f} ms, worst {:.0f} ms "
             "(goal: median <= 710 ms, one 700 ms tick + 10 ms)\n",
             edits, times[times.size() / 2], times.back());
  ana_commands.close();
  bob_commands.close();
  ana_loop.join();
  bob_loop.join();
  listener->stop();
  serving.join();
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// One member joining: connect, handshake and hello through Beast, then every message up to
// `ready`. The burst is read straight from the socket in large pieces, its frames counted and
// skipped: Beast's reader checks the UTF-8 of every message and reads a frame at a time, and
// a hundred bursts would make this program, not the server, the measure.
class Joiner : public std::enable_shared_from_this<Joiner> {
 public:
  Joiner(asio::io_context& context, const tcp::resolver::results_type& address, std::string host,
         std::string token)
      : ws_(asio::make_strand(context)), address_(address), host_(std::move(host)),
        token_(std::move(token)) {}

  void start() {
    beast::get_lowest_layer(ws_).async_connect(
        address_, [self = shared_from_this()](error_code error, const tcp::endpoint&) {
          if (error) return self->fail("connect", error);
          beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true));
          self->ws_.async_handshake(self->host_, "/", [self](error_code error) {
            if (error) return self->fail("handshake", error);
            self->hello_ = fmt::format(R"({{"type":"hello","token":"{}"}})", self->token_);
            self->ws_.async_write(asio::buffer(self->hello_), [self](error_code error, std::size_t) {
              if (error) return self->fail("hello", error);
              self->read();
            });
          });
        });
  }

  bool ready() const { return ready_.has_value(); }
  Clock::time_point ready_at() const { return *ready_; }
  Clock::time_point first_at() const { return *first_; }
  std::size_t messages() const { return messages_; }
  std::size_t bytes() const { return bytes_; }
  // Ends the connection without a closing handshake, as a member whose line drops.
  void stop() {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  static constexpr std::size_t kPiece = 1u << 20;
  static constexpr std::string_view kReady = R"({"type":"ready")";
  static constexpr std::string_view kRefused = R"({"type":"refused")";

  void read() {
    in_.resize(kPiece);
    beast::get_lowest_layer(ws_).socket().async_read_some(
        asio::buffer(in_.data() + held_, in_.size() - held_),
        [self = shared_from_this()](error_code error, std::size_t size) {
          if (error) return self->fail("read", error);
          if (!self->first_) self->first_ = Clock::now();
          self->held_ += size;
          if (self->frames()) {
            self->ready_ = Clock::now();
            return;
          }
          self->read();
        });
  }

  // Takes the frames in `in_`; true at the end of `ready`. Bytes of a header cut by the end
  // of a read stay for the next one.
  bool frames() {
    std::size_t at = 0;
    for (;;) {
      if (skip_ > 0) {
        const std::size_t taken = std::min(skip_, held_ - at);
        if (start_.size() < kRefused.size()) {
          start_.append(in_.data() + at, std::min(taken, kRefused.size() - start_.size()));
        }
        at += taken;
        skip_ -= taken;
        if (skip_ > 0) break;
        if (fin_ && message_end()) return true;
        continue;
      }
      const std::size_t left = held_ - at;
      if (left < 2) break;
      const auto* head = reinterpret_cast<const unsigned char*>(in_.data() + at);
      std::size_t length = head[1] & 0x7f, size = 2;
      if (length == 126) size = 4;
      if (length == 127) size = 10;
      if (left < size) break;
      if (size == 4) length = std::size_t(head[2]) << 8 | head[3];
      if (size == 10) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = length << 8 | head[2 + i];
      }
      fin_ = (head[0] & 0x80) != 0;
      at += size;
      bytes_ += length;
      skip_ = length;
      if (length == 0 && fin_ && message_end()) return true;
    }
    std::memmove(in_.data(), in_.data() + at, held_ - at);
    held_ -= at;
    return false;
  }

  bool message_end() {
    ++messages_;
    if (start_.starts_with(kRefused)) {
      std::fprintf(stderr, "join refused\n");
      std::exit(1);
    }
    const bool last = start_.starts_with(kReady);
    start_.clear();
    return last;
  }

  void fail(const char* step, const error_code& error) {
    std::fprintf(stderr, "join: %s failed: %s\n", step, error.message().c_str());
    std::exit(1);
  }

  websocket::stream<beast::tcp_stream> ws_;
  tcp::resolver::results_type address_;
  std::string host_, token_, hello_;
  std::string in_;
  std::size_t held_ = 0;    // bytes of `in_` read and not yet taken
  std::size_t skip_ = 0;    // payload bytes of the current frame still to come
  bool fin_ = false;        // the current frame ends its message
  std::string start_;       // the first bytes of the current message
  std::optional<Clock::time_point> first_, ready_;  // the first bytes of the burst, `ready`
  std::size_t messages_ = 0, bytes_ = 0;
};

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

int join(const std::string& host, const std::string& port, const std::string& token, int count,
         int threads) {
  asio::io_context context;
  tcp::resolver resolver(context);
  const auto address = resolver.resolve(host, port);
  std::vector<std::shared_ptr<Joiner>> joiners;
  for (int i = 0; i < count; ++i) {
    joiners.push_back(std::make_shared<Joiner>(context, address, host, token));
  }
  const double cpu0 = cpu_ms();
  const auto start = Clock::now();
  for (auto& joiner : joiners) joiner->start();
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { context.run(); });
  context.run();
  for (std::thread& thread : pool) thread.join();
  const double cpu = cpu_ms() - cpu0;
  // Presence lists of the others' joins may come before a member's `ready`: the counts differ
  // by those alone.
  Clock::time_point last = start, first = Clock::time_point::max();
  std::size_t fewest = SIZE_MAX, bytes = 0;
  for (const auto& joiner : joiners) {
    if (!joiner->ready()) {
      std::fprintf(stderr, "join: a member never reached ready\n");
      return 1;
    }
    last = std::max(last, joiner->ready_at());
    first = std::min(first, joiner->first_at());
    fewest = std::min(fewest, joiner->messages());
    bytes += joiner->bytes();
  }
  fmt::print(R"({{"ms":{:.1f},"firstMs":{:.1f},"messages":{},"bytes":{},"cpuMs":{:.0f}}})"
             "\n",
             ms(last - start), ms(first - start), fewest, bytes, cpu);
  std::fflush(stdout);
  for (auto& joiner : joiners) joiner->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::string_view(argv[1]) == "join") {
    return join(argv[2], argv[3], argv[4], std::atoi(argv[5]), argc > 6 ? std::atoi(argv[6]) : 1);
  }
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: live_bench SCRATCH [FILES EDITS] | join HOST PORT TOKEN COUNT [THREADS]\n");
    return 2;
  }
  const stdfs::path scratch = argv[1];
  const int files = argc > 2 ? std::atoi(argv[2]) : 5000;
  const int edits = argc > 3 ? std::atoi(argv[3]) : 25;
  pass(scratch, files);
  latency(scratch, edits);
  return 0;
}
