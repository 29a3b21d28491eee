// README.md and the reference in docs/ as a reader meets them: every "$ kestov ..." line of a
// plain code block is run from a copy of the repository's examples/ and docs/, and must be
// followed by what the program prints today; every Markdown file renders as written.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/support/program.hpp"

extern char** environ;

namespace kestov::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = KESTOV_SOURCE_DIR;
// Far above the demo server's start; only a broken build meets it.
constexpr auto kServerStart = std::chrono::seconds(30);

std::vector<fs::path> documents() {
  std::vector<fs::path> files{kSource / "README.md"};
  for (const auto& entry : fs::directory_iterator(kSource / "docs")) {
    if (entry.path().extension() == ".md") files.push_back(entry.path());
  }
  std::sort(files.begin() + 1, files.end());
  return files;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool is_fence(std::string_view line) {
  const auto start = line.find_first_not_of(' ');
  return start != std::string_view::npos && line.substr(start).starts_with("```");
}

// A shown command with the text below it, up to the next command or the end of its block.
struct Shown {
  int line = 0;
  std::string command;  // continuation lines joined
  std::string output;
};

std::vector<Shown> shown_commands(const std::vector<std::string>& lines) {
  std::vector<Shown> shown;
  bool in_shell = false;  // inside a fence without a language: a terminal session
  bool after_command = false;  // a command of this block came: its output follows
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (is_fence(line)) {
      in_shell = !in_shell && line == "```";
      after_command = false;
      if (!in_shell && line != "```") {
        // A block in a language: skip to its end.
        while (++i < lines.size() && !is_fence(lines[i])) {
        }
      }
      continue;
    }
    if (!in_shell) continue;
    if (line.starts_with("$ ")) {
      Shown next{int(i) + 1, line.substr(2), ""};
      while (next.command.ends_with("\\") && i + 1 < lines.size()) {
        next.command.pop_back();
        const std::string& more = lines[++i];
        next.command += more.substr(std::min(more.find_first_not_of(' '), more.size()));
      }
      shown.push_back(std::move(next));
      after_command = true;
    } else if (after_command) {
      shown.back().output += line + "\n";
    }
  }
  return shown;
}

// The words of a shown command line, quotes and a comment as a shell reads them (nothing is
// expanded).
std::vector<std::string> words_of(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
    } else if (c == '#' && !in_word) {
      break;
    } else if (c == '\'' || c == '"') {
      const std::size_t close = command.find(c, i + 1);
      word += command.substr(i + 1, close - i - 1);
      i = close == std::string_view::npos ? command.size() : close;
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// What differs from run to run: times, the ports of local servers, and new member tokens.
std::string steady(std::string text) {
  static const std::regex times(R"(\b\d+ ms\b)");
  static const std::regex ports(R"(127\.0\.0\.1:\d+)");
  static const std::regex tokens(R"((^|\n)[0-9a-f]{64}(?=\n|$))");
  text = std::regex_replace(text, times, "N ms");
  text = std::regex_replace(text, ports, "127.0.0.1:PORT");
  text = std::regex_replace(text, tokens, "$1TOKEN");
  if (!text.empty() && !text.ends_with("\n")) text += "\n";
  return text;
}

// Shown commands this test does not run, and why; every other "$ kestov" line runs.
struct NotRun {
  std::string_view prefix;
  std::string_view why;
};
constexpr NotRun kNotRun[] = {
    {"kestov mock ", "serves until stopped"},
    {"kestov server start ", "serves until stopped"},
    {"kestov ws ", "talks to a WebSocket server of the reader's"},
    {"kestov subscribe ", "talks to a GraphQL server of the reader's"},
    {"kestov load ", "its counts and rates differ from run to run"},
    {"kestov tools ", "its listing is cut short with ..."},
    {"kestov run echo.kv.yaml", "starts an MCP server from tests/peers"},
};

std::optional<std::string_view> not_run(std::string_view command) {
  for (const NotRun& row : kNotRun) {
    if (command.starts_with(row.prefix)) return row.why;
  }
  return std::nullopt;
}

// A server of ours on a free port of 127.0.0.1 while the test runs: `program` with `args`,
// its standard output in `out`, ready once `port_in` finds its port in what `printed` holds.
class LocalServer {
 public:
  LocalServer(std::string program, std::vector<std::string> args, const fs::path& out,
              const fs::path& printed, std::string_view port_in) {
    std::vector<char*> argv{program.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + kServerStart;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (auto port = port_after(slurp(printed), port_in)) {
        port_ = *port;
        break;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~LocalServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Empty until it is ready.
  const std::string& port() const { return port_; }

 private:
  // The digits after `prefix` (at the start of `text` or of one of its lines) up to the end
  // of that line, once the line is written whole.
  static std::optional<std::string> port_after(const std::string& text, std::string_view prefix) {
    const std::string lines = "\n" + text;
    const std::size_t at = lines.find(fmt::format("\n{}", prefix));
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + 1 + prefix.size();
    const std::size_t end = lines.find('\n', from);
    if (end == std::string::npos || end == from) return std::nullopt;
    return lines.substr(from, end - from);
  }

  pid_t pid_ = -1;
  std::string port_;
};

// The demo API of `make demo`, which writes its port to the file it is given.
struct DemoServer : LocalServer {
  explicit DemoServer(const fs::path& folder)
      : LocalServer(fmt::format("{}/tests/kestov_demo_server", KESTOV_BINARY_DIR),
                    {"--port-file", (folder / "demo-port").string()}, "/dev/null",
                    folder / "demo-port", "") {}
  std::string base() const { return port().empty() ? "" : "http://127.0.0.1:" + port(); }
};

// The gRPC server that docs/shop/'s requests call, which prints its address.
struct DemoGrpc : LocalServer {
  explicit DemoGrpc(const fs::path& folder)
      : LocalServer(fmt::format("{}/tests/kestov_demo_grpc", KESTOV_BINARY_DIR),
                    {"--port", "0"}, folder / "grpc-out", folder / "grpc-out",
                    "gRPC demo server on 127.0.0.1:") {}
};

// Rewrites `file` with every `from` in it replaced by `to`: the documents' fixed ports become
// the ports the test's servers took.
void readdress(const fs::path& file, std::string_view from, std::string_view to) {
  std::string text = slurp(file);
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  std::ofstream(file, std::ios::trunc) << text;
}

class Readme : public Folder {};

TEST_F(Readme, ShownOutputsAreWhatTheProgramPrints) {
  static const std::regex local(R"(http://127\.0\.0\.1:\d+)");
  int ran = 0;
  const DemoGrpc grpc(root_);
  ASSERT_FALSE(grpc.port().empty()) << "the gRPC demo server did not start";
  for (const fs::path& document : documents()) {
    // Each document starts from fresh copies and a fresh server: its commands build on each
    // other only (a user made in one document is not counted in the next).
    const fs::path copy = root_ / document.stem();
    fs::create_directories(copy);
    DemoServer server(copy);
    ASSERT_FALSE(server.base().empty()) << "the demo server did not start";
    for (const char* folder : {"examples", "docs"}) {
      fs::copy(kSource / folder, copy / folder, fs::copy_options::recursive);
    }
    // The shop's requests call the gRPC demo server on the port the document shows, and the
    // example environment the demo server on the port the README starts it on.
    for (const auto& entry : fs::directory_iterator(copy / "docs" / "shop")) {
      if (entry.path().extension() != ".yaml") continue;
      readdress(entry.path(), "127.0.0.1:39153", "127.0.0.1:" + grpc.port());
    }
    readdress(copy / "examples" / "environments" / "dev.env.yaml", "127.0.0.1:4080",
              "127.0.0.1:" + server.port());
    fs::path here = copy;
    for (const Shown& shown : shown_commands(lines_of(slurp(document)))) {
      SCOPED_TRACE(fmt::format("{}:{}: $ {}", document.filename().string(), shown.line,
                               shown.command));
      // Each `cd` in the documents starts from the repository's top.
      if (shown.command.starts_with("cd ")) {
        here = copy / shown.command.substr(3);
        ASSERT_TRUE(fs::is_directory(here));
        continue;
      }
      if (!shown.command.starts_with("kestov ") || not_run(shown.command)) continue;
      std::vector<std::string> args =
          words_of(std::regex_replace(shown.command, local, server.base()));
      args.erase(args.begin());
      fs::path stdout_file;
      if (const auto arrow = std::find(args.begin(), args.end(), ">"); arrow != args.end()) {
        ASSERT_EQ(arrow + 2, args.end()) << "a redirection ends the command";
        stdout_file = *(arrow + 1);
        args.erase(arrow, args.end());
      }
      const Ran result = kestov_merged(args, here, stdout_file);
      EXPECT_EQ(steady(shown.output), steady(result.out));
      ++ran;
    }
  }
  // The send, run and test of the first steps, the imports, docs, export, code and members.
  EXPECT_GE(ran, 20);
}

TEST(Markdown, FencesCloseAndHeadingsStandApart) {
  for (const fs::path& document : documents()) {
    SCOPED_TRACE(document.filename().string());
    const std::vector<std::string> lines = lines_of(slurp(document));
    int opened_at = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (is_fence(lines[i])) {
        opened_at = opened_at == 0 ? int(i) + 1 : 0;
        continue;
      }
      const bool heading = opened_at == 0 && lines[i].starts_with("#");
      if (heading && i > 0) {
        EXPECT_EQ(lines[i - 1], "") << "line " << i + 1 << " is a heading right after text";
      }
    }
    EXPECT_EQ(opened_at, 0) << "the code block opened at line " << opened_at << " never closes";
  }
}

}  // namespace
}  // namespace kestov::testing
