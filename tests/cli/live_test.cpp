// Black-box tests of `kestov live`: the built program, twice, against `kestov server start` on
// 127.0.0.1, and once through a TLS terminator holding a certificate from a test CA.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/support/program.hpp"
#include "support/eventually.hpp"
#include "support/node_peer.hpp"
#include "support/pki.hpp"

namespace kestov::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far above the real ticks (700 ms), member checks (2 s) and reconnect pauses (3 s) these runs
// wait through; only a broken sync meets it.
constexpr auto kWait = 30s;

// kestov running in the background, in its own process group, its output in files.
class Running {
 public:
  Running(const std::vector<std::string>& args, const fs::path& folder, const fs::path& logs,
          const std::vector<std::pair<std::string, std::string>>& extra_env = {})
      : out_(logs.string() + ".out"), err_(logs.string() + ".err") {
    pid_ = spawn(args, folder, out_, err_, extra_env, /*own_group=*/true).pid;
  }
  ~Running() { stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  // Ends the program as Ctrl-C would.
  void stop() { end(SIGINT); }
  // Ends the program at once, as a power cut or `kill -9` would.
  void kill() { end(SIGKILL); }
  // The exit status once it has ended on its own within kWait; none while it runs.
  std::optional<int> wait_for_exit() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (pid_ > 0 && !status_ && std::chrono::steady_clock::now() < deadline) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }

 private:
  // Sends `signal` to the program's group and waits for the program to end.
  void end(int signal) {
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, signal);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    status_ = -1;
  }

  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The names of the entries one folder gains (made or moved there), as the kernel reports them.
class Watch {
 public:
  explicit Watch(const fs::path& folder)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Watch() { if (fd_ >= 0) ::close(fd_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The names reported within `wait`; none when nothing came.
  std::vector<std::string> next(std::chrono::milliseconds wait) {
    std::vector<std::string> names;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, int(wait.count())) <= 0) return names;
    alignas(inotify_event) char events[4096];
    const ssize_t got = ::read(fd_, events, sizeof events);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0) names.emplace_back(event->name);
      at += ssize_t(sizeof(inotify_event) + event->len);
    }
    return names;
  }

 private:
  int fd_;
};

std::string request(std::string_view name, std::string_view url) {
  return fmt::format("name: {}\nmethod: GET\nurl: {}\n", name, url);
}

class Live : public Folder {
 protected:
  void SetUp() override {
    Folder::SetUp();
    for (const char* name : {"ana", "bob"}) {
      Ran added = kestov({"server", "add", "data", name, "editor"});
      ASSERT_EQ(added.status, 0) << added.err;
      tokens_.push_back(std::string(text_before_newline(added.out)));
    }
    server_.emplace(std::vector<std::string>{"server", "start", "data", "--port", "0"}, root_,
                    root_ / "server");
    std::smatch found;
    ASSERT_TRUE(eventually([&] {
      const std::string out = server_->out();
      if (!std::regex_search(out, found, std::regex("ws://127\\.0\\.0\\.1:([0-9]+)"))) return false;
      port_ = found[1];
      return true;
    })) << server_->err();
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
  }
  static std::string_view text_before_newline(std::string_view text) {
    return text.substr(0, text.find('\n'));
  }
  std::unique_ptr<Running> live(const std::string& folder, int member,
                                std::vector<std::pair<std::string, std::string>> env = {},
                                std::string address = "") {
    env.emplace_back("KESTOV_TOKEN", tokens_[member]);
    if (address.empty()) address = "ws://127.0.0.1:" + port_;
    return std::make_unique<Running>(std::vector<std::string>{"live", folder, address}, root_,
                                     root_ / (folder + ".log"), env);
  }
  std::string read(const fs::path& file) { return slurp(root_ / file); }

  std::vector<std::string> tokens_;
  std::optional<Running> server_;
  std::string port_;
};

TEST_F(Live, EditsGoBothWaysAndAConflictLosesNeitherEdit) {
  auto ana = live("a", 0);
  auto bob = live("b", 1);
  ASSERT_TRUE(eventually([&] { return ana->out().find("Connected") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return bob->out().find("Connected") != std::string::npos; }));
  write("a/users.kv.yaml", request("Get users", "https://example.com/1"));
  ASSERT_TRUE(eventually([&] {
    return read("b/users.kv.yaml") == request("Get users", "https://example.com/1");
  })) << bob->out() << bob->err();
  write("b/users.kv.yaml", request("Get users", "https://example.com/2"));
  ASSERT_TRUE(eventually([&] {
    return read("a/users.kv.yaml") == request("Get users", "https://example.com/2");
  })) << ana->out() << ana->err();
  EXPECT_TRUE(eventually([&] { return ana->out().find("bob changed users.kv.yaml\n") != std::string::npos; }))
      << ana->out();
  EXPECT_EQ(bob->out().substr(0, bob->out().find('\n')), R"(Connected { name: "bob", role: Editor })");

  // Both edit while Bob is away; Bob's edit comes back as a copy beside Ana's.
  bob->stop();
  write("b/users.kv.yaml", request("Get users", "https://example.com/bob"));
  write("a/users.kv.yaml", request("Get users", "https://example.com/ana"));
  ASSERT_TRUE(eventually([&] {
    return read("data/files/users.kv.yaml") == request("Get users", "https://example.com/ana");
  })) << ana->out() << ana->err();
  bob = live("b", 1);
  const std::string copy = "Get-users--conflict--bob.kv.yaml";
  ASSERT_TRUE(eventually([&] {
    return read("b/users.kv.yaml") == request("Get users", "https://example.com/ana") &&
           fs::exists(root_ / "a" / copy);
  })) << bob->out() << bob->err();
  EXPECT_NE(bob->out().find(fmt::format(R"(Conflict {{ path: "users.kv.yaml", copy: "{}" }})", copy)),
            std::string::npos)
      << bob->out();
  EXPECT_EQ(read("b/" + copy), request("Get users (conflict, bob)", "https://example.com/bob"));
  EXPECT_TRUE(eventually([&] { return read("a/" + copy) == read("b/" + copy); }));
  EXPECT_EQ(read("a/users.kv.yaml"), request("Get users", "https://example.com/ana"));
}

// A `kestov live` killed while writing leaves its temporary file; the next start removes it and
// leaves every other file alone.
TEST_F(Live, TemporaryFilesOfAKilledWriteGoAtTheNextStart) {
  const std::string ours = ".kestov-0123456789abcdef.tmp";
  const std::vector<std::string> leftovers = {"a/" + ours, "a/users/" + ours};
  const std::vector<std::string> kept = {"a/.kestov-notes.tmp", "a/users/kestov-0123456789abcdef.tmp"};
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const auto* list : {&leftovers, &kept}) {
    for (const std::string& file : *list) {
      write(file, "half");
      fs::last_write_time(root_ / file, long_ago);
    }
  }
  auto ana = live("a", 0);
  ASSERT_TRUE(eventually([&] { return ana->out().find("Connected") != std::string::npos; }));
  for (const std::string& file : leftovers) EXPECT_FALSE(fs::exists(root_ / file)) << file;
  for (const std::string& file : kept) EXPECT_EQ(read(file), "half") << file;
}

// A `kestov live` killed in the middle of a write leaves its temporary file; started again at
// once, it removes that file, however young, since the run that wrote it is over.
TEST_F(Live, TemporaryFilesOfAKilledRunGoAtOnceAtTheNextStart) {
  auto bob = live("b", 1);
  ASSERT_TRUE(eventually([&] { return bob->out().find("Connected") != std::string::npos; }));
  Watch watch(root_ / "a");
  ASSERT_TRUE(watch.ok());
  const auto temporary = [](std::string_view name) {
    return name.starts_with(".kestov-") && name.ends_with(".tmp");
  };
  std::vector<std::string> left;
  for (int attempt = 0; attempt < 10 && left.empty(); ++attempt) {
    auto ana = live("a", 0);
    ASSERT_TRUE(eventually([&] { return ana->out().find("Connected") != std::string::npos; }));
    // Large files from Bob, so that Ana's writes take a while; she is killed as soon as one
    // of them makes its temporary file.
    write(fmt::format("b/big{}.kv.yaml", attempt),
          request(fmt::format("Big {}", attempt), "https://example.com") + "body: " +
              std::string(900'000, 'x') + "\n");
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (bool made = false; !made && std::chrono::steady_clock::now() < deadline;) {
      for (const std::string& name : watch.next(100ms)) made = made || temporary(name);
    }
    ana->kill();
    for (const auto& entry : fs::directory_iterator(root_ / "a")) {
      const std::string name = entry.path().filename().string();
      if (temporary(name)) left.push_back(name);
    }
  }
  ASSERT_FALSE(left.empty()) << "no kill met a write";
  auto ana = live("a", 0);
  ASSERT_TRUE(eventually([&] { return ana->out().find("Connected") != std::string::npos; }));
  for (const std::string& name : left) EXPECT_FALSE(fs::exists(root_ / "a" / name)) << name;
}

// A data folder is served by one server at a time, and a synced folder kept by one sync: two
// servers on one folder handed out each revision twice, and two syncs of one folder made two
// conflict copies of each conflicting file, both uploaded. A second one is refused with one
// line; once the first has ended, however it ended, the folder is free again.
TEST_F(Live, AFolderIsServedAndSyncedByOneProcessAtATime) {
  Ran second = kestov({"server", "start", "data", "--port", "0"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "error: another server is serving data\n");
  EXPECT_EQ(second.out, "") << "a refused start announced an address";

  auto ana = live("a", 0);
  ASSERT_TRUE(eventually([&] { return ana->out().find("Connected") != std::string::npos; }));
  auto again = live("a", 1);
  EXPECT_EQ(again->wait_for_exit(), std::optional<int>(1));
  EXPECT_EQ(again->err(), "error: another live session is syncing a\n");
  EXPECT_EQ(again->out(), "");

  ana->kill();
  auto after = live("a", 0);
  EXPECT_TRUE(eventually([&] { return after->out().find("Connected") != std::string::npos; }))
      << after->err();
  server_.reset();  // stopped: the data folder is free for the next server
  Running next({"server", "start", "data", "--port", "0"}, root_, root_ / "next");
  EXPECT_TRUE(eventually([&] { return next.out().find("ws://127.0.0.1:") != std::string::npos; }))
      << next.err();
}

// A write of another program on the folder holds its temporary file, whichever process it runs
// in: a container's writer names its file with a process id that is no process here, or
// another one. Its file stays while it is held; once let go, it is a leftover like any other.
TEST_F(Live, ATemporaryFileAWriterHoldsStaysWhateverItsProcessId) {
  pid_t elsewhere = 4'000'000;  // a process id of another namespace, no process here
  while (::kill(elsewhere, 0) == 0 || errno != ESRCH) ++elsewhere;
  const std::string name = fmt::format("a/users/.kestov-{}-0123456789abcdef.tmp", elsewhere);
  write(name, "half written");
  const int writer = ::open((root_ / name).c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  {
    auto ana = live("a", 0);
    ASSERT_TRUE(eventually([&] { return ana->out().find("Connected") != std::string::npos; }));
    EXPECT_EQ(read(name), "half written");
  }
  ::close(writer);
  auto ana = live("a", 0);
  ASSERT_TRUE(eventually([&] { return ana->out().find("Connected") != std::string::npos; }));
  EXPECT_FALSE(fs::exists(root_ / name));
}

// The first sync of a folder into an empty workspace: the server acknowledges each file, and
// the folder records the acknowledgements as they come, many to one write of its state file,
// not one pass and one write per message.
TEST_F(Live, AFirstSyncIsRecordedAsFastAsTheServerAcknowledgesIt) {
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i) {
    write(fmt::format("a/g{}/r{}.kv.yaml", i % 20, i),
          request(fmt::format("R {}", i), fmt::format("https://example.com/{}", i)));
  }
  Watch watch(root_ / "a");
  ASSERT_TRUE(watch.ok());
  auto ana = live("a", 0);
  const auto recorded = [&] {
    const std::string state = read("a/.kestov-live.json");
    int entries = 0;
    for (auto at = state.find("\"rev\":"); at != std::string::npos;
         at = state.find("\"rev\":", at + 1)) {
      ++entries;
    }
    return entries;
  };
  int writes = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (recorded() < kFiles && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& name : watch.next(100ms)) writes += name == ".kestov-live.json";
  }
  EXPECT_EQ(recorded(), kFiles);
  EXPECT_LT(writes, kFiles / 4) << "state file writes for " << kFiles << " acknowledgements";
}

TEST_F(Live, ARemovedMemberGoesOfflineThenStopsWithStatusOne) {
  auto ana = live("a", 0);
  ASSERT_TRUE(eventually([&] { return ana->out().find("Connected") != std::string::npos; }));
  ASSERT_EQ(kestov({"server", "remove", "data", "ana"}).status, 0);
  EXPECT_EQ(ana->wait_for_exit(), std::optional<int>(1));
  EXPECT_EQ(ana->out(), "Connected { name: \"ana\", role: Editor }\n"
                        "Offline { reason: \"the server closed the connection\" }\n"
                        "Stopped { reason: \"the token is not accepted\" }\n");
  EXPECT_EQ(ana->err(), "");
}

TEST_F(Live, AMemberNameFromTheServerReachesTheScreenEscaped) {
  // A server's data folder is its owner's: a name with terminal controls can be written there
  // by hand, and the member list is read as it is.
  const std::string members = read("data/members.json");
  ASSERT_NE(members.find("\"bob\""), std::string::npos) << members;
  write("data/members.json", std::regex_replace(members, std::regex("\"bob\""),
                                                "\"bob\\u001b[2J\\u0007\""));
  auto ana = live("a", 0);
  auto bob = live("b", 1);
  ASSERT_TRUE(eventually([&] { return bob->out().find("Connected") != std::string::npos; }))
      << bob->out() << bob->err();
  ASSERT_TRUE(eventually([&] { return ana->out().find("Connected") != std::string::npos; }));
  write("b/users.kv.yaml", request("Get users", "https://example.com/1"));
  ASSERT_TRUE(eventually([&] { return ana->out().find(" changed users.kv.yaml\n") != std::string::npos; }))
      << ana->out();
  const std::string out = ana->out();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
}

TEST_F(Live, WssGoesThroughATlsTerminatorWhoseCaIsTrusted) {
  const Pki pki = make_pki(root_);
  NodePeer terminator("tls_terminator.mjs", {pki.server_cert, pki.server_key, port_});
  ASSERT_NE(terminator.port(), 0);
  const std::string address = fmt::format("wss://localhost:{}", terminator.port());

  auto trusted = live("a", 0, {{"SSL_CERT_FILE", pki.ca_cert}}, address);
  ASSERT_TRUE(eventually([&] { return trusted->out().find("Connected") != std::string::npos; }))
      << trusted->out() << trusted->err();
  write("a/users.kv.yaml", request("Get users", "https://example.com/1"));
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "data" / "files" / "users.kv.yaml"); }));
  EXPECT_EQ(read("data/files/users.kv.yaml"), request("Get users", "https://example.com/1"));

  // The system roots do not know the test CA: no login, and nothing of the folder goes out.
  write("b/mine.kv.yaml", request("Mine", "https://example.com/2"));
  auto untrusted = live("b", 1, {}, address);
  ASSERT_TRUE(eventually([&] { return untrusted->out().find("Offline") != std::string::npos; }));
  const std::string out = untrusted->out();
  EXPECT_TRUE(out.starts_with("Offline { reason: \"")) << out;
  EXPECT_NE(out.find("certificate verify failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Connected"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(root_ / "data" / "files" / "mine.kv.yaml"));
}

}  // namespace
}  // namespace kestov::testing
