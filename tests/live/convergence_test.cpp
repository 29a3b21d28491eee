// Four members editing one workspace at random through a real server on 127.0.0.1, with their
// connections cut and the server stopped and started again on the way; at the end every
// editor's folder must hold exactly what the server holds, and nothing accepted may be lost.
// The seed is printed; KESTOV_SEED=N repeats a run.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "live/client.hpp"
#include "live/files.hpp"
#include "live/serve.hpp"
#include "live/server.hpp"
#include "live/support/relay.hpp"
#include "support/eventually.hpp"
#include "support/scratch.hpp"

namespace kestov::live {
namespace {

using namespace std::chrono_literals;
using kestov::testing::eventually;
namespace stdfs = std::filesystem;

// One member's loop on its own thread with short times.
class Member {
 public:
  Member(std::string address, std::string token, stdfs::path root)
      : root_(std::move(root)), start_(std::chrono::steady_clock::now()) {
    stdfs::create_directories(root_);
    client::Timing timing;
    timing.tick = 100ms;
    timing.pause = 150ms;
    timing.connect = 2s;
    thread_ = std::thread([this, address, token, timing] {
      client::run(address, token, root_, commands_,
                  [this](const client::Event& event) {
                    if (std::holds_alternative<client::Event::Presence>(event.value)) return;
                    std::lock_guard lock(mutex_);
                    count(event);
                    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_);
                    if (lines_.size() < 400) {
                      lines_.push_back(fmt::format("{:>6} {}", at.count(), client::debug(event)));
                    }
                  },
                  timing);
    });
  }
  ~Member() {
    commands_.close();
    thread_.join();
  }
  const stdfs::path& root() const { return root_; }
  // How often the loop went offline, and how often a pass held a mass deletion back.
  std::size_t offline() {
    std::lock_guard lock(mutex_);
    return offline_;
  }
  std::size_t held_back() {
    std::lock_guard lock(mutex_);
    return held_back_;
  }
  // What the loop reported, for a failure's message.
  std::string lines() {
    std::lock_guard lock(mutex_);
    return fmt::format("{}", fmt::join(lines_, "\n  "));
  }

 private:
  void count(const client::Event& event) {
    if (std::holds_alternative<client::Event::Offline>(event.value)) ++offline_;
    auto* problem = std::get_if<client::Event::Problem>(&event.value);
    if (problem && problem->message.find("disappeared at once") != std::string::npos) ++held_back_;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::size_t offline_ = 0;
  std::size_t held_back_ = 0;
  stdfs::path root_;
  std::chrono::steady_clock::time_point start_;  // lines show their time since
  client::Commands commands_;
  std::thread thread_;
};

std::string read_file(const stdfs::path& file) {
  std::error_code error;
  if (!stdfs::is_regular_file(stdfs::symlink_status(file, error))) return {};
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return {};
  std::string out;
  char chunk[65536];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;) out.append(chunk, got);
  std::fclose(f);
  return out;
}

// Members write into the same folders at the same time, so nothing here throws: a write that
// fails is a failure of the test, reported where it happened.
void write_bytes(const stdfs::path& file, const std::string& bytes) {
  std::error_code error;
  stdfs::create_directories(file.parent_path(), error);
  const stdfs::path temp = file.parent_path() / (file.filename().string() + ".partial");
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  ASSERT_NE(f, nullptr) << temp;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  stdfs::rename(temp, file, error);  // as editors save: the whole file at once
  EXPECT_FALSE(error) << file << ": " << error.message();
}

// Whether a request's text names `proto` as its gRPC description.
bool names_proto(std::string_view request, const std::string& proto) {
  while (!request.empty()) {
    const std::size_t end = std::min(request.find('\n'), request.size());
    if (text::trim(request.substr(0, end)) == "proto: " + proto) return true;
    request.remove_prefix(std::min(end + 1, request.size()));
  }
  return false;
}

// The shared files under `root` by path: hidden folders and files of no shared kind left out,
// and so are what a collection takes in only through its requests: a folder's `_folder.yaml`
// while no request lies below it, a `.proto` file while no request names it. (Deleting the
// last request of a folder, or the gRPC request, thus takes those away from the team too,
// while they stay on disk.)
std::map<std::string, std::string> shared_files(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code error;
  for (auto it = stdfs::recursive_directory_iterator(root, error);
       it != stdfs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    // Lexically: the file may be gone by now, as members delete files while this runs.
    const std::string path = it->path().lexically_relative(root).generic_string();
    if (it->is_regular_file(error) && shareable(path)) out[path] = read_file(it->path());
    error.clear();
  }
  const auto requests = [&] {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& [path, content] : out) {
      if (path.ends_with(".kv.yaml")) found.emplace_back(path, content);
    }
    return found;
  }();
  std::erase_if(out, [&](const auto& entry) {
    const std::string& path = entry.first;
    if (path.ends_with(".proto")) {
      return std::none_of(requests.begin(), requests.end(),
                          [&](const auto& request) { return names_proto(request.second, path); });
    }
    if (path.ends_with("/_folder.yaml")) {
      const std::string folder = path.substr(0, path.size() - std::string("_folder.yaml").size());
      return std::none_of(requests.begin(), requests.end(),
                          [&](const auto& request) { return request.first.starts_with(folder); });
    }
    return false;
  });
  return out;
}

// Every regular file below `root`, any name.
std::vector<stdfs::path> every_file(const stdfs::path& root) {
  std::vector<stdfs::path> out;
  std::error_code error;
  for (auto it = stdfs::recursive_directory_iterator(root, error);
       it != stdfs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

class LiveConvergence : public testing::Scratch {
 protected:
  void start_server() {
    auto opened = server::Workspace::open(folder_ / "data");
    ASSERT_TRUE(opened) << to_string(opened.error());
    workspace_.emplace(*opened);
    auto bound = server::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(bound) << to_string(bound.error());
    listener_ = std::make_unique<server::Listener>(std::move(*bound));
    port_ = listener_->port();
    server::Limits limits;
    limits.check = 200ms;
    serving_ = std::thread([this, limits] { (void)listener_->serve(*workspace_, limits); });
  }
  void stop_server() {
    listener_->stop();
    serving_.join();
    listener_.reset();
    workspace_.reset();
  }
  void TearDown() override {
    if (listener_) stop_server();
    Scratch::TearDown();
  }
  std::optional<server::Workspace> workspace_;
  std::unique_ptr<server::Listener> listener_;
  std::thread serving_;
  std::uint16_t port_ = 0;
};

// A request whose body carries `mark`, so every edit can be found again wherever it went.
std::string request_with(const std::string& mark) {
  return fmt::format("name: Request {}\nmethod: POST\nurl: https://example.com/{}\nbody: '{}'\n",
                     mark, mark, mark);
}

// The longest wait for the members to agree, at the start and at the end: a busy two-core
// machine has taken 40 s to agree after the edits; a run that does not converge fails here.
constexpr auto kSettle = 90s;

std::string content_of_kind(const std::string& path, const std::string& mark) {
  if (path.ends_with(".env.yaml")) {
    return fmt::format("name: dev\nvariables:\n  - key: base\n    value: {}\n", mark);
  }
  if (path.ends_with(".flow.yaml")) {
    return fmt::format("steps:\n- id: {}\n  request: a.kv.yaml\n", mark);
  }
  if (path.ends_with("_folder.yaml")) return fmt::format("description: Folder {}\n", mark);
  if (path.ends_with(".proto")) return fmt::format("syntax = \"proto3\";\n// {}\n", mark);
  return request_with(mark);
}

TEST_F(LiveConvergence, EditorsEndWithTheServersFilesAndNoAcceptedEditIsLost) {
  const char* given = std::getenv("KESTOV_SEED");
  const std::uint64_t seed = given ? std::strtoull(given, nullptr, 10) : std::random_device{}();
  std::cout << "seed " << seed << " (KESTOV_SEED=" << seed << " repeats this run)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);
  const auto pick = [&](std::size_t n) { return std::size_t(random() % n); };

  const std::vector<std::string> names = {"ana", "bob", "cy", "vic"};
  std::vector<std::string> tokens;
  for (const std::string& name : names) {
    tokens.push_back(*server::add_member(folder_ / "data", name, name == "vic" ? Role::Viewer : Role::Editor));
  }
  const auto began = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(start_server());
  std::vector<std::unique_ptr<kestov::testing::Relay>> relays;
  std::vector<std::unique_ptr<Member>> members;
  for (std::size_t i = 0; i < names.size(); ++i) {
    relays.push_back(std::make_unique<kestov::testing::Relay>(port_));
    members.push_back(std::make_unique<Member>(fmt::format("ws://127.0.0.1:{}", relays[i]->port()),
                                               tokens[i], folder_ / names[i]));
  }
  const std::size_t kEditors = 3, kViewer = 3;

  // Each state file is watched: revisions of a path only rise, and every content a member
  // agreed with the server (its digest) is noted as accepted.
  std::mutex seen_mutex;
  std::set<std::string> accepted;
  std::vector<std::string> fallen;
  // A std::jthread: a failure that leaves this scope early stops and joins it too.
  std::jthread watcher([&](std::stop_token stop) {
    std::vector<std::map<std::string, std::uint64_t>> revs(names.size());
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        auto state = client::read_state(read_file(members[i]->root() / client::kStateFile));
        if (!state) continue;
        std::lock_guard lock(seen_mutex);
        for (const auto& [path, base] : state->files) {
          auto [at, fresh] = revs[i].emplace(path, base.rev);
          if (!fresh && base.rev < at->second) {
            fallen.push_back(fmt::format("{} {}: {} after {}", names[i], path, base.rev, at->second));
          }
          at->second = base.rev;
          accepted.insert(base.hash);
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  });

  const std::vector<std::string> paths = {
      "a.kv.yaml",         "users/get.kv.yaml",         "users/post.kv.yaml", "users/_folder.yaml",
      "_folder.yaml",      "flows/login.flow.yaml",     "api.proto",          "environments/dev.env.yaml",
      "orders/list.kv.yaml", "orders/get.kv.yaml",      "b.kv.yaml",          "c.kv.yaml"};
  std::map<std::string, std::string> marks;  // digest of every content an editor saved -> mark
  int counter = 0;
  const auto save = [&](std::size_t who, const std::string& path) {
    const std::string mark = fmt::format("{}-{}", names[who], counter++);
    const std::string content = content_of_kind(path, mark);
    if (who != kViewer) marks[digest(content)] = mark;
    write_bytes(members[who]->root() / path, content);
    return mark;
  };
  std::vector<std::string> viewer_marks;
  std::vector<std::pair<std::size_t, stdfs::path>> refused;  // removed before the end
  std::vector<stdfs::path> last_large(kEditors);

  // Every kind, from the first editor, before anything else happens. A proto file is shared
  // while a gRPC request names it; no step deletes that request. It goes first, alone: it must
  // be on the server before any twin of it is written (by its own writer too, whose pass would
  // send the twin first, as it sorts first), so every editor holds it as agreed with the
  // server before the rest is saved.
  write_bytes(members[0]->root() / "service.kv.yaml",
              "name: Service\nmethod: GRPC\nurl: grpc://127.0.0.1:1\n"
              "grpc:\n  method: shop.Shop/Get\n  proto: api.proto\n");
  const auto agreed = [&](std::size_t who, const std::string& path) {
    auto state = client::read_state(read_file(members[who]->root() / client::kStateFile));
    return state && state->files.contains(path);
  };
  for (std::size_t who = 0; who < kEditors; ++who) {
    ASSERT_TRUE(eventually([&] { return agreed(who, "service.kv.yaml"); }, kSettle))
        << names[who] << ":\n  " << members[who]->lines();
  }
  const auto joined = std::chrono::steady_clock::now();
  // Every kind is on the server before the random steps begin.
  for (const std::string& path : paths) save(0, path);
  ASSERT_TRUE(eventually(
      [&] {
        return std::all_of(paths.begin(), paths.end(),
                           [&](const std::string& path) { return agreed(0, path); });
      },
      kSettle))
      << members[0]->lines();

  const int kSteps = 70;
  for (int step = 0; step < kSteps; ++step) {
    const std::size_t who = pick(kEditors);
    const stdfs::path root = members[who]->root();
    switch (pick(12)) {
      case 0: case 1: case 2:
        save(who, paths[pick(paths.size())]);
        break;
      case 3: {  // the same file on two members at once
        const std::string& path = paths[pick(paths.size())];
        save(who, path);
        save((who + 1) % kEditors, path);
        break;
      }
      case 4: {  // a delete
        std::error_code ignored;
        stdfs::remove(root / paths[pick(paths.size())], ignored);
        break;
      }
      case 5: {  // refused: bad YAML, too large, a name differing by case, a name not shared
        const std::string name = fmt::format("refused-{}", counter++);
        const stdfs::path bad = root / (name + ".kv.yaml");
        const stdfs::path large = root / (name + "-large.kv.yaml");
        // The twin of the gRPC request, which no step deletes, so it is always the twin that
        // comes second and is refused (a twin of a file others delete and make again could
        // come first and be kept, leaving the other one refused instead).
        const stdfs::path cased = root / "Service.kv.yaml";
        write_bytes(bad, "name: [unclosed\n");
        // One large file at a time in a folder: every pass reads each whole, and a handful of
        // them made passes slow enough to starve a loaded machine.
        if (std::error_code e; !last_large[who].empty()) stdfs::remove(last_large[who], e);
        last_large[who] = large;
        write_bytes(large, request_with(std::string(kMaxContentBytes, 'x')));
        if (std::error_code e; stdfs::exists(root / "service.kv.yaml", e)) {
          write_bytes(cased, request_with(name));
        }
        write_bytes(root / (name + ".txt"), "notes\n");
        refused.push_back({who, bad});
        refused.push_back({who, large});
        refused.push_back({who, cased});
        break;
      }
      case 6: {  // the viewer edits: nothing of it may reach the server
        const std::string path = paths[pick(paths.size())];
        const std::string mark = fmt::format("vic-{}", counter++);
        write_bytes(members[kViewer]->root() / path, content_of_kind(path, mark));
        viewer_marks.push_back(mark);
        break;
      }
      case 7: {  // a mass delete that the guard holds back, then the files put back
        // A pass may see the folder half emptied and send those deletes (they are below the
        // guard), so the gRPC request stays: it must never be deleted (see case 5).
        std::map<stdfs::path, std::string> kept;
        for (const auto& [path, content] : shared_files(root)) {
          if (path != "service.kv.yaml") kept[root / path] = content;
        }
        if (kept.size() < client::kMassDeleteCount) break;
        const std::size_t held = members[who]->held_back();
        for (const auto& [file, content] : kept) {
          std::error_code ignored;
          stdfs::remove(file, ignored);
        }
        // Put back once a pass has seen the folder emptied: it held the deletion back, or
        // (having seen it half emptied) sent a few deletes, which the server took.
        const auto index_before = workspace_->index().files;
        (void)eventually([&] {
          return members[who]->held_back() > held || workspace_->index().files != index_before;
        });
        for (const auto& [file, content] : kept) {
          if (std::error_code e; !stdfs::exists(file, e)) write_bytes(file, content);
        }
        break;
      }
      case 8: {  // a few deletes at once, below the guard: they go through
        for (int n = 0; n < 3; ++n) {
          std::error_code ignored;
          stdfs::remove(root / paths[pick(paths.size())], ignored);
        }
        break;
      }
      case 9:
        relays[pick(relays.size())]->cut();
        break;
      case 10:
        if (step > kSteps / 3 && step < 2 * kSteps / 3) {
          std::vector<std::size_t> offline;
          for (const auto& member : members) offline.push_back(member->offline());
          stop_server();
          // Back once every member has seen it gone.
          ASSERT_TRUE(eventually([&] {
            for (std::size_t i = 0; i < members.size(); ++i) {
              if (members[i]->offline() <= offline[i]) return false;
            }
            return true;
          }));
          ASSERT_NO_FATAL_FAILURE(start_server());
          for (const auto& relay : relays) relay->point(port_);
        }
        break;
      default:
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(120)));
  }
  for (const auto& [who, file] : refused) {
    std::error_code ignored;
    stdfs::remove(file, ignored);
  }

  // Quiescence: every editor holds the server's files, byte for byte.
  const stdfs::path served = folder_ / "data" / "files";
  const auto converged = [&] {
    const auto server_files = shared_files(served);
    for (std::size_t i = 0; i < kEditors; ++i) {
      if (shared_files(members[i]->root()) != server_files) return false;
    }
    return true;
  };
  const auto quiet = std::chrono::steady_clock::now();
  (void)eventually(converged, kSettle);
  const auto ms = [](auto duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  };
  std::cout << "start " << ms(joined - began) << " ms, edits " << ms(quiet - joined)
            << " ms, then agreement " << ms(std::chrono::steady_clock::now() - quiet) << " ms\n";
  // One edit more, made once they agree: when every editor holds it, each has made a whole pass
  // since, so they must still agree, with nothing of before left in flight.
  const std::string settled = "settled.kv.yaml";
  save(0, settled);
  const auto all_settled = [&] {
    for (std::size_t i = 0; i < kEditors; ++i) {
      if (!stdfs::exists(members[i]->root() / settled)) return false;
    }
    return converged();
  };
  (void)eventually(all_settled, kSettle);
  watcher.request_stop();
  watcher.join();
  const auto differences = [&] {
    std::string out;
    const auto server_files = shared_files(served);
    for (std::size_t i = 0; i < kEditors; ++i) {
      const auto mine = shared_files(members[i]->root());
      std::set<std::string> all;
      for (const auto& [path, content] : mine) all.insert(path);
      for (const auto& [path, content] : server_files) all.insert(path);
      for (const std::string& path : all) {
        const auto m = mine.find(path), s = server_files.find(path);
        if (m != mine.end() && s != server_files.end() && m->second == s->second) continue;
        out += fmt::format("\n{} {}: {} / server {}", names[i], path,
                           m == mine.end() ? "missing" : text::cut(m->second, 80),
                           s == server_files.end() ? "missing" : text::cut(s->second, 80));
      }
    }
    for (std::size_t i = 0; i < kEditors; ++i) {
      out += fmt::format("\n{}:\n  {}\n  state {}", names[i], members[i]->lines(),
                         read_file(members[i]->root() / client::kStateFile));
    }
    return out + "\nindex " + read_file(folder_ / "data" / "index.json");
  };
  ASSERT_TRUE(converged()) << "seed " << seed << differences();
  members.clear();
  relays.clear();

  // Everything the server keeps: current files, history, conflict copies among the files.
  std::string kept;
  for (const stdfs::path& file : every_file(folder_ / "data")) kept += read_file(file);
  std::lock_guard lock(seen_mutex);
  EXPECT_TRUE(fallen.empty()) << fmt::format("{}", fmt::join(fallen, "; "));
  std::size_t checked = 0;
  for (const auto& [hash, mark] : marks) {
    if (!accepted.contains(hash)) continue;
    ++checked;
    EXPECT_NE(kept.find(mark), std::string::npos) << mark << " was accepted, then lost; seed " << seed;
  }
  std::cout << checked << " of " << marks.size() << " saved contents were accepted\n";
  // Most saves survive long enough to be agreed; a run where none did tested nothing.
  EXPECT_GE(checked, marks.size() / 3);
  for (const std::string& mark : viewer_marks) {
    EXPECT_EQ(kept.find(mark), std::string::npos) << "the viewer's " << mark << " reached the server";
  }
  for (const std::string& name : names) {
    for (const stdfs::path& file : every_file(folder_ / name)) {
      EXPECT_FALSE(file.filename().string().ends_with(".tmp")) << file;
    }
  }
  for (const stdfs::path& file : every_file(folder_ / "data")) {
    EXPECT_FALSE(file.filename().string().ends_with(".tmp")) << file;
  }
}

}  // namespace
}  // namespace kestov::live
