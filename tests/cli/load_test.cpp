// `kestov load` as a user meets it: a request file, a local API in the test process, and the
// built program's output and exit status.

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "cli/support/program.hpp"
#include "cli/support/server.hpp"

namespace kestov::testing {
namespace {

class LoadCommand : public Folder {
 protected:
  void SetUp() override {
    Folder::SetUp();
    server_.get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id":42})", "application/json");
    });
    server_.get("/down", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    // A body that says it is coded and is not.
    server_.get("/coded/(gzip|zstd)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Content-Encoding", req.matches[1].str());
      res.set_content("abcde", "application/octet-stream");  // a type the server sends as it is
    });
    server_.start();
  }
  void request(std::string_view file, std::string_view path, std::string_view extra = "") {
    write(file, fmt::format("name: {}\nmethod: GET\nurl: '{}{}'\n{}", file, server_.base(), path,
                            extra));
  }

  Server server_;
};

const std::string kNotice = " s. Only load test servers you are allowed to.\n";

TEST_F(LoadCommand, RangeErrorsFollowTheNotice) {
  request("ok.kv.yaml", "/ok");
  struct Case { std::vector<std::string> flags; std::string notice; };
  const Case cases[] = {
      {{"--users", "0"}, "0 users for 30"},
      {{"--users", "201", "--seconds", "5"}, "201 users for 5"},
      {{"--seconds", "601"}, "10 users for 601"},
      {{"--seconds", "0", "--users", "+3"}, "3 users for 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    std::vector<std::string> args{"load", "ok.kv.yaml"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Ran ran = kestov(args);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err,
              c.notice + kNotice + "error: use 1 to 200 users and 1 to 600 seconds\n");
    EXPECT_EQ(ran.status, 1);
  }
  write("grpc.kv.yaml", "name: g\nmethod: GRPC\nurl: 127.0.0.1:1\n");
  const Ran grpc = kestov({"load", "grpc.kv.yaml", "--users", "1", "--seconds", "1"});
  EXPECT_EQ(grpc.err, "1 users for 1" + kNotice + "error: only HTTP requests can be load tested\n");
  EXPECT_EQ(grpc.status, 1);
  EXPECT_TRUE(server_.received().empty());
}

TEST_F(LoadCommand, PrintsTheSummaryAndFailsOnFailedSamples) {
  request("down.kv.yaml", "/down");
  request("ok.kv.yaml", "/ok");
  struct Case { std::string file, status_line; int status; };
  const Case cases[] = {{"down.kv.yaml", "503", 1}, {"ok.kv.yaml", "200", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Ran ran = kestov({"load", c.file, "--users", "2", "--seconds", "1"});
    EXPECT_EQ(ran.err, "2 users for 1" + kNotice);
    EXPECT_EQ(ran.status, c.status);
    std::smatch m;
    const std::regex shape(
        R"((\d+) requests, (\d+) failed, \d+\.\d/s over 1\.\d s\n)"
        R"(ms: min \d+  avg \d+  p50 \d+  p90 \d+  p95 \d+  p99 \d+  max \d+\n)"
        R"((\d+): (\d+)\n)");
    ASSERT_TRUE(std::regex_match(ran.out, m, shape)) << ran.out;
    EXPECT_EQ(m[3], c.status_line);
    EXPECT_EQ(m[1], m[4]);                         // every sample has that status
    EXPECT_EQ(m[2].str(), c.status == 1 ? m[1].str() : "0");  // and a 503 fails each of them
  }
}

// Answers the test's own client cannot read as libcurl does are read by libcurl: every sample
// fails with the error `kestov run` gives for the same request, and the test exits 1.
TEST_F(LoadCommand, EverySampleFailsAsARunOfTheRequestDoes) {
  for (const std::string path : {"/coded/gzip", "/coded/zstd"}) {
    SCOPED_TRACE(path);
    request("coded.kv.yaml", path);
    const Ran run = kestov({"run", "coded.kv.yaml"});
    ASSERT_TRUE(run.err.starts_with("error: request failed: error decoding response body: "))
        << run.err;
    const std::string error = run.err.substr(7, run.err.size() - 8);  // no "error: ", no line feed
    const Ran ran = kestov({"load", "coded.kv.yaml", "--users", "2", "--seconds", "1"});
    EXPECT_EQ(ran.status, 1);
    std::smatch m;
    const std::regex shape(R"((\d+) requests, (\d+) failed, [^\n]*\nms: [^\n]*\n(\d+) x ([^\n]+)\n)");
    ASSERT_TRUE(std::regex_match(ran.out, m, shape)) << ran.out;
    EXPECT_EQ(m[1], m[2]);
    EXPECT_EQ(m[1], m[3]);
    EXPECT_EQ(m[4], error);
  }
}

TEST_F(LoadCommand, NamesItsErrors) {
  write("nowhere.kv.yaml", "name: n\nmethod: GET\nurl: 'http://127.0.0.1:1/'\n");
  const Ran ran = kestov({"load", "nowhere.kv.yaml", "--users", "1", "--seconds", "1"});
  EXPECT_EQ(ran.status, 1);
  std::smatch m;
  const std::regex shape(
      R"((\d+) requests, (\d+) failed, [^\n]*\nms: [^\n]*\n(\d+) x request failed: [^\n]+\n)");
  ASSERT_TRUE(std::regex_match(ran.out, m, shape)) << ran.out;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(m[1], m[3]);
}

}  // namespace
}  // namespace kestov::testing
