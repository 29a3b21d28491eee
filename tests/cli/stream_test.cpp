// `kestov ws` and `kestov subscribe` against real peers: what goes out, what is printed where,
// the exit status.

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/support/program.hpp"
#include "support/node_peer.hpp"
#include "support/ws_server.hpp"

namespace kestov::testing {
namespace {

using Message = WsServer::Message;

// GoogleTest builds a new fixture object per test, so each test has its own server_ and seen()
// holds only the sessions of the test that reads it.
class WsCommand : public Folder {
 protected:
  WsServer server_;
};

TEST_F(WsCommand, WithoutFlagsPrintsWhatArrivesForTwoSeconds) {
  const auto started = std::chrono::steady_clock::now();
  const Ran ran = kestov({"ws", server_.url("/ping")});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "after ping\n");
  EXPECT_EQ(ran.err, "open: Connected\n");
  // The time includes starting the program, so only a lower bound is checked: the run must not end
  // with the first message.
  EXPECT_GE(took, std::chrono::seconds(2));
}

TEST_F(WsCommand, SendsMessagesAndHeadersInTheOrderGiven) {
  // The three messages must go out in this order, with -H allowed between them. aGk= is base64 for
  // the two bytes 'hi', the header value loses its outer spaces and becomes 'v 1', and +1 is
  // accepted as a number of seconds.
  const Ran ran = kestov({"ws", server_.url("/echo"), "-d", "one", "-H", "X-Key:  v 1 ", "-b",
                          "aGk=", "-d", "{{not filled}}", "--wait", "+1"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "one\nbinary, 2 bytes (base64): aGk=\n{{not filled}}\n");
  EXPECT_EQ(ran.err,
            "open: Connected\nout: one\nout: binary, 2 bytes (base64): aGk=\nout: {{not filled}}\n");
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].messages,
            (std::vector<Message>{{false, "one"}, {true, "hi"}, {false, "{{not filled}}"}}));
  bool header = false;
  for (const auto& [name, value] : seen[0].headers) header = header || (name == "X-Key" && value == "v 1");
  EXPECT_TRUE(header);
}

TEST_F(WsCommand, EndsEarlyWhenTheServerCloses) {
  const auto started = std::chrono::steady_clock::now();
  // The wait of 60 seconds against the limit of 30 below shows that the close, not the timer,
  // ended the run.
  const Ran ran = kestov({"ws", server_.url("/close"), "-d", "x", "--wait", "60"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "open: Connected\nout: x\nclosed: Closed by the server: 1000 bye\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(WsCommand, ServerControlsAreEscapedOnTerminalsAndKeptForPipes) {
  // An OSC title change, a bell, a screen clear and a C1 CSI; tab and line feed are text.
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J\u009b31m\tcol\nnext";
  // ESC and BEL become a backslash, x and two hex digits, and the C1 character U+009B gets the
  // braced form, while tab and line feed pass unchanged.
  const std::string shown = "\\x1b]0;owned\\x07\\x1b[2J\\u{9b}31m\tcol\nnext";
  const Ran piped = kestov({"ws", server_.url("/echo"), "-d", hostile, "--wait", "1"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, hostile + "\n");  // a pipe gets the bytes as they came
  // Standard error is escaped even when it is not a terminal, unlike standard output.
  EXPECT_EQ(piped.err, "open: Connected\nout: " + shown + "\n");

  // Only standard output is on the pseudo-terminal; its raw mode adds no carriage returns, so the
  // text can be compared exactly.
  const Ran terminal = kestov_on_terminal({"ws", server_.url("/echo"), "-d", hostile, "--wait", "1"});
  EXPECT_EQ(terminal.status, 0) << terminal.err;
  EXPECT_EQ(terminal.out, shown + "\n");
  EXPECT_EQ(terminal.err, piped.err);

  const Ran closed = kestov({"ws", server_.url("/close-hostile"), "-d", "x", "--wait", "60"});
  EXPECT_EQ(closed.err,
            "open: Connected\nout: x\nclosed: Closed by the server: 1000 \\x1b]0;owned\\x07\\x1b[2Jbye\n");
}

TEST_F(WsCommand, FlagAndConnectionErrorsSendNothing) {
  const std::string url = server_.url("/echo");
  struct Case { std::vector<std::string> args; std::string err; };
  // Several rows are near misses: 18446744073709551616 is 2^64, one more than an unsigned 64-bit
  // number holds, and aGk lacks the padding of aGk=. The row with '-d a' before a bare --wait
  // shows that a good message is not sent ahead of a later flag error.
  const Case cases[] = {
      {{"ws", url, "-d"}, "error: missing value for -d\n"},
      {{"ws", url, "-d", "a", "--wait"}, "error: missing value for --wait\n"},
      {{"ws", url, "-H", "no colon"}, "error: header must be 'Key: Value'\n"},
      {{"ws", url, "--wait", "soon"}, "error: --wait needs seconds\n"},
      {{"ws", url, "--wait", "-1"}, "error: --wait needs seconds\n"},
      {{"ws", url, "--wait", "++1"}, "error: --wait needs seconds\n"},
      {{"ws", url, "--wait", "18446744073709551616"}, "error: --wait needs seconds\n"},
      {{"ws", url, "-b", "aGk"}, "error: websocket: that is not base64\n"},
      {{"ws", url, "-x", "1"}, "error: unknown flag -x\n"},
      {{"ws", "http://127.0.0.1:1/"}, "error: websocket: the address must start with ws:// or wss://\n"},
      {{"ws", url, "-H", "Bad Name: 1"}, "error: websocket: invalid HTTP header name\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const Ran ran = kestov(c.args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
  }
  // server_ outlives the loop, so one check here covers each row that uses its address.
  EXPECT_TRUE(server_.seen().empty());
}

// Shares one graphql-ws peer among the tests of the suite, created before the first and deleted
// after the last, while the folder stays fresh for each test.
class SubscribeCommand : public Folder {
 protected:
  static void SetUpTestSuite() { peer_ = new NodePeer("graphql_ws_server.mjs"); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    Folder::SetUp();
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs against port
    // 0.
    ASSERT_NE(peer_->port(), 0) << "the graphql-ws peer did not start";
  }
  // A saved subscription request on `path` of the peer.
  std::string request(std::string_view path, std::string_view query, std::string_view extra = "") {
    // The query sits inside YAML single quotes, so it must contain none itself, and extra must be
    // whole top-level YAML lines. Each call overwrites the same file.
    write("live.kv.yaml", fmt::format("name: live\nmethod: POST\nurl: {}\ngraphql:\n  query: '{}'\n{}",
                                      peer_->url("http", path), query, extra));
    return "live.kv.yaml";
  }
  static NodePeer* peer_;
};
NodePeer* SubscribeCommand::peer_ = nullptr;

TEST_F(SubscribeCommand, PrintsEachResultOnStandardOutputUntilTheServerCompletes) {
  const Ran ran = kestov({"subscribe", request("/graphql", "subscription { count(to: 2) }")});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "{\"data\":{\"count\":1}}\n{\"data\":{\"count\":2}}\n");
  EXPECT_EQ(ran.err, "open: Subscribed\nclosed: The server finished the subscription\n");
}

TEST_F(SubscribeCommand, StopsAfterTheGivenSecondsWithTheRunsVariables) {
  const auto file = request("/graphql", "subscription { whoami }",
                            "auth:\n  type: bearer\n  token: '{{tok}}'\n");
  const auto started = std::chrono::steady_clock::now();
  const Ran ran = kestov({"subscribe", file, "--seconds", "1", "-e", "tok=abc"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "{\"data\":{\"whoami\":\"Bearer abc\"}}\n");
  // Running out of time prints no 'closed:' line and still exits with 0.
  EXPECT_EQ(ran.err, "open: Subscribed\n");
  // Far above the second asked for, for a loaded machine, and still below the 30 s a
  // subscription lasts without --seconds: a run that ignored the flag fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(SubscribeCommand, ErrorsBeforeAndDuringTheSessionFail) {
  // This request has no graphql block, so the run fails before an 'open:' line is printed.
  write("plain.kv.yaml", fmt::format("name: plain\nmethod: POST\nurl: {}\n", peer_->url("http", "/graphql")));
  const Ran no_query = kestov({"subscribe", "plain.kv.yaml"});
  EXPECT_EQ(no_query.status, 1);
  EXPECT_EQ(no_query.out, "");
  EXPECT_EQ(no_query.err, "error: subscription: write a query\n");

  const Ran bad_flag = kestov({"subscribe", "plain.kv.yaml", "--seconds", "x"});
  EXPECT_EQ(bad_flag.status, 1);
  EXPECT_TRUE(bad_flag.err.starts_with("error: ")) << bad_flag.err;

  const Ran closed = kestov({"subscribe", request("/closer", "subscription { a }")});
  // The subscription was already open, yet a close by the server before completion is a failure,
  // unlike a completed one, which exits with 0.
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.out, "");
  EXPECT_EQ(closed.err,
            "open: Subscribed\nerror: subscription: the server closed the connection: bad thing\n");
}

}  // namespace
}  // namespace kestov::testing
