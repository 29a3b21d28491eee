// Black-box tests of `kestov mock` and `kestov mcp`: the built program served on loopback, and
// driven over standard input and output by a real MCP client (the SDK from tests/peers).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cli/support/program.hpp"
#include "cli/support/server.hpp"
#include "workspace/environments.hpp"
#include "workspace/secrets.hpp"

// Runs the built program as a child process and checks it from outside: its HTTP answers, its
// printed text and its exit status. Long-running children go through Child, which gathers their
// standard output until a marker or the end of the pipe; runs that end by themselves go through
// the kestov helper of Folder. The mock test learns the port from the printed start text before it
// connects. The agent test sets up an HTTP server, saved requests and a keychain entry, then
// compares the JSON report of a Node script with what the server recorded.
extern char** environ;

namespace kestov::testing {
namespace {

constexpr auto kWait = std::chrono::seconds(45);

// A program started with its standard output on a pipe, in its own process group, killed with
// the group when the test is done with it.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::filesystem::path& folder) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 gives the child a group numbered by its own pid, so the destructor's kill of -pid_
    // also reaches processes the child started and left in that group.
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // A failed spawn leaves pid_ unspecified, so it is set back to -1 and the destructor neither
    // kills nor waits.
    if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_fds[1]);
    // With the parent's own write end closed, reading meets the end of the pipe once the child and
    // its heirs have closed theirs; otherwise read_all would last the whole of kWait.
    out_ = pipe_fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Output until `done` says it is enough, the pipe ends, or kWait passes.
  template <class Done>
  std::string read_until(Done done) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The condition sees all the text so far, so a marker split over two reads is still found.
    // Polling in steps of 100 ms lets the deadline take effect while the child is silent.
    while (!done(text) && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
  }
  std::string read_all() {
    return read_until([](const std::string&) { return false; });
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class Mock : public Folder {};

TEST_F(Mock, ServesExamplesOnTheChosenPortUntilStopped) {
  write("users/one.kv.yaml",
        "name: One user\nmethod: GET\nurl: '{{baseUrl}}/users/:id'\n"
        "example:\n  status: 200\n  content_type: application/json\n  body: '{\"id\":1}'\n");
  // Port 0 has the system pick a free port, so the real number must come from the printed address.
  Child mock({KESTOV_BIN, "mock", ".", "--port", "0"}, root_);
  // The first ')' at a line end closes the route line with '(One user)', which comes after the
  // address, so both are in the text by then.
  const std::string start =
      mock.read_until([](const std::string& text) { return text.find(")\n") != std::string::npos; });
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(start.c_str(), "Mock server on http://127.0.0.1:%u\n", &port), 1) << start;
  EXPECT_NE(start.find("\n  GET /users/:id  (One user)\n"), std::string::npos) << start;

  httplib::Client client("127.0.0.1", static_cast<int>(port));
  auto got = client.Get("/users/9");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "{\"id\":1}");
  EXPECT_EQ(got->get_header_value("Content-Type"), "application/json");
  auto rebinding = client.Get("/users/9", {{"Host", "attacker.example:4010"}});
  ASSERT_TRUE(rebinding);
  EXPECT_EQ(rebinding->status, 403);
}

TEST_F(Mock, StartErrors) {
  // The child is killed as the lambda returns, so the status 0 only fills the struct and no check
  // reads it.
  const Ran empty_folder_listing = [&] {
    Child mock({KESTOV_BIN, "mock", ".", "--port", "0"}, root_);
    return Ran{mock.read_until([](const std::string& text) { return text.find("404\n") != std::string::npos; }), "", 0};
  }();
  EXPECT_NE(empty_folder_listing.out.find("  no saved examples yet: every path answers 404\n"),
            std::string::npos)
      << empty_folder_listing.out;

  // 70000 is a number but above 65535, the highest TCP port, so it is refused too.
  const Ran bad_port = kestov({"mock", ".", "--port", "70000"});
  EXPECT_EQ(bad_port.status, 1);
  EXPECT_EQ(bad_port.err, "error: --port needs a number\n");
  const Ran lone_port = kestov({"mock", ".", "--port"});
  EXPECT_TRUE(lone_port.err.starts_with("error: unrecognised command\n")) << lone_port.err;
  const Ran other_word = kestov({"mock", ".", "--host", "x"});
  EXPECT_TRUE(other_word.err.starts_with("error: unrecognised command\n")) << other_word.err;
}

class Mcp : public Folder {};

TEST_F(Mcp, ArgumentErrors) {
  // The bracket is never closed, so the YAML does not parse; the run with '--env broken' below
  // relies on it.
  write("environments/broken.env.yaml", "name: [\n");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"mcp", ".", "--env"}, "error: --env needs a name\n"},
      {{"mcp", ".", "--allow-writes", "--verbose"}, "error: unknown flag --verbose\n"},
      {{"mcp", "nowhere"}, "error: nowhere is not a folder\n"},
  };
  for (const auto& row : cases) {
    const Ran ran = kestov(row.args);
    EXPECT_EQ(ran.status, 1) << row.args.back();
    EXPECT_EQ(ran.err, row.err);
  }
  const Ran broken = kestov({"mcp", ".", "--env", "broken"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("error: ")) << broken.err;
  // Standard input that ends at once ends the server with success.
  const Ran ended = kestov({"mcp", "."});
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ended.out, "");
}

// The SDK client drives the server through every tool, resource and prompt; the keychain's
// value of a secret variable, echoed back by the API, must reach none of them.
TEST_F(Mcp, ARealAgentSeesEverythingAndNoSecret) {
  const std::filesystem::path peers = std::filesystem::path(KESTOV_SOURCE_DIR) / "tests/peers";
  if (!std::filesystem::exists(peers / "node_modules/@modelcontextprotocol/sdk")) {
    GTEST_SKIP() << "the npm test peers are not installed (scripts/install-deps.sh)";
  }
  if (std::getenv("KESTOV_IN_TEST_SESSION") == nullptr) {
    GTEST_SKIP() << "needs the private keyring of scripts/run-tests.sh";
  }
  // Declared before the agent and so destroyed after it: the routes stay up for as long as the
  // child can call them.
  Server api;
  api.get("/echo", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(fmt::format("{{\"heard\":\"{}\"}}", request.get_header_value("X-Key")),
                         "application/json");
  });
  api.post("/echo", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("written", "text/plain");
  });
  api.start();
  write("environments/dev.env.yaml",
        fmt::format("name: dev\nvariables:\n- key: baseUrl\n  value: {}\n- key: apiKey\n  secret: true\n",
                    api.base()));
  write("echo.kv.yaml",
        "name: Echo\nmethod: GET\nurl: '{{baseUrl}}/echo'\nheaders:\n- key: X-Key\n"
        "  value: '{{apiKey}}'\n  enabled: true\n"
        "tests: |\n  pm.test('answers', () => pm.response.to.have.status(200));\n");
  write("write.kv.yaml", "name: Write\nmethod: POST\nurl: '{{baseUrl}}/echo'\n");
  secrets::Keychain keychain;
  const std::string account = environments::account(root_, "dev", "apiKey");
  ASSERT_TRUE(keychain.set(account, "keychain-secret-4242"));

  Child agent({"node", (peers / "mcp-agent.mjs").string(), KESTOV_BIN, root_.string(), "--env", "dev"},
              root_);
  const std::string out = agent.read_all();
  // Removed before the checks on the output, because a failing ASSERT returns at once and would
  // leave the entry in the keyring.
  ASSERT_TRUE(keychain.remove(account));
  const auto seen = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(seen.is_discarded()) << out;

  EXPECT_EQ(seen["server"]["name"], "kestov");
  EXPECT_EQ(seen["tools"], nlohmann::json({"list_requests", "get_request", "send_request"}));
  EXPECT_EQ(seen["prompts"], nlohmann::json({"check_api", "explain_request"}));
  EXPECT_EQ(seen["resources"], nlohmann::json({"kestov:///echo.kv.yaml", "kestov:///write.kv.yaml"}));
  EXPECT_EQ(seen["send"]["echo.kv.yaml"]["isError"], false);
  EXPECT_NE(seen["send"]["echo.kv.yaml"]["text"].get<std::string>().find("test passed: answers"),
            std::string::npos);
  EXPECT_EQ(seen["send"]["write.kv.yaml"]["isError"], true);
  EXPECT_EQ(seen["explain"],
            "Call get_request with the path \"echo.kv.yaml\" and explain what the request does, "
            "what it needs and what its tests check.");
  // The raw output is searched, not single fields, so the value is caught wherever it turns up.
  EXPECT_EQ(out.find("keychain-secret-4242"), std::string::npos) << out;
  // The marker shows that a value did arrive and was replaced; without this check, a lost response
  // would pass the one above as well.
  EXPECT_NE(out.find("<redacted>"), std::string::npos) << out;
  ASSERT_EQ(api.received().size(), 1u);  // the POST was never sent
  // Redaction must not touch the request itself: the API gets the real value.
  EXPECT_EQ(api.received()[0].header("X-Key"), "keychain-secret-4242");
}

}  // namespace
}  // namespace kestov::testing
