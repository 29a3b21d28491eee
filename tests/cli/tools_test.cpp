// `kestov tools` and `kestov run` of an MCP request, end to end against server-everything.

#include <string>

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

}  // namespace
}  // namespace kestov::testing
