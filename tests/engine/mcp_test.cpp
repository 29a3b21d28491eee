/*
 * Exercises the MCP client from header encoding and launch rules up to whole calls against live
 * servers. Most call tests build a request with `mcp_request`, pass it through `http::send` under
 * `run`, and compare the response or the exact error text. The servers are node programs started
 * by the client and spoken to over standard input, node programs on a loopback port owned by
 * `NodePeer`, or HTTP servers inside the test process. `waits()` and `limits()` hand out shared
 * settings by reference, so a test that changes them has to restore them before it ends. Requests
 * that start a program need `commands_allowed`; web requests do not.
 */
#include "engine/mcp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/http.hpp"
#include "engine/mcp_connection.hpp"
#include "engine/support/peers.hpp"
#include "model/request.hpp"
#include "support/scratch.hpp"
#include "workspace/env.hpp"
#include "support/loopback.hpp"

extern char** environ;

namespace kestov::mcp {
namespace {

using nlohmann::json;
using peers::run;

const std::string kPeers = std::string(KESTOV_SOURCE_DIR) + "/tests/peers";
// Lives under node_modules, so that package has to be installed in tests/peers before the tests
// using it can pass.
const std::string kEverything =
    kPeers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
const std::string kFixture = kPeers + "/mcp-fixture.mjs";

// The single quotes keep a path with blanks together when the command is split into words. `mode`
// is not quoted and must be a single word.
std::string stdio_fixture(std::string_view mode) {
  return fmt::format("node '{}' stdio {}", kFixture, mode);
}

// An empty `kind` makes a tool call. With "resource" or "prompt", `tool` carries the resource's
// address or the prompt's name instead.
model::Request mcp_request(std::string url, std::string tool, std::string arguments = "",
                           std::string kind = "") {
  auto request = model::Request::make("MCP", std::move(url));
  request.mcp = model::Mcp{std::move(kind), std::move(tool), std::move(arguments)};
  return request;
}

// Without this flag a request that starts a program is refused unless its key was approved, as the
// launch test shows.
env::Environment commands_allowed() {
  auto context = env::Environment::make();
  context.allow_commands = true;
  return context;
}

// Compares names with exact case and returns the first match, or null if there is none. The
// pointer refers into `r`, so the response must outlive it.
const std::string* header(const http::Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Waits shortened for one test and put back afterwards.
struct ShortWaits {
  // Member initialisers run before the constructor's body, so both copies hold the old values by
  // the time the body shortens them.
  Waits saved = waits();
  Limits saved_limits = limits();
  ShortWaits() {
    waits().local_discover = std::chrono::milliseconds(3000);
    waits().local_handshake = std::chrono::milliseconds(800);
    waits().web_handshake = std::chrono::milliseconds(3000);
    waits().stop_grace = std::chrono::milliseconds(300);
    limits().call = std::chrono::milliseconds(800);
  }
  ~ShortWaits() {
    waits() = saved;
    limits() = saved_limits;
  }
};

// A node peer on 127.0.0.1, killed with its process group when dropped.
class NodePeer {
 public:
  // `args` after "node"; with `port` set the peer is told it by PORT, else it prints its own.
  NodePeer(std::vector<std::string> args, int port = 0) {
    int fds[2];
    // The pipe takes the peer's standard output, which is where a peer without a given port prints
    // the one it chose.
    EXPECT_EQ(pipe(fds), 0);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    if (port != 0) env_strings.push_back(fmt::format("PORT={}", port));
    // Pointers are collected only once the strings are complete: another push_back could move the
    // strings and leave earlier pointers dangling. The same order is kept for `args` below. Both
    // arrays must end in a null pointer.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // posix_spawn does not search PATH, so the program needs its full path.
    args.insert(args.begin(), "/usr/bin/node");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attrs;
    posix_spawnattr_init(&attrs);
    // Group 0 makes the child leader of a new process group whose id equals its pid. The
    // destructor depends on this to reach the peer's own children as well.
    posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attrs, 0);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, &attrs, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attrs);
    // If the parent kept its copy of the write end, `read_port` would never see end of file when a
    // peer dies before printing its port.
    close(fds[1]);
    out_ = fds[0];
    // The port has to be known before `wait_ready` can probe it.
    port_ = port != 0 ? port : read_port();
    wait_ready();
  }
  ~NodePeer() {
    // The negative pid addresses the whole group. Killing comes first because waitpid would
    // otherwise block on a peer that is still serving; the wait then reaps it so that no zombie is
    // left.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_);
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

 private:
  // Reads one byte at a time up to the newline, end of file or 16 characters, so "40123\n" gives
  // 40123. With nothing printed atoi returns 0, and `wait_ready` then reports the failure.
  int read_port() {
    std::string line;
    char c = 0;
    while (line.size() < 16 && ::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return std::atoi(line.c_str());
  }
  // Polls by connecting, with 600 pauses of 50 ms or about 30 s at most. Each try uses a fresh
  // socket, since a socket whose connect failed cannot be relied on for another. The peer sees the
  // successful probe as a connection closed without a request.
  void wait_ready() {
    for (int i = 0; i < 600; ++i) {  // node starts slowly on a loaded machine
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Records the failure without stopping the test, so its body still runs after the constructor
    // returns.
    ADD_FAILURE() << "peer did not start on port " << port_;
  }
  pid_t pid_ = 0;
  int out_ = -1;
  int port_ = 0;
};

// Lets the kernel pick a port by listening, then closes the socket and returns the number. Nothing
// reserves the port afterwards, so it should be handed to the peer at once.
int free_port() {
  const kestov::testing::Listening listening = kestov::testing::listen_loopback();
  if (listening.fd >= 0) close(listening.fd);
  return listening.port;
}

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool gone(pid_t pid) {
  // Signal 0 delivers nothing; it only asks whether the pid can be signalled. A zombie still can,
  // hence the look at its state below.
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program name stands in brackets and may contain ')' itself, so the search runs from the
  // end. In "123 (node) Z 1" the state letter is two characters after the last bracket.
  const auto close_paren = text.rfind(')');
  return close_paren != std::string::npos && text.size() > close_paren + 2 &&
         text[close_paren + 2] == 'Z';
}

TEST(McpHeaders, HeaderValuesAreSafeOnTheWire) {
  // Plain ASCII passes unchanged. Blanks at either end, bytes outside ASCII and line breaks force
  // base64. A value that already starts with the marker is encoded too, or a receiver would take
  // it for encoded text.
  const std::pair<std::string, std::string> cases[] = {
      {"plain name", "plain name"},
      {"", ""},
      {" lead", "=?base64?IGxlYWQ=?="},
      {"trail ", "=?base64?dHJhaWwg?="},
      {"caf\xc3\xa9", "=?base64?Y2Fmw6k=?="},
      {"=?base64?x", "=?base64?PT9iYXNlNjQ/eA==?="},
      {"a\r\nX-Injected: 1", "=?base64?YQ0KWC1JbmplY3RlZDogMQ==?="},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(header_value(in), out) << in;
    EXPECT_TRUE(http::check_header("mcp-name", header_value(in))) << in;
  }
}

TEST(McpHeaders, ArgumentHeadersFollowTheSchema) {
  const json schema = json::parse(R"({"properties": {
      "b": {"x-mcp-header": "Region"}, "a": {"x-mcp-header": "Count"},
      "c": {"x-mcp-header": "bad_name"}, "d": {"x-mcp-header": "sp ace"},
      "e": {"x-mcp-header": "Flag"}, "f": {"x-mcp-header": "Gone"}, "g": {"x-mcp-header": "Obj"},
      "h": {"x-mcp-header": ""}}})");
  const json arguments = json::parse(
      R"({"a": 42, "b": "eu\nwest", "c": "x", "d": "x", "e": true, "f": null, "g": {}, "h": "x"})");
  // Headers follow the sorted property names, so "a" (Count) precedes "b" (Region) although the
  // schema lists "b" first. The rest are dropped: "c", "d" and "h" for header names that are
  // unusable, "f" because its value is null and "g" because it is an object.
  const http::Headers expected = {{"mcp-param-Count", "42"},
                                  {"mcp-param-Region", "=?base64?ZXUKd2VzdA==?="},
                                  {"mcp-param-Flag", "true"}};
  EXPECT_EQ(argument_headers(schema, arguments), expected);
  // A `properties` of the wrong type yields no headers instead of an exception.
  EXPECT_TRUE(argument_headers(json::parse(R"({"properties": []})"), arguments).empty());
}

TEST(McpSample, SkeletonsFromSchemas) {
  // These cases fix the precedence: a default wins even when it is null, and examples come before
  // enum, giving 7 and not 1. Only then does the type decide, and in a list of types the first one
  // counts.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer","default":3}}})",
       "{\n  \"a\": \"\",\n  \"b\": 3\n}"},
      {R"({"default": null, "type": "string"})", "null"},
      {R"({"examples": [7], "enum": [1]})", "7"},
      {R"({"enum": ["x"]})", "\"x\""},
      {R"({"type": ["boolean", "null"]})", "false"},
      {R"({"type": "array"})", "[]"},
      {R"({"type": "number"})", "0"},
  };
  for (const auto& [schema, text] : cases) {
    EXPECT_EQ(sample(json::parse(schema)).dump(2), text) << schema;
  }
  json deep = json::object();
  // Nests five levels of "n". The expected text has only four, because the sample stops descending
  // there and puts an empty object; this bounds the output for very deep schemas.
  for (int i = 0; i < 5; ++i) deep = {{"properties", {{"n", deep}}}};
  EXPECT_EQ(sample(deep).dump(), R"({"n":{"n":{"n":{"n":{}}}}})");
}

TEST(McpStatus, ErrorCodesMapToStatuses) {
  // The JSON-RPC codes for a parse error, an invalid request and invalid parameters become 400,
  // and method not found becomes 404. Codes outside the mapping, such as 1 and 0 here, give 500.
  const std::pair<std::int64_t, std::uint16_t> cases[] = {
      {-32700, 400}, {-32600, 400}, {-32602, 400}, {-32601, 404}, {1, 500}, {0, 500}};
  for (const auto& [code, status] : cases) EXPECT_EQ(status_for(code), status) << code;
}

TEST(McpLaunch, AddressesCommandsAndTheApprovalKey) {
  auto context = env::Environment::make();
  context.values["who"] = "a";
  // The leading blank is dropped before the address is tested for its scheme.
  EXPECT_TRUE(std::holds_alternative<WebLaunch>(*launch(model::Request::make("MCP", " http://"), context)));
  // The scheme test is case-sensitive, so this text is taken as a command of one word.
  auto upper = launch(model::Request::make("MCP", "HTTP://x"), context);
  ASSERT_TRUE(upper);
  EXPECT_EQ(std::get<ProcessLaunch>(*upper).command, std::vector<std::string>{"HTTP://x"});
  EXPECT_EQ(to_string(launch(model::Request::make("MCP", "  "), context).error()),
            "MCP: enter a server address or a command");
  EXPECT_EQ(to_string(launch(model::Request::make("MCP", "run 'open"), context).error()),
            "parse error: the command has an unclosed quote");

  auto request = model::Request::make("MCP", "server --flag 'two words'");
  // Headers of a local request become environment variables: {{who}} is filled in, while the
  // disabled entry and the one with a blank name are left out.
  request.headers = {{"TOKEN", "{{who}}", true}, {"OFF", "x", false}, {"  ", "blank", true}};
  auto first = launch(request, context);
  ASSERT_TRUE(first);
  const auto& process = std::get<ProcessLaunch>(*first);
  EXPECT_EQ(process.command, (std::vector<std::string>{"server", "--flag", "two words"}));
  EXPECT_EQ(process.env, (std::vector<std::pair<std::string, std::string>>{{"TOKEN", "a"}}));
  EXPECT_EQ(process.key.size(), 64u);
  context.values["who"] = "b";
  // Only the variable's value changed, not the request's text. The key therefore covers the
  // filled-in environment, and an approval given for "a" does not carry over to "b".
  EXPECT_NE(std::get<ProcessLaunch>(*launch(request, context)).key, process.key);

  // Without --allow-commands only an approved key starts the program.
  auto refused = run(call(mcp_request("true", "x"), context));
  EXPECT_EQ(to_string(refused.error()),
            "MCP: this request starts a program on your computer. Approve it in the app, or "
            "pass --allow-commands on the command line");
}

TEST(McpCall, ArgumentsAreCheckedBeforeAnythingStarts) {
  auto context = commands_allowed();
  context.values["empty"] = "";
  // The program cannot be started, so an error about the tool or arguments proves that those
  // checks ran first; the last case passes them and fails at the start. "{{empty}}" shows that the
  // tool is checked after variables are filled in, and empty arguments are accepted.
  const std::pair<model::Request, std::string> cases[] = {
      {mcp_request("no-such-program", "{{empty}}"), "MCP: choose a tool: load them under Tools"},
      {mcp_request("no-such-program", "t", "[1]"), "MCP: the arguments must be a JSON object"},
      {mcp_request("no-such-program", "t", "{"),
       "MCP: the arguments are not JSON: EOF while parsing an object at line 1 column 2"},
      {mcp_request("no-such-program", "t"),
       "MCP: cannot run `no-such-program`: No such file or directory"},
  };
  for (const auto& [request, text] : cases) {
    auto sent = run(http::send(request, context));
    ASSERT_FALSE(sent);
    EXPECT_EQ(to_string(sent.error()), text);
  }
}

TEST(McpLocal, CallsServerEverythingOverStandardInput) {
  const std::string server = fmt::format("node '{}' stdio", kEverything);
  const auto context = commands_allowed();
  auto echoed = run(http::send(mcp_request(server, "echo", R"({"message": "hi"})"), context));
  ASSERT_TRUE(echoed) << to_string(echoed.error());
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->status_text, "OK");
  EXPECT_EQ(json::parse(echoed->body)["content"][0]["text"], "Echo: hi");
  // The body is the result alone, indented by two spaces, and the size below counts this formatted
  // text and not the bytes received.
  EXPECT_EQ(echoed->body, json::parse(echoed->body).dump(2));
  EXPECT_EQ(echoed->size_bytes, echoed->body.size());
  ASSERT_NE(header(*echoed, "mcp-protocol-version"), nullptr);
  EXPECT_EQ(*header(*echoed, "mcp-protocol-version"), "2025-11-25");
  EXPECT_TRUE(header(*echoed, "mcp-server")->starts_with("mcp-servers/everything"));

  auto resource = run(http::send(
      mcp_request(server, "demo://resource/static/document/features.md", "", "resource"),
      context));
  ASSERT_TRUE(resource) << to_string(resource.error());
  EXPECT_EQ(resource->status, 200);
  EXPECT_TRUE(json::parse(resource->body).contains("contents"));

  auto prompt = run(http::send(mcp_request(server, "simple-prompt", "", "prompt"), context));
  ASSERT_TRUE(prompt) << to_string(prompt.error());
  EXPECT_TRUE(json::parse(prompt->body).contains("messages"));

  auto unknown = run(http::send(mcp_request(server, "no-such-tool"), context));
  ASSERT_TRUE(unknown) << to_string(unknown.error());
  // Only a lower bound, since a server may report an unknown tool as a protocol error or as a
  // failed tool result, and these map to different statuses.
  EXPECT_GE(unknown->status, 400);

  auto listed = run(tools(model::Request::make("MCP", server), context));
  ASSERT_TRUE(listed) << to_string(listed.error());
  // One listing holds tools, resources and prompts together, told apart by `kind`.
  std::set<std::string> kinds;
  bool echo = false;
  for (const Tool& tool : *listed) {
    kinds.insert(tool.kind);
    echo = echo || (tool.name == "echo" && tool.sample == "{\n  \"message\": \"\"\n}");
  }
  EXPECT_TRUE(echo);
  EXPECT_EQ(kinds, (std::set<std::string>{"tool", "resource", "prompt"}));
}

TEST(McpLocal, ModernModeAndServerRequests) {
  const auto context = commands_allowed();
  auto modern = run(http::send(mcp_request(stdio_fixture("modern"), "echo"), context));
  ASSERT_TRUE(modern) << to_string(modern.error());
  EXPECT_EQ(*header(*modern, "mcp-protocol-version"), "2026-07-28");
  EXPECT_EQ(*header(*modern, "mcp-server"), "fixture 1.0");
  const json body = json::parse(modern->body);
  // The fixture's answer repeats the message it received, so the id and `_meta` show what the
  // client sent.
  EXPECT_EQ(body["id"], 3);  // discover 1, initialize 2 reserved
  EXPECT_EQ(body["params"]["_meta"]["io.modelcontextprotocol/protocolVersion"], "2026-07-28");

  auto pinged = run(http::send(mcp_request(stdio_fixture("ping"), "echo"), context));
  ASSERT_TRUE(pinged) << to_string(pinged.error());
  // The fixture sends requests of its own during the call. A ping gets an empty result under its
  // own id; the other request is turned down with an error, so the server is not left waiting.
  const json replies = json::parse(pinged->body)["replies"];
  EXPECT_EQ(replies[0], json::parse(R"({"id":"p1","jsonrpc":"2.0","result":{}})"));
  EXPECT_EQ(replies[1]["error"],
            json::parse(R"({"code":-32601,"message":"not supported"})"));

  // Banners on standard output are skipped; headers become the program's environment.
  auto request = mcp_request(stdio_fixture("banner"), "echo");
  request.headers = {{"REGION", "north", true}};
  auto banner = run(http::send(request, context));
  ASSERT_TRUE(banner) << to_string(banner.error());
  EXPECT_EQ(json::parse(banner->body)["seen"]["env"], "north");

  // A failure reported by the tool gives 422, while a JSON-RPC error takes its status from
  // `status_for` and names its code. Both count as responses, so the send itself succeeds.
  const std::pair<std::string, std::pair<std::uint16_t, std::string>> answers[] = {
      {"fail", {422, "MCP tool error"}}, {"bad", {400, "MCP error -32602"}}};
  for (const auto& [tool, expected] : answers) {
    auto answered = run(http::send(mcp_request(stdio_fixture("classic"), tool), context));
    ASSERT_TRUE(answered) << to_string(answered.error());
    EXPECT_EQ(answered->status, expected.first);
    EXPECT_EQ(answered->status_text, expected.second);
  }
  auto more = run(http::send(mcp_request(stdio_fixture("classic"), "more"), context));
  EXPECT_EQ(to_string(more.error()),
            "MCP: the server asks for more input, which is not supported yet");
}

TEST(McpLocal, ProgramsThatMisbehaveEndTheCallWithNothingLeftBehind) {
  // Restores the settings when the scope ends, even if an ASSERT leaves the test early.
  ShortWaits short_waits;
  const auto context = commands_allowed();
  std::string lines;
  // The expected error quotes eight lines, 3 to 10. The short ones keep their trailing blank, and
  // the last is 8 + 292 = 300 characters long.
  for (int i = 3; i <= 9; ++i) lines += fmt::format("\nline {} ", i);
  lines += "\nline 10 " + std::string(292, 'x');
  // Only the silent program waits out the first wait; the others end the call by what they
  // do, which on a busy machine may take a while (node's start, 5 MB through a pipe).
  struct Case {
    std::string command, text;
    std::chrono::milliseconds discover;
  };
  const Case cases[] = {
      {stdio_fixture("exit"), "MCP: the server exited" + lines, std::chrono::seconds(25)},
      {stdio_fixture("hang"), "MCP: the server did not answer", std::chrono::seconds(3)},
      {stdio_fixture("flood"), "MCP: the server sent a message that is too large",
       std::chrono::seconds(25)},
  };
  for (const auto& [command, text, discover] : cases) {
    SCOPED_TRACE(command);
    // Replaces the value set by `ShortWaits`, whose destructor still restores the one from before
    // the test.
    waits().local_discover = discover;
    const auto began = std::chrono::steady_clock::now();
    auto sent = run(http::send(mcp_request(command, "echo"), context));
    ASSERT_FALSE(sent);
    EXPECT_EQ(to_string(sent.error()), text);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  }

  // A program that exits at once may be gone before the first message is written to it.
  auto at_once = run(http::send(mcp_request("true", "echo"), context));
  ASSERT_FALSE(at_once);
  const std::string text = to_string(at_once.error());
  // With no output to quote, the first text ends in a bare newline. The second arises when the
  // program closes its input before the client has written to it.
  EXPECT_TRUE(text == "MCP: the server exited\n" ||
              text == "MCP: the server stopped reading: Broken pipe") << text;

  // The program and what it started are gone once the call returns.
  const kestov::testing::OwnFolder own;
  const std::string pid_file = (own.path / "pids").string();
  {
    auto request = mcp_request(stdio_fixture("group"), "echo");
    // The header reaches the fixture as an environment variable and tells it where to write its
    // own pid and that of the process it starts.
    request.headers = {{"FIXTURE_PID_FILE", pid_file, true}};
    auto sent = run(http::send(request, context));
    ASSERT_TRUE(sent) << to_string(sent.error());
    std::ifstream pids(pid_file);
    pid_t leader = 0;
    pid_t grandchild = 0;
    pids >> leader >> grandchild;
    // A failed read leaves zero here. Stopping matters because pid 0 would make `gone` ask about
    // the test's own process group.
    ASSERT_GT(grandchild, 0);
    bool all_gone = false;
    // A killed process may take a moment to disappear, so this polls for up to 100 × 50 ms = 5 s.
    for (int i = 0; i < 100 && !all_gone; ++i) {
      all_gone = gone(leader) && gone(grandchild);
      if (!all_gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(all_gone);
  }
}

TEST(McpWeb, ClassicModeAgainstServerEverything) {
  const int port = free_port();
  // This server is told its port through PORT, so a free one has to be picked beforehand.
  NodePeer everything({kEverything, "streamableHttp"}, port);
  const auto context = env::Environment::make();
  const std::string url = everything.url("/mcp");
  auto echoed = run(http::send(mcp_request(url, "echo", R"({"message": "web"})"), context));
  ASSERT_TRUE(echoed) << to_string(echoed.error());
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(json::parse(echoed->body)["content"][0]["text"], "Echo: web");
  // The version agreed on depends on the installed server, so the test only asks that there is
  // one.
  EXPECT_FALSE(header(*echoed, "mcp-protocol-version")->empty());

  auto listed = run(tools(model::Request::make("MCP", url), context));
  ASSERT_TRUE(listed) << to_string(listed.error());
  EXPECT_GT(listed->size(), 10u);
}

TEST(McpWeb, ModernModeHeadersAndClassicFallback) {
  NodePeer fixture({kFixture, "http"});
  auto context = env::Environment::make();
  // In the raw string these are backslashes and letters. Placed inside the JSON arguments they
  // turn into a real line break when parsed, so the header value must come out in base64.
  context.values["region"] = R"(eu\r\nX-Evil: 1)";
  auto request = mcp_request(fixture.url("/modern"), "echo",
                             R"({"region": "{{region}}", "count": 5, "bad_name": "x"})");
  request.auth = model::auth::Bearer{"secret-token"};
  auto modern = run(http::send(request, context));
  ASSERT_TRUE(modern) << to_string(modern.error());
  const json seen = json::parse(modern->body)["seen"];
  EXPECT_EQ(seen["method"], "tools/call");
  EXPECT_EQ(seen["name"], "echo");
  EXPECT_EQ(seen["version"], "2026-07-28");
  EXPECT_EQ(seen["authorization"], "Bearer secret-token");
  EXPECT_EQ(seen["params"], json::parse(R"({"mcp-param-count": "5",
      "mcp-param-region": "=?base64?ZXUNClgtRXZpbDogMQ==?="})"));
  EXPECT_EQ(json::parse(modern->body)["id"], 3);  // discover 1, tools/list 2

  // The classic fallback: answers inside event streams, the session kept and closed.
  auto classic = run(http::send(mcp_request(fixture.url("/classic"), "echo"), context));
  ASSERT_TRUE(classic) << to_string(classic.error());
  EXPECT_EQ(*header(*classic, "mcp-protocol-version"), "2024-11-05");
  EXPECT_EQ(*header(*classic, "mcp-server"), "classic");
  EXPECT_EQ(json::parse(classic->body)["seen"]["session"], "session-1");
  EXPECT_EQ(json::parse(classic->body)["id"], 3);

  auto also = run(http::send(mcp_request(fixture.url("/also-classic"), "echo"), context));
  ASSERT_TRUE(also) << to_string(also.error());
  EXPECT_EQ(*header(*also, "mcp-protocol-version"), "2024-11-05");

  // A server without a common version has its own list quoted in the error. A redirect is reported
  // with its status and not followed.
  const std::pair<std::string, std::string> failures[] = {
      {"/only-modern", R"(MCP: the server only speaks ["2026-07-28"])"},
      {"/redirect", "MCP: not an MCP server? HTTP 307: "},
  };
  for (const auto& [path, text] : failures) {
    auto failed = run(http::send(mcp_request(fixture.url(path), "echo"), context));
    ASSERT_FALSE(failed) << path;
    EXPECT_EQ(to_string(failed.error()), text);
  }

  auto paged = run(tools(model::Request::make("MCP", fixture.url("/pages")), context));
  ASSERT_TRUE(paged) << to_string(paged.error());
  // Listing ends at the page limit even though the server keeps offering more; the expected size
  // counts on one tool a page.
  EXPECT_EQ(paged->size(), kMaxToolPages);

  // Nothing followed the redirect; the classic session was closed with a DELETE.
  auto log = run(http::send(model::Request::make("GET", fixture.url("/log")), context));
  ASSERT_TRUE(log);
  bool deleted = false;
  for (const json& entry : json::parse(log->body)) {
    if (entry["method"] == "DELETE") {
      deleted = deleted ||
                (entry["path"] == "/classic" && entry["headers"]["mcp-session-id"] == "session-1");
      // The closing DELETE carries neither an accept nor a content type.
      EXPECT_FALSE(entry["headers"].contains("accept")) << entry.dump();
      EXPECT_FALSE(entry["headers"].contains("content-type")) << entry.dump();
    }
    // The notification that ends the handshake must already carry the version agreed on in it.
    if (entry["path"] == "/classic" && entry["body"].get<std::string>().find("initialized") !=
                                           std::string::npos) {
      EXPECT_EQ(entry["headers"]["mcp-protocol-version"], "2024-11-05");
    }
  }
  EXPECT_TRUE(deleted);
}

// The answers of a server in the modern mode before any call: its versions and no tools.
bool answer_opening(const json& message, httplib::Response& res) {
  // This answer has a fixed id of 1 because discover is the first message of a connection; the
  // tool list comes later and repeats the id it was asked with. Returning true means `res` is
  // filled in, so the caller must add nothing.
  if (message["method"] == "server/discover") {
    res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{"supportedVersions":["2026-07-28"]}})",
                    "application/json");
    return true;
  }
  if (message["method"] == "tools/list") {
    res.set_content(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"tools":[]}}}})",
                                message["id"].get<int>()),
                    "application/json");
    return true;
  }
  return false;
}

// A server over HTTP in the modern mode whose tools/call answer comes in an event stream that
// `stream` writes; the stream is then held open until the server goes.
void stream_server(peers::Server& server, std::function<std::string(int id)> stream) {
  // The handler keeps a reference to `server`, which must outlive the requests, and its own copy
  // of `stream`. It is registered before the server starts.
  server.http().Post("/", [&server, stream](const httplib::Request& req, httplib::Response& res) {
    const json message = json::parse(req.body);
    if (answer_opening(message, res)) return;
    const std::string events = stream(message["id"].get<int>());
    res.set_chunked_content_provider(
        "text/event-stream", [&server, events](size_t offset, httplib::DataSink& sink) {
          // The provider is called again after each write, with the number of bytes sent so far.
          // At offset 0 it sends all events at once; the next call blocks in `hang`, so the client
          // gets its answer but no end of the stream.
          if (offset > 0) {
            server.hang();
            return false;
          }
          sink.write(events.data(), events.size());
          return true;
        });
  });
  server.start();
}

TEST(McpWeb, AnAnswerInAStreamLeftOpenEndsTheCallAtOnce) {
  Limits saved = limits();
  // Raised so that the limit cannot be what ends the call: a finish within 15 s shows that the
  // client stopped at the answer.
  limits().call = std::chrono::milliseconds(30'000);
  peers::Server server;
  stream_server(server, [](int id) {
    // The first event has an id that belongs to no request, such as 103 for call 3, and must be
    // passed over. The client has to match ids and not take the first result.
    return fmt::format(
        "event: message\ndata: {{\"jsonrpc\":\"2.0\",\"id\":{},\"result\":{{\"other\":1}}}}\n\n"
        "event: message\ndata: {{\"jsonrpc\":\"2.0\",\"id\":{},\"result\":{{\"x\":1}}}}\n\n",
        id + 100, id);
  });
  const auto context = env::Environment::make();
  const auto start = std::chrono::steady_clock::now();
  auto answered = run(http::send(mcp_request(server.url("/"), "echo"), context));
  const auto took = std::chrono::steady_clock::now() - start;
  // Put back before the first ASSERT, which would leave the function on failure.
  limits() = saved;
  ASSERT_TRUE(answered) << to_string(answered.error());
  EXPECT_EQ(json::parse(answered->body), json::parse(R"({"x":1})"));
  EXPECT_LT(took, std::chrono::seconds(15));  // not the call's 30 s limit
}

TEST(McpWeb, EventsInAnswersKeepTheParsersCaps) {
  const std::string half(750'000, 'x');
  const std::string whole(1'500'000, 'x');
  struct Case {
    std::string data;  // the lines of the answer event
    std::string text;
  };
  // The first case puts 1.5 million characters on one line and breaks the line cap. The second has
  // two lines of 750,000 that each pass it, but the event joined from them is too large. The line
  // break inside its string would also be invalid JSON, so the expected text shows that the cap
  // acts before parsing.
  const Case cases[] = {
      {"data: {\"pad\":\"" + whole + "\"}\n", "an event line is too long"},
      {"data: {\"pad\":\"" + half + "\ndata: " + half + "\"}\n", "an event is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    peers::Server server;
    // The added newline makes the blank line that ends an event.
    stream_server(server, [&c](int) { return c.data + "\n"; });
    const auto context = env::Environment::make();
    auto taken = run(http::send(mcp_request(server.url("/"), "echo"), context));
    ASSERT_FALSE(taken);
    EXPECT_EQ(to_string(taken.error()), c.text);
  }
}

TEST(McpWeb, TheConnectLimitEndsACallToASilentAddress) {
  // A listening socket whose backlog is full: the kernel drops new connection attempts, so
  // a connect waits without an answer.
  const kestov::testing::Listening listening = kestov::testing::listen_loopback(0);
  ASSERT_GE(listening.fd, 0);
  std::vector<int> queued;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so that connect returns at once even for the attempts that the kernel will
    // drop; its result is ignored for that reason.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(listening.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    queued.push_back(s);
  }
  // The first attempt connects into the one place of the backlog; once it has, every later
  // attempt is dropped.
  pollfd first{queued.front(), POLLOUT, 0};
  // Waits until the first socket is connected. Without this the client's own attempt could take
  // the free place, and the call would end for another reason.
  ASSERT_EQ(poll(&first, 1, 10'000), 1);
  Waits saved = waits();
  waits().connect = std::chrono::milliseconds(300);
  // Far above the connect limit of 300 ms, so that only the latter can end the call in time.
  waits().web_handshake = std::chrono::milliseconds(30'000);
  const auto context = env::Environment::make();
  const auto start = std::chrono::steady_clock::now();
  auto failed = run(http::send(
      mcp_request(fmt::format("http://127.0.0.1:{}/mcp", listening.port), "echo"), context));
  const auto took = std::chrono::steady_clock::now() - start;
  // Settings and sockets are restored and closed before the ASSERT below, which may leave the
  // function.
  waits() = saved;
  for (int s : queued) close(s);
  close(listening.fd);
  ASSERT_FALSE(failed);
  // The text has no "MCP:" prefix because the failure comes from the HTTP request itself, not from
  // the protocol.
  EXPECT_EQ(to_string(failed.error()), "request failed: error sending request: operation timed out");
  EXPECT_LT(took, std::chrono::seconds(15));  // not the handshake's 30 s
}

TEST(McpWeb, RepliesAreCappedAtTheirLimit) {
  peers::Server server;
  server.http().Post("/", [](const httplib::Request& req, httplib::Response& res) {
    const json message = json::parse(req.body);
    if (answer_opening(message, res)) return;
    // A reply of exactly the size the tool's name asks for.
    const std::size_t size = std::stoul(message["params"]["name"].get<std::string>());
    std::string body = fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"x":")",
                                   message["id"].get<int>());
    // The 3 stands for the closing quote and two braces. For a size of 100 and a one-digit id the
    // opening takes 39 characters, so 58 are filled in and 39 + 58 + 3 = 100.
    body += std::string(size - body.size() - 3, 'x') + "\"}}";
    res.set_content(body, "application/json");
  });
  server.start();
  const auto context = env::Environment::make();
  // The limit is inclusive: a reply of exactly this size is accepted, and one byte more is refused
  // below.
  auto fits = run(http::send(mcp_request(server.url("/"), std::to_string(kMaxReplyBytes)), context));
  ASSERT_TRUE(fits) << to_string(fits.error());
  EXPECT_EQ(fits->status, 200);
  auto over = run(http::send(mcp_request(server.url("/"), std::to_string(kMaxReplyBytes + 1)),
                             context));
  ASSERT_FALSE(over);
  EXPECT_EQ(to_string(over.error()), "MCP: the server sent a reply that is too large");
}

}  // namespace
}  // namespace kestov::mcp
