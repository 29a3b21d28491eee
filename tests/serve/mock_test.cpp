/*
 * Checks an HTTP mock that answers from examples saved in a folder of request files, in layers:
 * path and host helpers, then answers computed without a socket, then a real server on loopback.
 * The fixture writes four request files before each test, and only two of them become routes, so
 * statuses such as 201 for /plain come from that setup. Later tests change the folder and ask
 * again, expecting the next answer to reflect the change. Servers start on port 0 and are then
 * asked for the port they got. Some tests change process-wide state: the warning sink, the SIGPIPE
 * handling and the descriptor limit.
 */
#include "serve/mock.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/warnings.hpp"
#include "support/cpu_time.hpp"
#include "support/scratch.hpp"

namespace kestov::mock {
namespace {

TEST(MockPaths, PathOfKeepsOnlyTheNormalisedPath) {
  const struct {
    const char* text;
    const char* path;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"https://api.example.com/a/b/?x=1#top", "/a/b"},
      {"https://api.example.com", "/"},
      {"{{baseUrl}}/users/:id", "/users/:id"},
      {"  /users//  ", "/users"},
      {"api.example.com/v1/items", "/v1/items"},
      {"{{baseUrl}}", "/"},
      {"{{base", "/"},
      {"/users/42?x=1", "/users/42"},
  };
  for (const auto& row : cases) EXPECT_EQ(path_of(row.text), row.path) << row.text;
}

// The host must match exactly once a scheme, port and trailing slash are set aside. A prefix is
// not enough, so "localhost.evil.com" and "127.0.0.1.nip.io" are foreign, and so are upper case
// and an empty value.
TEST(MockPaths, LocalNamesOnlyThisMachine) {
  const struct {
    const char* value;
    bool local;
  } cases[] = {
      {"localhost", true},          {"localhost:4010", true},      {"127.0.0.1", true},
      {"127.0.0.1:80", true},       {"[::1]:4010", true},          {"[::1]", true},
      {"http://localhost:5173/", true}, {"LOCALHOST", false},      {"evil.com", false},
      {"localhost.evil.com", false}, {"127.0.0.1.nip.io", false}, {"", false},
      {"http://evil.com", false},   {"[::2]:80", false},
  };
  for (const auto& row : cases) EXPECT_EQ(local(row.value), row.local) << row.value;
}

// Only method, path and body vary between these routes. The bodies are all different, so a body is
// enough to tell which route was found.
Route route(std::string method, std::string path, std::string body) {
  return Route{std::move(method), std::move(path), "r", model::Example{200, std::nullopt, std::move(body)}};
}

TEST(MockPaths, FindPrefersLiteralSegmentsThenTheFirstListed) {
  // The order matters here. "/users/{id}" comes before "/users/me", so "me" can only win by being
  // literal, while "/users/{id}" and "/users/:name" both fit "/users/7" and the earlier one wins.
  const std::vector<Route> routes = {
      route("GET", "/users/{id}", "by id"),   route("GET", "/users/me", "me"),
      route("GET", "/users/:name", "by name"), route("GET", "/", "root"),
      route("POST", "/users/me", "post"),
  };
  const struct {
    const char* method;
    const char* path;
    const char* body;  // nullptr: no route
  } cases[] = {
      {"GET", "/users/me", "me"},       {"GET", "/users/7", "by id"},
      {"GET", "/users/7/", "by id"},    {"GET", "/", "root"},
      {"GET", "/users/7/extra", nullptr}, {"GET", "/users", nullptr},
      {"POST", "/users/me", "post"},    {"PUT", "/users/me", nullptr},
  };
  for (const auto& row : cases) {
    const Route* found = find(routes, row.method, row.path);
    if (row.body == nullptr) {
      EXPECT_EQ(found, nullptr) << row.method << " " << row.path;
    } else {
      // Must be an ASSERT: it leaves the test before the next line would dereference a null
      // pointer.
      ASSERT_NE(found, nullptr) << row.method << " " << row.path;
      EXPECT_EQ(found->example.body, row.body) << row.path;
    }
  }
}

class MockFolder : public testing::Scratch {
 protected:
  void SetUp() override {
    // The override replaces the base method, so it has to be called by hand, before the writes
    // that use the scratch folder.
    Scratch::SetUp();
    // The lower-case method and the {{baseUrl}} prefix are deliberate: the route must still come
    // out as GET /users/:id.
    write("users/one.kv.yaml",
          "name: One user\nmethod: get\nurl: '{{baseUrl}}/users/:id'\n"
          "example:\n  status: 200\n  content_type: application/json\n  body: '{\"id\":1}'\n");
    write("plain.kv.yaml",
          "name: Plain\nmethod: GET\nurl: /plain\nexample:\n  status: 201\n  body: hello\n");
    // It has a complete example, so only its method can be the reason it is left out of the
    // routes.
    write("grpc.kv.yaml",
          "name: Rpc\nmethod: GRPC\nurl: localhost:50051\nexample:\n  status: 200\n  body: x\n");
    write("noexample.kv.yaml", "name: Bare\nmethod: GET\nurl: /bare\n");
  }

  // Calls answer directly on the folder, with no server involved. By default no headers are sent,
  // so such a request has no Host, and the mock accepts that.
  Answer ask(std::string method, std::string target, std::vector<Header> headers = {}) {
    return answer(folder_, Incoming{std::move(method), std::move(target), std::move(headers)});
  }

  // Returns the first value whose name matches exactly, case included. An absent header gives an
  // empty string, which lets a test expect "" to mean that the header was not set.
  static std::string header(const Answer& answer, std::string_view name) {
    for (const auto& [key, value] : answer.headers) {
      if (key == name) return value;
    }
    return "";
  }
};

TEST_F(MockFolder, RoutesSkipConnectionKindsAndRequestsWithoutExamples) {
  auto listed = routes(folder_);
  ASSERT_TRUE(listed);
  // Stops the test before the indexing below if the count is wrong.
  ASSERT_EQ(listed->size(), 2u);
  // plain.kv.yaml is listed first although the fixture writes users/one.kv.yaml before it, so the
  // order does not follow the writes.
  EXPECT_EQ((*listed)[0].path, "/plain");
  EXPECT_EQ((*listed)[1].method, "GET");  // written "get"
  EXPECT_EQ((*listed)[1].path, "/users/:id");
}

TEST_F(MockFolder, AnswersFromExamplesWithTheirContentTypes) {
  const Answer user = ask("GET", "/users/42?x=1", {{"Host", "localhost:4010"}});
  EXPECT_EQ(user.status, 200);
  EXPECT_EQ(user.body, "{\"id\":1}");
  EXPECT_EQ(header(user, "Content-Type"), "application/json");

  // The incoming method is matched without regard to case too. This example names no content type,
  // so the plain-text default applies.
  const Answer plain = ask("get", "/plain");
  EXPECT_EQ(plain.status, 201);
  EXPECT_EQ(header(plain, "Content-Type"), "text/plain; charset=UTF-8");

  // A :id segment stands for exactly one segment, so a further one finds no route. The 404 body
  // repeats the method and path that were asked for.
  const Answer missing = ask("GET", "/users/42/extra");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(header(missing, "Content-Type"), "application/json");
  EXPECT_EQ(missing.body, R"({"error":"no example for GET /users/42/extra"})");
}

TEST_F(MockFolder, HostAndOriginChecks) {
  // The lower-case header name is on purpose: the lookup must find "host" as well as "Host". Only
  // the value is compared with case, as the LOCALHOST check shows.
  const Answer foreign = ask("GET", "/plain", {{"host", "evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "only reachable as localhost");
  EXPECT_EQ(ask("GET", "/plain", {{"Host", "LOCALHOST"}}).status, 403);
  EXPECT_EQ(ask("GET", "/plain", {{"Host", "[::1]:4010"}}).status, 201);

  // No route exists for /anything, so a 204 shows that a preflight from a local origin is answered
  // without needing one.
  const Answer preflight =
      ask("OPTIONS", "/anything", {{"Host", "127.0.0.1"}, {"Origin", "http://localhost:5173"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(header(preflight, "Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(header(preflight, "Access-Control-Allow-Headers"), "*");
  EXPECT_EQ(header(preflight, "Access-Control-Allow-Methods"),
            "GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS");

  // Without a local origin OPTIONS is an ordinary method, and a foreign origin gets no CORS.
  EXPECT_EQ(ask("OPTIONS", "/plain").status, 404);
  // A foreign origin does not block the request itself. The example is served, but without the
  // header a browser needs before it lets the page read the answer.
  const Answer cross = ask("GET", "/plain", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(cross.status, 201);
  EXPECT_EQ(header(cross, "Access-Control-Allow-Origin"), "");
  // CORS headers go on refusals too, so a local page can read why.
  const Answer refused = ask("GET", "/plain", {{"Host", "evil"}, {"Origin", "http://127.0.0.1"}});
  EXPECT_EQ(header(refused, "Access-Control-Allow-Origin"), "http://127.0.0.1");
}

TEST_F(MockFolder, ABrokenRequestFileAnswers500WithItsError) {
  write("broken.kv.yaml", "name: [unclosed\n");
  // A file the listing cannot read is left out of it, so the routes still build.
  EXPECT_EQ(ask("GET", "/plain").status, 201);
  // A listing that fails (the folder is gone) is a 500 with the error's text.
  std::filesystem::remove_all(folder_);
  const Answer gone = ask("GET", "/plain");
  EXPECT_EQ(gone.status, 500);
  // Only asks for some text, since the wording comes from the failed listing.
  EXPECT_FALSE(gone.body.empty());
}

TEST_F(MockFolder, ServerAnswersOverLoopbackAndSeesEditsAtOnce) {
  // Port 0 lets the system pick a free port, so tests do not collide. The real number is known
  // only after the start, through port().
  auto server = Server::start(folder_, 0);
  ASSERT_TRUE(server) << to_string(server.error());
  ASSERT_NE((*server)->port(), 0);
  httplib::Client client("127.0.0.1", (*server)->port());

  auto got = client.Get("/users/7");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "{\"id\":1}");

  // Changes both status and body, from 201 and "hello" to 202 and "edited", so a stale answer
  // cannot pass.
  write("plain.kv.yaml",
        "name: Plain\nmethod: GET\nurl: /plain\nexample:\n  status: 202\n  body: edited\n");
  auto edited = client.Get("/plain");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->status, 202);
  EXPECT_EQ(edited->body, "edited");

  // A request saved in a folder made while serving, an atomic save (write, then rename over),
  // and a removal all show on the very next request.
  write("deep/er/new.kv.yaml",
        "name: New\nmethod: GET\nurl: /new\nexample:\n  status: 200\n  body: fresh\n");
  auto fresh = client.Get("/new");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, "fresh");
  // The temporary file sits in the same folder as its target, so the rename stays on one file
  // system and replaces the old file in one step.
  write("deep/er/.tmp", "name: New\nmethod: GET\nurl: /new\nexample:\n  status: 200\n  body: renamed\n");
  std::filesystem::rename(folder_ / "deep/er/.tmp", folder_ / "deep/er/new.kv.yaml");
  auto renamed = client.Get("/new");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->body, "renamed");
  std::filesystem::remove_all(folder_ / "deep");
  auto removed = client.Get("/new");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 404);

  // A path that climbs out of the folder reads no file: it is only a path without a route.
  httplib::Client raw("127.0.0.1", (*server)->port());
  auto climbing = raw.Get("/../../etc/passwd");
  ASSERT_TRUE(climbing);
  EXPECT_EQ(climbing->status, 404);

  auto head = client.Head("/plain");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);  // HEAD has no example of its own
  EXPECT_EQ(head->body, "");

  // The mock needs no body, so a large one is refused before it is read whole. The server
  // closes while the client still writes: the client must not die of the broken pipe.
  std::signal(SIGPIPE, SIG_IGN);
  // One byte over kMaxBody is the smallest body that goes past the limit. The client must still
  // get the 413 although its own writing may have been cut short.
  auto big = client.Post("/plain", std::string(kMaxBody + 1, 'x'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST_F(MockFolder, StartFailsOnAPortInUse) {
  // This server stays in scope to the end of the test, which keeps its port taken while the second
  // one tries it.
  auto first = Server::start(folder_, 0);
  ASSERT_TRUE(first);
  const std::uint16_t port = (*first)->port();
  auto second = Server::start(folder_, port);
  ASSERT_FALSE(second);
  // Only the start of the message is compared, because the reason after the colon comes from the
  // system.
  EXPECT_TRUE(to_string(second.error()).starts_with(fmt::format("could not listen on port {}: ", port)))
      << to_string(second.error());
}

TEST_F(MockFolder, StoppingEndsWaitFromAnotherThread) {
  auto server = Server::start(folder_, 0);
  ASSERT_TRUE(server);
  // The thread may call stop before or after the main thread reaches wait, so wait has to return
  // in both orders. The lambda refers to the local server, hence the join before the test ends.
  std::thread stopper([&] { (*server)->stop(); });
  (*server)->wait();  // returns once the listener is stopped
  stopper.join();
  httplib::Client client("127.0.0.1", (*server)->port());
  // Bounds the connection attempt at one second, so a port that does not reply cannot hold up the
  // test.
  client.set_connection_timeout(1);
  EXPECT_FALSE(client.Get("/plain"));
}

TEST_F(MockFolder, ExamplesThatCannotBeWrittenAsTheyAreAreLeftOutWithAWarning) {
  std::vector<std::string> warned;
  // Has to be in place before routes is called below, as building the routes is what raises the
  // warnings.
  warnings::set_sink([&warned](std::string_view text) { warned.emplace_back(text); });
  // The status cases sit on both sides of each bound: 99 and 1000 are left out, 100 and 999 are
  // served. For content types, a line break is refused but a tab is allowed. The doubled
  // backslashes reach the file as YAML escapes, which turn into real control characters when it is
  // parsed.
  const struct {
    const char* name;
    const char* example;
    const char* warning;  // empty: served
  } cases[] = {
      {"inject", "  status: 200\n  content_type: \"text/plain\\r\\nX-Injected: yes\"\n  body: x\n",
       "inject.kv.yaml: the example's content type: "},
      {"huge", "  status: 1000\n  body: x\n",
       "huge.kv.yaml: the example's status 1000 is not from 100 to 999: not served"},
      {"zero", "  status: 0\n", "zero.kv.yaml: the example's status 0 is not from 100 to 999: not served"},
      {"low", "  status: 99\n", "low.kv.yaml: the example's status 99 is not from 100 to 999: not served"},
      {"edge", "  status: 999\n  content_type: \"text/plain;\\tq=1\"\n  body: x\n", ""},
      {"first", "  status: 100\n", ""},
  };
  for (const auto& row : cases) {
    write(fmt::format("{}.kv.yaml", row.name),
          fmt::format("name: {0}\nmethod: GET\nurl: /{0}\nexample:\n{1}", row.name, row.example));
  }
  auto listed = routes(folder_);
  ASSERT_TRUE(listed) << to_string(listed.error());
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const bool served = std::ranges::any_of(*listed, [&](const Route& route) {
      return route.path == fmt::format("/{}", row.name);
    });
    // An empty expected warning is a prefix of every text, so it is ruled out first. Otherwise the
    // served cases would seem to have been warned about.
    const bool warned_here = std::ranges::any_of(warned, [&](const std::string& text) {
      return *row.warning != '\0' && text.starts_with(row.warning);
    });
    EXPECT_EQ(served, *row.warning == '\0');
    EXPECT_EQ(warned_here, *row.warning != '\0');
  }
  EXPECT_EQ(ask("GET", "/edge").status, 999);

  // Asks again over a real connection: a left-out example must be an ordinary 404, with nothing of
  // its content type in the headers.
  auto server = Server::start(folder_, 0);
  ASSERT_TRUE(server);
  httplib::Client client("127.0.0.1", (*server)->port());
  auto injected = client.Get("/inject");
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->status, 404);
  EXPECT_FALSE(injected->has_header("X-Injected"));
  auto huge = client.Get("/huge");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 404);
  warnings::set_sink({});
}

// Holds every free file descriptor of the process until destroyed, with the soft limit
// lowered first so filling it stays quick.
class Exhausted {
 public:
  // Descriptor numbers stay below the soft limit, so 1024 tries are enough to reach it. With ten
  // already open and a limit of 1024, dup succeeds 1014 times and then fails, which ends the loop.
  Exhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    // Takes the smaller value so that a limit already below 1024 is not raised. The hard limit
    // stays untouched, which lets the destructor restore the old soft limit without privileges.
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int i = 0; i < 1024; ++i) {
      const int fd = ::dup(STDERR_FILENO);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~Exhausted() {
    for (const int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would close the same descriptors a second time, by when the numbers could belong to
  // something else.
  Exhausted(const Exhausted&) = delete;
  Exhausted& operator=(const Exhausted&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST_F(MockFolder, OutOfFileDescriptorsItBacksOffAndKeepsServingWhatItHas) {
  auto server = Server::start(folder_, 0);
  ASSERT_TRUE(server);
  const std::uint16_t port = (*server)->port();
  httplib::Client kept("127.0.0.1", port);
  kept.set_keep_alive(true);
  ASSERT_TRUE(kept.Get("/plain"));  // connected, and the routes read, before the shortage
  // Created before the shortage because the socket needs a descriptor of its own. Connecting it
  // later takes no further one on the client side.
  const int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(waiting, 0);
  // Makes recv give up after ten seconds, so a server that never accepts fails the test instead of
  // hanging it.
  timeval limit{10, 0};
  ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    // Lives only to the end of this block. Leaving it frees the descriptors, and the server can
    // then accept the waiting connection.
    Exhausted shortage;
    // Queued by the kernel, but the server has no descriptor left to accept it with.
    ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Measured from the first failed accept to the sixth: a server that pauses has waited five
    // times by then, 310 ms in all as the pause doubles from 10 ms.
    const auto failed = [&](std::size_t count) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((*server)->failed_accepts() < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return (*server)->failed_accepts() >= count;
    };
    // Both clocks start only after the first failure, so the measured span covers the pauses
    // alone: 10 + 20 + 40 + 80 + 160 = 310 ms.
    ASSERT_TRUE(failed(1));
    const auto cpu_before = testing::process_cpu_time();
    const auto wall_before = std::chrono::steady_clock::now();
    ASSERT_TRUE(failed(6));
    const auto cpu = testing::process_cpu_time() - cpu_before;
    const auto wall = std::chrono::steady_clock::now() - wall_before;
    // Retrying at once keeps a core busy the whole time; a server that pauses spends little.
    EXPECT_LT(cpu, wall / 10) << std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count()
                              << " ms of CPU";
    // Still inside the shortage: this connection got its descriptor earlier, so it must be served
    // while new ones cannot be accepted.
    auto served = kept.Get("/plain");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 201);
  }
  const std::string ask = "GET /plain HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // The connection was made during the shortage and has sat in the queue since. MSG_NOSIGNAL turns
  // a closed peer into an error return instead of a SIGPIPE.
  ASSERT_EQ(::send(waiting, ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
  char answer[64] = {};
  // Reads one byte less than the buffer holds, so the zero that ends the string survives for the
  // comparison below.
  const ssize_t got = ::recv(waiting, answer, sizeof answer - 1, 0);
  ::close(waiting);
  ASSERT_GT(got, 0);
  EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 201")) << answer;
}

}  // namespace
}  // namespace kestov::mock
