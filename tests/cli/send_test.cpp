// `kestov send` against a real server: what goes out, what is printed where, the exit status.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/support/program.hpp"
#include "cli/support/server.hpp"
#include "engine/http.hpp"
#include "support/streamed.hpp"

namespace kestov::testing {
namespace {

struct Peak {
  int status = -1;        // the exit status; -1 when it did not start or end within a minute
  std::size_t bytes = 0;  // peak resident memory
};

// Runs kestov to its end, its output and errors going to "out" and "err" in `folder`.
Peak peak_run(const std::vector<std::string>& args, const std::filesystem::path& folder) {
  const Spawned child = spawn(args, folder, folder / "out", folder / "err");
  if (child.pid < 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  rusage usage{};
  while (::wait4(child.pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child.pid, SIGKILL);
      ::wait4(child.pid, &status, 0, &usage);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status)) return {};
  return {WEXITSTATUS(status), std::size_t(usage.ru_maxrss) * 1024};
}

// The peak resident memory in bytes of a run that succeeded, else 0.
std::size_t peak_of(const std::vector<std::string>& args, const std::filesystem::path& folder) {
  const Peak peak = peak_run(args, folder);
  return peak.status == 0 ? peak.bytes : 0;
}

// The response line with its time left open.
std::regex response_line(std::string_view status, std::string_view bytes) {
  return std::regex(fmt::format("{}  \u00b7  [0-9]+ ms  \u00b7  {} B\n", status, bytes));
}

class Send : public Folder {
 protected:
  void SetUp() override {
    Folder::SetUp();
    server_.get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server_.get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.status = 204;
    });
    server_.get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    server_.post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    server_.start();
  }
  Server server_;
};

TEST_F(Send, PrintsTheResponseLineOnStandardErrorAndTheBodyOnStandardOutput) {
  const Ran ran = kestov({"send", "GET", server_.base() + "/hello"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "hello\n");
  EXPECT_TRUE(std::regex_match(ran.err, response_line("200 OK", "5"))) << ran.err;
}

// A small compressed answer that decodes to a large body is held once on its way to the
// output: decoding, the response record and the printing add no copy of their own.
TEST_F(Send, ALargeDecodedBodyIsHeldOnce) {
  constexpr std::size_t kDecoded = 64u << 20;
  Server server;
  server.get("/bomb", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kDecoded, 'a'), "text/plain");  // gzip-compressed when asked
  });
  server.get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("a", "text/plain");
  });
  server.start();
  const auto sent = [&](const std::string& path) {
    return peak_of({"send", "GET", server.base() + path, "-H", "Accept-Encoding: gzip"}, root_);
  };
  const std::size_t small = sent("/small");
  const std::size_t large = sent("/bomb");
  ASSERT_GT(small, 0u);
  ASSERT_GT(large, 0u);
  EXPECT_EQ(std::filesystem::file_size(root_ / "out"), kDecoded + 1);
  EXPECT_NE(slurp(root_ / "err").find(fmt::format("  {} B\n", kDecoded)), std::string::npos);
  ASSERT_EQ(server.received().size(), 2u);
  EXPECT_LT(large - small, 2 * kDecoded) << "peak " << large << " beside " << small;
}

// A megabyte of gzip that decodes to a gigabyte is refused at the decoded cap, in one line,
// and no more than about that cap is ever held.
TEST_F(Send, ADecodedBodyPastItsCapIsRefusedWithMemoryNearTheCap) {
  Server server;
  server.get("/bomb", [](const httplib::Request&, httplib::Response& res) {
    stream_bytes(res, std::size_t(1) << 30, '\0', "application/json");
  });
  server.get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("a", "text/plain");
  });
  server.start();
  const std::size_t small = peak_of({"send", "GET", server.base() + "/small"}, root_);
  const Peak bomb = peak_run({"send", "GET", server.base() + "/bomb", "-H",
                              "Accept-Encoding: gzip"}, root_);
  ASSERT_GT(small, 0u);
  EXPECT_EQ(bomb.status, 1);
  EXPECT_EQ(slurp(root_ / "err"),
            "error: request failed: error decoding response body: the decoded response body is "
            "larger than 100 MB\n");
  EXPECT_EQ(std::filesystem::file_size(root_ / "out"), 0u);
  EXPECT_LT(bomb.bytes - small, 2 * http::kMaxDecodedBytes) << "peak " << bomb.bytes;
}

TEST_F(Send, AnEmptyBodyStillPrintsAnEmptyLine) {
  const Ran ran = kestov({"send", "GET", server_.base() + "/empty"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "\n");
  EXPECT_TRUE(std::regex_match(ran.err, response_line("204 No Content", "0"))) << ran.err;
}

TEST_F(Send, AStatusOf400OrMoreIsPrintedAndFails) {
  const Ran ran = kestov({"send", "GET", server_.base() + "/missing"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "no such thing\n");
  EXPECT_TRUE(std::regex_match(ran.err, response_line("404 Not Found", "13"))) << ran.err;
}

TEST_F(Send, HeadersBodyAndVariablesReachTheServer) {
  const Ran ran = kestov({"send", "post", server_.base() + "/{{where}}", "-H",
                          "Accept:  text/plain ", "-H", "X-Who: {{who}}", "-d", "first", "-d",
                          "second {{who}}", "-e", "where=echo", "-e", "who=x=y", "-e",
                          "who=ada"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "second ada\n");
  const auto got = server_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");  // the engine decides what a lower-case method means
  EXPECT_EQ(got[0].path, "/echo");
  EXPECT_EQ(got[0].header("Accept"), "text/plain");
  EXPECT_EQ(got[0].header("X-Who"), "ada");  // a later -e of the same name wins
  EXPECT_EQ(got[0].body, "second ada");
}

TEST_F(Send, FlagErrorsStopBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--insecure", "1"}, "unknown flag --insecure"},
      {{"--insecure"}, "missing value for --insecure"},
      {{"-d"}, "missing value for -d"},
      {{"-H", "Accept text/plain"}, "header must be 'Key: Value'"},
      {{"-e", "novalue"}, "env must be name=value"},
      {{"-H", "A: b", "-e"}, "missing value for -e"},
      {{"-d", "x", "--env", "dev"}, "unknown flag --env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"send", "GET", server_.base() + "/hello"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Ran ran = kestov(args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, fmt::format("error: {}\n", c.error));
  }
  EXPECT_TRUE(server_.received().empty());
}

TEST_F(Send, NoResponseIsAnError) {
  // A port that was free a moment ago: nothing listens there.
  std::string closed;
  {
    Server gone;
    gone.start();
    closed = gone.base();
  }
  const Ran ran = kestov({"send", "GET", closed + "/"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with("error: request failed: ")) << ran.err;
  EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
}

}  // namespace
}  // namespace kestov::testing
