// Black-box tests of `kestov server add|remove|members|start`.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/support/program.hpp"

namespace kestov::testing {
namespace {

// Runs the `server` subcommands as separate processes that share nothing but a data folder below
// root_, so what one call stores is what the next one sees, and the order of calls matters.
// Commands that end by themselves are compared by status and exact text. A started server keeps
// running, so those tests wait for a sign on disk, a file or a line of its error output, before
// they judge it.
class ServerCommand : public Folder {};

TEST_F(ServerCommand, AddPrintsTheTokenAloneAndMembersListsThem) {
  // The typed name has spaces around it: the message repeats them, while the member list further
  // down shows plain `Ann`, so the name is stored trimmed.
  Ran added = kestov({"server", "add", "data", "  Ann ", "owner"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.err, "Give   Ann  this token privately. It is not shown again.\n");
  // Standard output holds 64 hex digits and a line break and nothing else, so a script can capture
  // the token; the advice goes to standard error.
  EXPECT_TRUE(std::regex_match(added.out, std::regex("[0-9a-f]{64}\n"))) << added.out;
  ASSERT_EQ(kestov({"server", "add", "data", "Bob", "viewer"}).status, 0);

  Ran listed = kestov({"server", "members", "data"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "Ann  Owner\nBob  Viewer\n");
  EXPECT_EQ(listed.err, "");

  // `bob` removes `Bob`: names are matched without regard to case. Success prints nothing on
  // either stream.
  Ran removed = kestov({"server", "remove", "data", "bob"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out + removed.err, "");
  EXPECT_EQ(kestov({"server", "members", "data"}).out, "Ann  Owner\n");
  // A folder that was never set up lists as having no members.
  EXPECT_EQ(kestov({"server", "members", "empty"}).out, "");
}

TEST_F(ServerCommand, MistakesEndWithOneLine) {
  struct Case { std::vector<std::string> args; std::string err; };
  // The cases run in order on one folder. The one with an empty `err` must succeed: it adds `Cy`,
  // so that `cy` in the next case collides. Roles, by contrast, are matched exactly, so `Owner` is
  // refused although the member list prints it that way. Port 70000 is a number but lies above
  // 65535, the highest port there is.
  const std::vector<Case> cases = {
      {{"server", "add", "data", "Ann", "Owner"}, "error: the role is owner, editor or viewer\n"},
      {{"server", "add", "data", "Ann", "admin"}, "error: the role is owner, editor or viewer\n"},
      {{"server", "add", "data", "Ann"}, "error: see `kestov help` for the server commands\n"},
      {{"server", "add", "data", "", "owner"}, "error: use a name of 1 to 40 characters\n"},
      {{"server", "add", "data", "Cy", "editor"}, ""},
      {{"server", "add", "data", "cy", "editor"}, "error: cy is already a member\n"},
      {{"server", "remove", "data", "Zed"}, "error: no member called Zed\n"},
      {{"server", "stop", "data"}, "error: see `kestov help` for the server commands\n"},
      {{"server", "members", "data", "extra"},
       "error: see `kestov help` for the server commands\n"},
      {{"server", "start", "data", "--port"}, "error: unknown or incomplete flag --port\n"},
      {{"server", "start", "data", "--verbose", "1"},
       "error: unknown or incomplete flag --verbose\n"},
      {{"server", "start", "data", "--port", "abc"}, "error: --port needs a number\n"},
      {{"server", "start", "data", "--port", "70000"}, "error: --port needs a number\n"},
      {{"server", "start", "data", "--port", "-1"}, "error: --port needs a number\n"},
  };
  for (const Case& c : cases) {
    // Some cases have only three arguments, so the fourth is read only when present.
    SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 3 ? c.args[3] : ""));
    Ran ran = kestov(c.args);
    if (c.err.empty()) {
      EXPECT_EQ(ran.status, 0);
      continue;
    }
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, c.err);
  }
  // Without a folder the command is not recognised at all and gets the general error, not the hint
  // about server commands.
  Ran short_line = kestov({"server", "members"});
  EXPECT_EQ(short_line.status, 1);
  EXPECT_TRUE(short_line.err.starts_with("error: unrecognised command\n\n"));
}

TEST_F(ServerCommand, StartPrintsTheRealAddressAndWarnsOffLoopback) {
  // The index file's appearance serves as the sign that the server has got going.
  const auto started = [&] { return std::filesystem::exists(root_ / "data" / "index.json"); };
  // Port 0 asks the system for a free port, and `+0` must be read as the same number. The printed
  // address has to carry the port actually given, hence the pattern that rules out a leading zero.
  Ran local = kestov_until({"server", "start", "data", "--port", "+0"}, root_, started);
  EXPECT_EQ(local.err, "No members yet: add one with `kestov server add`.\n");
  EXPECT_TRUE(std::regex_match(local.out,
                               std::regex("Kestov live server on ws://127\\.0\\.0\\.1:[1-9][0-9]*\n")))
      << local.out;
  EXPECT_EQ(local.out.find(":4455"), std::string::npos);

  // The first run left this file behind; if it stayed, the condition would already hold before the
  // second server had done anything.
  std::filesystem::remove(root_ / "data" / "index.json");
  Ran everywhere =
      kestov_until({"server", "start", "data", "--host", "0.0.0.0", "--port", "0"}, root_, started);
  EXPECT_TRUE(std::regex_match(everywhere.out,
                               std::regex("Kestov live server on ws://0\\.0\\.0\\.0:[0-9]+\n"
                                          "This server does not encrypt\\. Put it behind HTTPS so "
                                          "people can use wss://\\.\n")))
      << everywhere.out;

  // An unreadable index must stop the start, so the plain call is enough here: the program ends by
  // itself.
  write("data/index.json", "{broken");
  Ran broken = kestov({"server", "start", "data", "--port", "0"});
  EXPECT_EQ(broken.status, 1);
  // Searched for anywhere in the text, as the notice about having no members may come first.
  EXPECT_TRUE(broken.err.find("error: parse error: ") != std::string::npos) << broken.err;
}

// A folder someone made with the usual mask (mkdir: 0755) holds request contents once served:
// the server makes it and all it writes its owner's alone, and says so.
TEST_F(ServerCommand, StartMakesAFolderMadeByOthersPrivateAndSaysSo) {
  // With mask 022 new folders get 0777 less 022, which is 0755, whatever mask the test run has. It
  // is restored only after the spawn, so the server inherits it too and cannot owe its private
  // modes to a stricter mask.
  const mode_t mask = ::umask(022);
  std::filesystem::create_directory(root_ / "team");
  ASSERT_EQ(kestov({"server", "add", "team", "ann", "owner"}).status, 0);
  write("team/index.json", R"({"workspace":"","next":1,"files":{"a.kv.yaml":1},"comments":[]})");
  write("team/files/a.kv.yaml", "name: a\nmethod: GET\nurl: https://example.com\n");
  std::filesystem::create_directory(root_ / "team" / "history");
  Spawned server = spawn({"server", "start", "team", "--port", "0"}, root_, root_ / "out",
                         root_ / "err");
  ::umask(mask);
  // Has to hold before the kill below: a pid of 0 or -1 would signal the test's own process group
  // or every process it may reach.
  ASSERT_GT(server.pid, 0);
  const std::string notice = "team was open to other users; it is private to you now.\n";
  // Waits at most 1000 times 20 ms, about 20 seconds, and stops once the whole notice is there.
  // `ann` was added beforehand, so no line about missing members joins it.
  for (int i = 0; i < 1000 && slurp(root_ / "err") != notice; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(server.pid, SIGTERM);
  ::waitpid(server.pid, nullptr, 0);
  // After a timeout this comparison shows what was printed instead.
  EXPECT_EQ(slurp(root_ / "err"), notice);
  struct Case { std::string path; unsigned mode; };
  for (const Case& c : std::vector<Case>{{"team", 0700},
                                         {"team/files", 0700},
                                         {"team/history", 0700},
                                         {"team/files/a.kv.yaml", 0600},
                                         {"team/index.json", 0600},
                                         {"team/members.json", 0600}}) {
    struct stat status {};
    ASSERT_EQ(::stat((root_ / c.path).c_str(), &status), 0) << c.path;
    // The mask drops the file type bits that stat also returns. Folders keep the execute bit,
    // 0700, because their owner needs it to enter them; files get 0600.
    EXPECT_EQ(status.st_mode & 0777, c.mode) << c.path;
  }
}

}  // namespace
}  // namespace kestov::testing
