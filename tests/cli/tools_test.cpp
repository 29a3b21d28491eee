// `kestov tools` and `kestov run` of an MCP request, end to end against server-everything.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/support/program.hpp"

namespace kestov::testing {
namespace {

const std::string kEverything =
    fmt::format("node '{}/tests/peers/node_modules/@modelcontextprotocol/server-everything/"
                "dist/index.js' stdio",
                KESTOV_SOURCE_DIR);

using Tools = Folder;

TEST_F(Tools, ListsServerEverythingOneEntryALine) {
  const Ran ran = kestov({"tools", kEverything});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("echo  Echoes back the input string\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("\nsimple-prompt  A prompt with no arguments\n"), std::string::npos);
  EXPECT_NE(ran.out.find("\ndemo://resource/static/document/features.md  "), std::string::npos);

  const Ran missing = kestov({"tools", "no-such-program-here"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "error: MCP: cannot run `no-such-program-here`: No such file or directory\n");
}

TEST_F(Tools, RunsAnMcpRequestFileOnlyWithAllowCommands) {
  write("echo.kv.yaml", fmt::format(R"(name: Echo
method: MCP
url: "{}"
mcp:
  tool: echo
  arguments: '{{"message": "{{{{word}}}}"}}'
tests: |
  pm.test("echoes", () => pm.expect(pm.response.json().content[0].text).to.eql("Echo: hi"));
)",
                                    kEverything));
  const Ran refused = kestov({"run", "echo.kv.yaml", "-e", "word=hi"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("pass --allow-commands on the command line"), std::string::npos)
      << refused.err;

  const Ran ran = kestov({"run", "echo.kv.yaml", "-e", "word=hi", "--allow-commands"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.err.find("200 OK"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("ok    echoes"), std::string::npos) << ran.err;
  EXPECT_NE(ran.out.find("\"text\": \"Echo: hi\""), std::string::npos) << ran.out;
}

// Whether `pid` still runs: a killed child whose new parent has not reaped it yet (a zombie)
// counts as gone.
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno != ESRCH;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string pid_text, name, state;
  stat >> pid_text >> name >> state;
  return state != "Z";
}

// The program an MCP request starts sits in a process group of its own, out of reach of the
// terminal's Ctrl-C: when kestov is ended by a signal, it must take the program along.
TEST_F(Tools, ASignalToKestovEndsTheProgramItStarted) {
  const std::filesystem::path pid_file = root_ / "child.pid";
  write("hang.kv.yaml", fmt::format("name: Hang\nmethod: MCP\n"
                                    "url: 'sh -c \"echo $$ > {}; exec sleep 300\"'\n"
                                    "mcp:\n  tool: echo\n",
                                    pid_file.string()));
  pid_t child = 0;
  const Ran ran = kestov_until({"run", "hang.kv.yaml", "--allow-commands"}, root_, [&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> child) && child > 0;
  });
  EXPECT_EQ(ran.status, -1) << ran.err;  // ended by the signal
  ASSERT_GT(child, 0) << "the program never started: " << ran.err;
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {  // at most 5 seconds
    gone = !running(child);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!gone) ::kill(child, SIGKILL);
  EXPECT_TRUE(gone) << "the program outlived kestov";
}

}  // namespace
}  // namespace kestov::testing
