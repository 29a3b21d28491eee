// The live client's side of bench/live.sh:
//   pass:    a folder of FILES request files of about 1 KB, all agreed with the server, then
//            sync passes over it with nothing changed (the first, which reads every file, then
//            the median and worst of the next 20), and the memory
//            the client holds for it (resident growth from before the folder was read to the
//            peak of the passes) against the folder's bytes.
//   latency: two members syncing through a real server on 127.0.0.1 with the real 700 ms
//            tick; EDITS edits saved one after another in one folder, each timed until the
//            other folder holds it (median and worst).
//   join:    COUNT members of a running server log in at once with TOKENS (comma-separated,
//            taken in turn: a member holds a few connections at most), each reading its
//            whole burst up to `ready` (bench/live.mjs runs it, on cores of its own, so that
//            the server is measured and not the reader); one line of JSON with the time from
//            the first connect to the last `ready`, each member's messages and bytes, and this
//            program's CPU time.
//   fanout:  the members of TOKEN... join one after another, the first of them then puts
//            PUTS files of 10 KB, each once the one before reached every other member and was
//            stored (bench/live.mjs runs it, on cores of its own, and measures the server's CPU
//            between the two lines it prints); the time from sending each put to the last
//            other member receiving its `file`. THREADS threads read for the members.
// Usage: live_bench SCRATCH [FILES EDITS]
//        live_bench join HOST PORT TOKENS COUNT [THREADS]
//        live_bench fanout HOST PORT PUTS THREADS TOKEN...
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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

// One member of a running server: connect, handshake and hello through Beast, then every
// message the server sends, read straight from the socket in large pieces, its frames counted
// and skipped: Beast's reader checks the UTF-8 of every message and reads a frame at a time,
// and a hundred bursts would make this program, not the server, the measure. `on_message`
// hears of each message as it ends, with its first bytes; it returns whether to read on.
class Member : public std::enable_shared_from_this<Member> {
 public:
  // The longest start a message is told with: enough for its type.
  static constexpr std::size_t kStart = 20;
  using OnMessage = std::function<bool(std::string_view start)>;

  Member(asio::io_context& context, const tcp::resolver::results_type& address, std::string host,
         std::string token, OnMessage on_message)
      : ws_(context), address_(address), host_(std::move(host)),
        token_(std::move(token)), on_message_(std::move(on_message)) {}

  // From any thread: the member connects on its own.
  void start() {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->connect(); });
  }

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
  static constexpr std::string_view kRefused = R"({"type":"refused")";

  void connect() {
    beast::get_lowest_layer(ws_).async_connect(
        address_, [self = shared_from_this()](error_code error, const tcp::endpoint&) {
          if (error) return self->fail("connect", error);
          beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true));
          self->ws_.async_handshake(self->host_, "/", [self](error_code error) {
            if (error) return self->fail("handshake", error);
            self->out_ = fmt::format(R"({{"type":"hello","token":"{}"}})", self->token_);
            self->ws_.async_write(asio::buffer(self->out_), [self](error_code error, std::size_t) {
              if (error) return self->fail("hello", error);
              self->read();
            });
          });
        });
  }

  void read() {
    in_.resize(kPiece);
    beast::get_lowest_layer(ws_).socket().async_read_some(
        asio::buffer(in_.data() + held_, in_.size() - held_),
        [self = shared_from_this()](error_code error, std::size_t size) {
          if (error) return self->fail("read", error);
          if (!self->first_) self->first_ = Clock::now();
          self->held_ += size;
          if (self->frames()) self->read();
        });
  }

  // Takes the frames in `in_`; false once `on_message` asked to stop. Bytes of a header cut
  // by the end of a read stay for the next one.
  bool frames() {
    std::size_t at = 0;
    for (;;) {
      if (skip_ > 0) {
        const std::size_t taken = std::min(skip_, held_ - at);
        if (start_.size() < kStart) {
          start_.append(in_.data() + at, std::min(taken, kStart - start_.size()));
        }
        at += taken;
        skip_ -= taken;
        if (skip_ > 0) break;
        if (fin_ && !message_end()) return false;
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
      if (length == 0 && fin_ && !message_end()) return false;
    }
    std::memmove(in_.data(), in_.data() + at, held_ - at);
    held_ -= at;
    return true;
  }

  bool message_end() {
    ++messages_;
    if (start_.starts_with(kRefused)) {
      std::fprintf(stderr, "member refused\n");
      std::exit(1);
    }
    const bool more = on_message_(start_);
    start_.clear();
    return more;
  }

  void fail(const char* step, const error_code& error) {
    std::fprintf(stderr, "member: %s failed: %s\n", step, error.message().c_str());
    std::exit(1);
  }

  websocket::stream<beast::tcp_stream> ws_;
  tcp::resolver::results_type address_;
  std::string host_, token_, out_;
  OnMessage on_message_;
  std::string in_;
  std::size_t held_ = 0;    // bytes of `in_` read and not yet taken
  std::size_t skip_ = 0;    // payload bytes of the current frame still to come
  bool fin_ = false;        // the current frame ends its message
  std::string start_;       // the first bytes of the current message
  std::optional<Clock::time_point> first_;  // the first bytes from the server
  std::size_t messages_ = 0, bytes_ = 0;
};

constexpr std::string_view kReady = R"({"type":"ready")";

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// One io_context per thread, the members dealt out among them: no member's handler waits for
// another thread's lock, so the reading costs no more than the system calls it needs.
class Lanes {
 public:
  explicit Lanes(int threads) {
    for (int i = 0; i < std::max(threads, 1); ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
    }
  }
  asio::io_context& operator[](std::size_t i) { return *contexts_[i % contexts_.size()]; }
  // Runs every context on a thread of its own until all run out of work.
  void run() {
    std::vector<std::thread> pool;
    for (auto& context : contexts_) pool.emplace_back([&context] { context->run(); });
    for (std::thread& thread : pool) thread.join();
  }
  // The same, in the background and until the process ends, even while they have no work.
  void start() {
    for (auto& context : contexts_) {
      std::thread([&context] {
        auto work = asio::make_work_guard(*context);
        context->run();
      }).detach();
    }
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
};

int join(const std::string& host, const std::string& port, const std::string& list, int count,
         int threads) {
  std::vector<std::string> tokens;
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    tokens.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  Lanes lanes(threads);
  tcp::resolver resolver(lanes[0]);
  const auto address = resolver.resolve(host, port);
  std::vector<std::shared_ptr<Member>> joiners;
  std::vector<std::optional<Clock::time_point>> ready;
  ready.resize(std::size_t(count));
  for (int i = 0; i < count; ++i) {
    joiners.push_back(std::make_shared<Member>(
        lanes[std::size_t(i)], address, host, tokens[std::size_t(i) % tokens.size()],
        [&ready, i](std::string_view start) {
          if (!start.starts_with(kReady)) return true;
          ready[std::size_t(i)] = Clock::now();
          return false;
        }));
  }
  const double cpu0 = cpu_ms();
  const auto start = Clock::now();
  for (auto& joiner : joiners) joiner->start();
  lanes.run();
  const double cpu = cpu_ms() - cpu0;
  // Presence lists of the others' joins may come before a member's `ready`: the counts differ
  // by those alone.
  Clock::time_point last = start, first = Clock::time_point::max();
  std::size_t fewest = SIZE_MAX, bytes = 0;
  for (int i = 0; i < count; ++i) {
    if (!ready[std::size_t(i)]) {
      std::fprintf(stderr, "join: a member never reached ready\n");
      return 1;
    }
    const Member& joiner = *joiners[std::size_t(i)];
    last = std::max(last, *ready[std::size_t(i)]);
    first = std::min(first, joiner.first_at());
    fewest = std::min(fewest, joiner.messages());
    bytes += joiner.bytes();
  }
  fmt::print(R"({{"ms":{:.1f},"firstMs":{:.1f},"messages":{},"bytes":{},"cpuMs":{:.0f}}})"
             "\n",
             ms(last - start), ms(first - start), fewest, bytes, cpu);
  std::fflush(stdout);
  for (auto& joiner : joiners) joiner->stop();
  return 0;
}

// The put of bench/live.mjs's fan-out: 10,000 bytes of request.
std::string fanout_content(int i) {
  const std::string head =
      fmt::format("name: bench {}\nmethod: GET\nurl: https://example.com/{}\nbody: |\n", i, i);
  return head + "  " + std::string(10'000 - head.size() - 3, 'x') + "\n";
}

// The members of `tokens` but the first join and read on; the first puts PUTS files one after
// another, each once the others received the one before and it was stored. Prints
// {"joined":N} once all are in, waits for a line on standard input (the caller's mark that it
// measures from here), then prints the time from sending each put to the last other member
// receiving its `file`, in milliseconds, the time of all the puts and this program's CPU time
// meanwhile.
int fanout(const std::string& host, const std::string& port, int puts, int threads,
           const std::vector<std::string>& tokens) {
  Lanes lanes(threads);
  tcp::resolver resolver(lanes[0]);
  const auto address = resolver.resolve(host, port);
  const std::size_t others = tokens.size() - 1;
  std::mutex lock;
  std::condition_variable changed;
  std::size_t joined = 0;
  std::atomic<std::size_t> files_left{0};
  std::atomic<int> parts_left{0};  // the last file and `stored` of the put under way
  Clock::time_point sent_at;
  std::vector<double> times;
  std::optional<std::uint64_t> rev;
  bool done = false;
  int put = 0;
  std::function<void()> next_put;
  std::optional<asio::io_context::executor_type> writer_executor;
  // On the thread that finished the put: the next one goes on the writer's own.
  const auto part_done = [&] {
    if (--parts_left == 0) asio::post(*writer_executor, next_put);
  };
  std::vector<std::shared_ptr<Member>> members;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    members.push_back(std::make_shared<Member>(
        lanes[i], address, host, tokens[i], [&, ready = false](std::string_view start) mutable {
          if (!ready) {
            if (start.starts_with(kReady)) {
              ready = true;
              std::lock_guard guard(lock);
              ++joined;
              changed.notify_all();
            }
            return true;
          }
          if (start.starts_with(R"({"type":"file")") && --files_left == 0) {
            times.push_back(ms(Clock::now() - sent_at));
            part_done();
          }
          return true;
        }));
  }
  // The writer's messages are few and short: Beast reads them whole, for the revision stored.
  bool writer_ready = false;
  struct Writer {
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer in;
    std::string out;
  };
  auto own =
      std::make_shared<Writer>(Writer{websocket::stream<beast::tcp_stream>(lanes[0]), {}, {}});
  writer_executor = lanes[0].get_executor();
  std::function<void()> read_writer = [&] {
    own->ws.async_read(own->in, [&](error_code error, std::size_t) {
      if (error) {
        if (done) return;
        std::fprintf(stderr, "fanout: the writer's read failed: %s\n", error.message().c_str());
        std::exit(1);
      }
      const std::string text = beast::buffers_to_string(own->in.data());
      own->in.consume(own->in.size());
      if (!writer_ready) {
        if (text.starts_with(kReady)) {
          writer_ready = true;
          std::lock_guard guard(lock);
          ++joined;
          changed.notify_all();
        }
      } else if (text.starts_with(R"({"type":"stored")")) {
        const auto at = text.find(R"("rev":)");
        if (at == std::string::npos || text.compare(at + 6, 4, "null") == 0) {
          std::fprintf(stderr, "fanout: a put was not stored: %s\n", text.c_str());
          std::exit(1);
        }
        rev = std::strtoull(text.c_str() + at + 6, nullptr, 10);
        part_done();
      } else if (!text.starts_with(R"({"type":"presence")")) {
        std::fprintf(stderr, "fanout: the writer was answered %s\n", text.substr(0, 200).c_str());
        std::exit(1);
      }
      read_writer();
    });
  };
  next_put = [&] {
    if (put == puts) {
      std::lock_guard guard(lock);
      done = true;
      changed.notify_all();
      return;
    }
    own->out = live::write(live::ToServer{
        live::ToServer::Put{"bench.kv.yaml", rev, fanout_content(put++)}});
    sent_at = Clock::now();
    files_left = others;
    parts_left = 2;
    own->ws.async_write(asio::buffer(own->out), [&](error_code error, std::size_t) {
      if (error) {
        std::fprintf(stderr, "fanout: a put failed: %s\n", error.message().c_str());
        std::exit(1);
      }
    });
  };

  lanes.start();
  // Joined one after another, as members come in over a day, not all at once.
  for (std::size_t i = 0; i < members.size(); ++i) {
    members[i]->start();
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return joined == i + 1; });
  }
  asio::post(own->ws.get_executor(), [&] {
    beast::get_lowest_layer(own->ws).async_connect(address, [&](error_code error,
                                                                const tcp::endpoint&) {
      if (error) return (void)std::fprintf(stderr, "fanout: connect failed\n"), std::exit(1);
      beast::get_lowest_layer(own->ws).socket().set_option(tcp::no_delay(true));
      own->ws.async_handshake(host, "/", [&](error_code error) {
        if (error) return (void)std::fprintf(stderr, "fanout: handshake failed\n"), std::exit(1);
        own->out = fmt::format(R"({{"type":"hello","token":"{}"}})", tokens[0]);
        own->ws.async_write(asio::buffer(own->out), [&](error_code error, std::size_t) {
          if (error) return (void)std::fprintf(stderr, "fanout: hello failed\n"), std::exit(1);
          read_writer();
        });
      });
    });
  });
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return joined == tokens.size(); });
  }
  fmt::print(R"({{"joined":{}}})" "\n", joined);
  std::fflush(stdout);
  std::string go;
  std::getline(std::cin, go);
  const double cpu0 = cpu_ms();
  const auto start = Clock::now();
  asio::post(own->ws.get_executor(), next_put);
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return done; });
  }
  const double took = ms(Clock::now() - start);
  const double cpu = cpu_ms() - cpu0;
  std::string list;
  for (double t : times) list += fmt::format("{}{:.3f}", list.empty() ? "" : ",", t);
  fmt::print(R"({{"ms":{:.1f},"cpuMs":{:.0f},"times":[{}]}})" "\n", took, cpu, list);
  std::fflush(stdout);
  std::_Exit(0);  // the sockets go with the process, as members whose lines drop
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::string_view(argv[1]) == "join") {
    return join(argv[2], argv[3], argv[4], std::atoi(argv[5]), argc > 6 ? std::atoi(argv[6]) : 1);
  }
  if (argc >= 8 && std::string_view(argv[1]) == "fanout") {
    return fanout(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
                  std::vector<std::string>(argv + 6, argv + argc));
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: live_bench SCRATCH [FILES EDITS] | join HOST PORT TOKEN COUNT "
                         "[THREADS] | fanout HOST PORT PUTS THREADS TOKEN...\n");
    return 2;
  }
  const stdfs::path scratch = argv[1];
  const int files = argc > 2 ? std::atoi(argv[2]) : 5000;
  const int edits = argc > 3 ? std::atoi(argv[3]) : 25;
  pass(scratch, files);
  latency(scratch, edits);
  return 0;
}
