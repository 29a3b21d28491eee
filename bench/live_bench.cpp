// The live client's side of bench/live.sh:
//   pass:    a folder of FILES request files of about 1 KB, all agreed with the server, then
//            sync passes over it with nothing changed (the first, which reads every file, then
//            the median and worst of the next 20), and the memory
//            the client holds for it (resident growth from before the folder was read to the
//            peak of the passes) against the folder's bytes.
//   latency: two members syncing through a real server on 127.0.0.1 with the real 700 ms
//            tick; EDITS edits saved one after another in one folder, each timed until the
//            other folder holds it (median and worst).
// Usage: live_bench SCRATCH [FILES EDITS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: live_bench SCRATCH [FILES EDITS]\n");
    return 2;
  }
  const stdfs::path scratch = argv[1];
  const int files = argc > 2 ? std::atoi(argv[2]) : 5000;
  const int edits = argc > 3 ? std::atoi(argv[3]) : 25;
  pass(scratch, files);
  latency(scratch, edits);
  return 0;
}
