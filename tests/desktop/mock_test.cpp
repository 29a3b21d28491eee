/*
 * Drives `mock_start`, `mock_status` and `mock_stop` through the dispatcher and talks to the
 * started server over real loopback HTTP. Each test starts with two folders of request files:
 * `a_`, where one file of four makes a route, and `b_`, with a single route. The server belongs to
 * the desk rather than to a folder, so a status names the one running port beside the routes of
 * whichever folder was asked about. Ports come from the system by starting on 0, and teardown
 * stops whatever a test left running.
 */
#include "desktop/mock.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "desktop/support/desk.hpp"
#include "support/scratch.hpp"
#include "support/loopback.hpp"

namespace kestov::desktop {
namespace {
namespace stdfs = std::filesystem;
using nlohmann::json;

// A listening socket on 127.0.0.1 that holds a port for the test.
class HeldPort {
 public:
  // ADD_FAILURE marks the test as failed but does not leave the constructor, so the members are
  // set either way.
  HeldPort() {
    const kestov::testing::Listening listening = kestov::testing::listen_loopback(1);
    if (listening.fd < 0) ADD_FAILURE() << "could not hold a port";
    fd_ = listening.fd;
    port_ = listening.port;
  }
  ~HeldPort() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class MockCommands : public kestov::testing::Scratch, protected testing::Desk {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    a_ = folder_ / "a";
    b_ = folder_ / "b";
    // The one file of this folder that becomes a route. Its lower-case `get` is listed as GET, and
    // `{{baseUrl}}/users?page=1` loses both the variable and the query to become `/users`.
    write_file(a_ / "users.kv.yaml",
               "name: Users\nmethod: get\nurl: '{{baseUrl}}/users?page=1'\n"
               "example:\n  status: 200\n  content_type: application/json\n  body: '[1]'\n");
    // This file and the next two must stay out of the routes: this one has no example to answer
    // with, the others have one but are GRPC and MCP requests.
    write_file(a_ / "plain.kv.yaml", "name: No example\nmethod: GET\nurl: /plain\n");
    write_file(a_ / "grpc.kv.yaml",
               "name: Rpc\nmethod: GRPC\nurl: localhost:1\nexample:\n  status: 200\n  body: x\n");
    write_file(a_ / "mcp.kv.yaml",
               "name: Tool\nmethod: MCP\nurl: /mcp\nexample:\n  status: 200\n  body: x\n");
    write_file(b_ / "item.kv.yaml",
               "name: Item\nmethod: POST\nurl: /items/:id\nexample:\n  status: 201\n  body: made\n");
  }
  void TearDown() override {
    // Runs before the base teardown, while the fixture is still whole. Stopping with no server
    // running is fine, so tests need not stop their own.
    call("mock_stop");
    Scratch::TearDown();
  }

  // EXPECT is used because ASSERT cannot leave a function that returns a value. An error answer is
  // JSON text too, so the parse still works and the caller's comparison fails next.
  json answer_of(std::string_view name, json args) {
    const Answer got = call(name, std::move(args));
    EXPECT_TRUE(got.ok) << got.json;
    return json::parse(got.json);
  }
  static json dir(const stdfs::path& folder) { return json{{"dir", folder.string()}}; }
  static json start(const stdfs::path& folder, std::uint16_t port) {
    return json{{"dir", folder.string()}, {"port", port}};
  }

  stdfs::path a_, b_;
};

const json kRoutesOfA = json::parse(R"([{"method":"GET","path":"/users","name":"Users"}])");
const json kRoutesOfB = json::parse(R"([{"method":"POST","path":"/items/:id","name":"Item"}])");

TEST_F(MockCommands, StatusWithoutAServerHasANullPortAndTheFolderRoutes) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(answer_of("mock_status", dir(a_)), (json{{"port", nullptr}, {"routes", kRoutesOfA}}));
  EXPECT_EQ(call("mock_stop").json, "null");  // nothing running: still null
}

TEST_F(MockCommands, StartedOnPortZeroAnswersOverLoopbackUntilStopped) {
  // Port 0 lets the system choose a free port, so the answer has to carry the real one and not the
  // 0 that was asked for.
  const json started = answer_of("mock_start", start(a_, 0));
  ASSERT_TRUE(started["port"].is_number());
  const std::uint16_t port = started["port"];
  EXPECT_NE(port, 0);
  EXPECT_EQ(started["routes"], kRoutesOfA);
  EXPECT_EQ(answer_of("mock_status", dir(a_))["port"], port);

  httplib::Client client("127.0.0.1", port);
  auto got = client.Get("/users");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "[1]");

  // The status of another folder shows the running port with that folder's routes.
  EXPECT_EQ(answer_of("mock_status", dir(b_)), (json{{"port", port}, {"routes", kRoutesOfB}}));

  EXPECT_EQ(call("mock_stop").json, "null");
  EXPECT_EQ(answer_of("mock_status", dir(a_))["port"], nullptr);
  // A fresh client cannot reuse the earlier connection, so the refusal shows that the listener
  // itself is gone. The timeout is two seconds.
  httplib::Client after("127.0.0.1", port);
  after.set_connection_timeout(2);
  EXPECT_FALSE(after.Get("/users"));
}

TEST_F(MockCommands, StartWhileRunningRestartsOnTheSamePortWithTheNewFolder) {
  const std::uint16_t port = answer_of("mock_start", start(a_, 0))["port"];
  // Asking for the port that is already in use by the first server only works if that server lets
  // go of it before the new one listens.
  const json again = answer_of("mock_start", start(b_, port));
  EXPECT_EQ(again, (json{{"port", port}, {"routes", kRoutesOfB}}));
  httplib::Client client("127.0.0.1", port);
  // `/items/7` is matched by the route `/items/:id`, and the reply is the example of that file,
  // status 201 included.
  auto got = client.Post("/items/7", "", "text/plain");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, "made");
}

TEST_F(MockCommands, APortHeldElsewhereIsRefusedAndLeavesNoServer) {
  // A server is running before the refused start, so the null port at the end shows that a failed
  // restart does not bring the old one back.
  answer_of("mock_start", start(a_, 0));
  HeldPort held;
  const Answer got = call("mock_start", start(a_, held.port()));
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.json,
            json(fmt::format("could not listen on port {}: Address already in use", held.port()))
                .dump());
  EXPECT_EQ(answer_of("mock_status", dir(a_))["port"], nullptr);
}

TEST_F(MockCommands, ABadPortIsAnArgumentErrorAndStopsNothing) {
  const std::uint16_t port = answer_of("mock_start", start(a_, 0))["port"];
  struct Case { const char* port; const char* error; };
  // Each port is JSON text, parsed below so that the quoted 4010 arrives as a string. 65536 is one
  // past the largest 16-bit value and -1 is one below the smallest.
  const Case cases[] = {
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"-1", "invalid value: integer `-1`, expected u16"},
      {"\"4010\"", "invalid type: string \"4010\", expected u16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    json args = dir(b_);
    args["port"] = json::parse(c.port);
    EXPECT_EQ(call("mock_start", args).json,
              json(fmt::format("invalid args `port` for command `mock_start`: {}", c.error)).dump());
  }
  EXPECT_EQ(call("mock_start", dir(b_)).json,
            json("invalid args `port` for command `mock_start`: command mock_start missing "
                 "required key port")
                .dump());
  // Arguments are read before the running server is touched, so the first port is still reported.
  EXPECT_EQ(answer_of("mock_status", dir(a_))["port"], port);
}

TEST_F(MockCommands, RoutesThatCannotBeReadAnswerTheErrorButTheServerRuns) {
  const stdfs::path missing = folder_ / "missing";
  const Answer status = call("mock_status", dir(missing));
  EXPECT_FALSE(status.ok);
  EXPECT_TRUE(status.json.starts_with("\"io error: ")) << status.json;
  // The start answers with an error because the routes cannot be listed, yet the server is up, as
  // the status of a readable folder shows. Teardown stops it.
  const Answer started = call("mock_start", start(missing, 0));
  EXPECT_FALSE(started.ok);
  EXPECT_TRUE(answer_of("mock_status", dir(a_))["port"].is_number());
}

}  // namespace
}  // namespace kestov::desktop
