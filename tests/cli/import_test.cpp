// `kestov import` as a user meets it: export files on disk, the built program's output lines,
// the files it writes, and the keychain entries it makes.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "cli/support/program.hpp"
#include "cli/support/server.hpp"
#include "workspace/environments.hpp"
#include "workspace/secrets.hpp"

namespace kestov::testing {
namespace {
namespace fs = std::filesystem;

// Runs the built program's `import` on small sources and compares the exit status, the text of
// each stream and the files left behind, often word for word, so a changed message or file name
// fails here. The commands use paths relative to root_, where write puts the sources. tree_of and
// read_file then inspect the output folder, and tests that need a working keychain ask
// in_keyring_session first and skip without it. The last test goes further: it imports a
// collection, redirects its URLs to a local server and runs the result.
const fs::path kCorpus = KESTOV_CORPUS_DIR;

// Only the variable's presence counts, so an empty value passes too. A test that stores secrets
// has to ask this first, or its entries could land in the keychain of whoever runs it.
bool in_keyring_session() { return std::getenv("KESTOV_IN_TEST_SESSION") != nullptr; }

// Every path below `folder`, relative and sorted, so a stray or temporary file shows up.
std::vector<std::string> tree_of(const fs::path& folder) {
  std::vector<std::string> out;
  // Directories are listed as well as files, so an empty folder left behind is noticed. A missing
  // `folder` throws, which fails the test rather than giving an empty list.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    out.push_back(entry.path().lexically_relative(folder).string());
  }
  // The iterator promises no order, so expected lists are written in byte order: capitals before
  // small letters, and `same-2.kv.yaml` before `same.kv.yaml` because `-` sorts before `.`.
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_file(const fs::path& file) {
  // Binary mode keeps line endings as they are. A file that cannot be opened reads as an empty
  // string, so looking for the absence of a secret proves something only where the file is known
  // to exist.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Import : public Folder {};

TEST_F(Import, ACollectionWithoutVariablesOrWarningsPrintsOneLine) {
  // One request is a bare URL string and the other an object; both count towards the 2. The folder
  // `Users` becomes a directory, and the space in `List users` becomes a hyphen in the file name.
  write("c.json", R"({"info": {"name": "Shop"}, "item": [
      {"name": "Users", "item": [{"name": "List users", "request": "http://x/users"}]},
      {"name": "Health", "request": {"method": "GET", "url": "http://x/health"}}]})");
  const Ran ran = kestov({"import", "c.json", "out"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Imported 'Shop': 2 requests -> out\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(tree_of(root_ / "out"),
            (std::vector<std::string>{"Health.kv.yaml", "Users", "Users/List-users.kv.yaml"}));
}

TEST_F(Import, PrintsVariablesOnStandardOutputAndWarningsOnStandardError) {
  // There is no `info` block, so the collection is expected under the fallback name `Imported`.
  // The unsupported body costs a warning, not the request: it is still counted and the status
  // stays 0.
  write("c.json",
        R"({"item": [{"name": "r", "request": {"url": "{{host}}", "body": {"mode": "binary"}}}],
      "variable": [{"key": "host", "value": "http://x"}, {"key": "page", "value": "10"}]})");
  // An absolute target with a trailing slash must come back in the output exactly as typed.
  const Ran ran = kestov({"import", "c.json", root_.string() + "/out/"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, fmt::format("Imported 'Imported': 1 requests -> {}/out/\n"
                                 "variable: pass it with -e host=<value> (the file says http://x)\n"
                                 "variable: pass it with -e page=<value> (the file says 10)\n",
                                 root_.string()));
  EXPECT_EQ(ran.err, "warning: r: `binary` body was not imported\n");
}

TEST_F(Import, WarningsFollowTheImportedLineWhereBothStreamsShareOneFile) {
  // Output to a file is usually buffered, so the warning would overtake the `Imported` line unless
  // that line is flushed first. Separate captures of the two streams could not show this.
  write("users.sh", "curl -k https://api.test/users\n");
  const Ran ran = kestov_joined({"import", "users.sh", "out"}, root_);
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(ran.out, "Imported 'GET /users': 1 requests -> out\n"
                     "warning: -k was not taken over: Kestov checks certificates unless its "
                     "network settings say otherwise\n");
}

TEST_F(Import, NeverOverwritesAnExistingRequest) {
  write("c.json", R"({"item": [{"name": "Get user", "request": "http://x/1"}]})");
  // Takes the name that `Get user` maps to before the import runs. The import must then pick
  // `Get-user-2.kv.yaml` and leave these bytes alone, still with status 0.
  write("out/Get-user.kv.yaml", "name: mine\nmethod: GET\nurl: http://mine\n");
  const Ran ran = kestov({"import", "c.json", "out"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(read_file(root_ / "out/Get-user.kv.yaml"),
            "name: mine\nmethod: GET\nurl: http://mine\n");
  EXPECT_NE(read_file(root_ / "out/Get-user-2.kv.yaml").find("url: http://x/1"), std::string::npos);
}

TEST_F(Import, HostileNamesStayInsideTheOutputFolderAndOutOfHiddenFolders) {
  write("c.json", R"({"info": {"name": "evil\u001b[2J"}, "item": [
      {"name": "../../escaped", "item": [{"name": "../up", "request": "http://x/1"}]},
      {"name": "/etc", "item": [{"name": "passwd", "request": "http://x/2"}]},
      {"name": ".git", "item": [{"name": "hooks", "request": "http://x/3"}]},
      {"name": ".", "item": [{"name": "a\nb", "request": "http://x/4"}]},
      {"name": "same", "request": "http://x/5"},
      {"name": "same", "request": "http://x/6"}]})");
  const Ran ran = kestov({"import", "c.json", "out"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // The escape byte is printed as the four characters `\x1b`, so a terminal shows the name instead
  // of obeying it.
  EXPECT_EQ(ran.out, "Imported 'evil\\x1b[2J': 6 requests -> out\n");
  // Lists root_ rather than `out`, so a file written one level too high would appear. Each `..` or
  // lone `.` segment turns into `request`, which makes `../../escaped` into
  // `request/request/escaped`; `/etc` loses its slash and `.git` its dot. All six requests must be
  // found here.
  EXPECT_EQ(tree_of(root_),
            (std::vector<std::string>{
                "c.json", "out", "out/etc", "out/etc/passwd.kv.yaml", "out/git",
                "out/git/hooks.kv.yaml", "out/request", "out/request/a-b.kv.yaml",
                "out/request/request", "out/request/request/escaped",
                "out/request/request/escaped/up.kv.yaml", "out/same-2.kv.yaml",
                "out/same.kv.yaml"}));
  // The warning for a request comes before the one for the folder around it, and both quote the
  // original name with control characters escaped. The second `same` gets its suffix without a
  // warning.
  EXPECT_EQ(ran.err,
            "warning: ../../escaped/../up: not a safe file name; the file is named `up`\n"
            "warning: ../../escaped: not a safe folder path; written as `request/request/escaped`\n"
            "warning: /etc: not a safe folder path; written as `etc`\n"
            "warning: .git: not a safe folder path; written as `git`\n"
            "warning: ./a\\x0ab: not a safe file name; the file is named `a-b`\n"
            "warning: .: not a safe folder path; written as `request`\n");
}

TEST_F(Import, BadInputEndsWithOneErrorLineAndWritesNothing) {
  write("bad.json", "{\"item\": [}");
  // This is valid YAML but nothing that can be imported, so the expected message is a JSON parse
  // error at the very first character.
  write("none.yaml", "just: words\n");
  struct Case {
    std::string source, err;
  };
  const Case cases[] = {
      {"missing.json", "error: io error: No such file or directory (os error 2)\n"},
      {"none.yaml", "error: parse error: expected value at line 1 column 1\n"},
      {"empty", "error: parse error: no Bruno requests (.bru files) in this folder\n"},
  };
  // The folder has to exist to reach the complaint about `.bru` files; a path that is not there
  // ends in the io error of the first case.
  fs::create_directories(root_ / "empty");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const Ran ran = kestov({"import", c.source, "out"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
    // All cases name the same `out`, so a folder left by one would also fail those after it.
    EXPECT_FALSE(fs::exists(root_ / "out"));
  }
  const Ran parse = kestov({"import", "bad.json", "out"});
  EXPECT_EQ(parse.status, 1);
  // Only the start is compared here, leaving the parser free in how it describes the fault.
  EXPECT_TRUE(parse.err.starts_with("error: parse error: ")) << parse.err;
  EXPECT_EQ(kestov({"import", "bad.json"}).status, 1);
  // None of these paths exists, yet the error is about the command: the number of arguments is
  // judged before any file is opened.
  EXPECT_TRUE(kestov({"import", "a", "b", "c"}).err.starts_with("error: unrecognised command\n"));
}

TEST_F(Import, AnEnvironmentKeepsItsSecretsInTheKeychain) {
  if (!in_keyring_session())
    GTEST_SKIP() << "needs the private keyring session of scripts/run-tests.sh";
  // `pin` is marked secret by its type, but `api_token` has no type and must reach the keychain as
  // well, so the type cannot be the only sign. The slash in `Dev/EU` becomes a hyphen, and that
  // form is used in the message, the file name and the keychain account.
  write("env.json", R"({"name": "Dev/EU", "_postman_variable_scope": "environment", "values": [
      {"key": "host", "value": "http://x"}, {"key": "api_token", "value": "tok-123"},
      {"key": "pin", "value": "4711", "type": "secret"}]})");
  const Ran ran = kestov({"import", "env.json", "out"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Imported the environment 'Dev-EU'\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(tree_of(root_ / "out"),
            (std::vector<std::string>{"environments", "environments/Dev-EU.env.yaml"}));
  const std::string file = read_file(root_ / "out/environments/Dev-EU.env.yaml");
  EXPECT_EQ(file.find("tok-123"), std::string::npos);
  EXPECT_EQ(file.find("4711"), std::string::npos);
  secrets::Keychain keychain;
  const fs::path out = root_ / "out";
  // The program was given plain `out` and the test passes root_ / "out"; the entry is found only
  // if both lead to the same account.
  EXPECT_EQ(*keychain.get(environments::account(out, "Dev-EU", "api_token")), "tok-123");
  EXPECT_EQ(*keychain.get(environments::account(out, "Dev-EU", "pin")), "4711");

  // An environment is refused when its name is taken, unlike a request or a collection's
  // environment, which get a number added.
  const Ran again = kestov({"import", "env.json", "out"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: an environment called `Dev-EU` already exists\n");
}

TEST_F(Import, LiteralSecretsOfACollectionGoToTheKeychainNotToFilesOrOutput) {
  if (!in_keyring_session())
    GTEST_SKIP() << "needs the private keyring session of scripts/run-tests.sh";
  // Holds three literal secrets in three places: a header, the bearer token and a collection
  // variable. `host` is the control that must stay readable in the output.
  write("c.json", R"({"info": {"name": "Vault"}, "item": [{"name": "me", "request": {
      "url": "http://x/me", "header": [{"key": "X-Api-Key", "value": "key-42"}],
      "auth": {"type": "bearer", "bearer": [{"key": "token", "value": "tok-99"}]}}}],
      "variable": [{"key": "client_secret", "value": "cs-7"}, {"key": "host", "value": "h"}]})");
  const Ran ran = kestov({"import", "c.json", "out"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "Imported 'Vault': 1 requests -> out\n"
            "secrets: 3 values went to this machine's keychain; use --env Vault\n"
            "variable: pass it with -e client_secret=<value> (the file says <redacted>)\n"
            "variable: pass it with -e host=<value> (the file says h)\n");
  // Searches everything written, the environment file included, not just the request. tree_of also
  // returns directories, which are passed over.
  for (const std::string& path : tree_of(root_ / "out")) {
    if (!fs::is_regular_file(root_ / "out" / path)) continue;
    const std::string text = read_file(root_ / "out" / path);
    for (const char* secret : {"key-42", "tok-99", "cs-7"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << path << " holds " << secret;
    }
  }
  const std::string request = read_file(root_ / "out/me.kv.yaml");
  // The request now refers to the stored values by name, with the header's name in lower case. The
  // quotes matter, as a bare `{` would open a mapping in YAML.
  EXPECT_NE(request.find("'{{token}}'"), std::string::npos) << request;
  EXPECT_NE(request.find("'{{x-api-key}}'"), std::string::npos) << request;
  secrets::Keychain keychain;
  const fs::path out = root_ / "out";
  EXPECT_EQ(*keychain.get(environments::account(out, "Vault", "token")), "tok-99");
  EXPECT_EQ(*keychain.get(environments::account(out, "Vault", "x-api-key")), "key-42");
  EXPECT_EQ(*keychain.get(environments::account(out, "Vault", "client_secret")), "cs-7");

  // A second import beside the first keeps both environments.
  const Ran again = kestov({"import", "c.json", "out"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("use --env Vault-2\n"), std::string::npos) << again.out;
}

TEST_F(Import, WithoutAKeychainLiteralSecretsStayWhereTheSourceHadThem) {
  write("c.json", R"({"info": {"name": "Vault"}, "item": [{"name": "me", "request": {
      "url": "http://x/me", "header": [{"key": "X-Api-Key", "value": "key-42"}],
      "auth": {"type": "bearer", "bearer": [{"key": "token", "value": "tok-99"}]}}}]})");
  // No session bus, as on a headless CI machine or in a container.
  const Ran ran = kestov({"import", "c.json", "out"},
                         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestov-bus"}});
  // A collection still imports without a keychain: the values stay literal in the request file,
  // and a warning names each one.
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Imported 'Vault': 1 requests -> out\n");
  // Compared only up to `keychain: `, since the reason after it comes from the failed connection.
  EXPECT_TRUE(ran.err.starts_with(
      "warning: me: the token stays in the request file as the source had it: keychain: "))
      << ran.err;
  EXPECT_NE(ran.err.find("\nwarning: me: the header X-Api-Key stays in the request file"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(tree_of(root_ / "out"), (std::vector<std::string>{"me.kv.yaml"}));  // no environments/
  const std::string request = read_file(root_ / "out/me.kv.yaml");
  EXPECT_NE(request.find("token: tok-99"), std::string::npos) << request;
  EXPECT_NE(request.find("value: key-42"), std::string::npos) << request;
}

TEST_F(Import, AnEnvironmentWhoseSecretsFindNoKeychainCreatesNothing) {
  write("env.json", R"({"name": "Dev", "_postman_variable_scope": "environment", "values": [
      {"key": "host", "value": "http://x"}, {"key": "pin", "value": "4711", "type": "secret"}]})");
  const Ran ran = kestov({"import", "env.json", "out"},
                         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestov-bus"}});
  // Here the missing keychain is an error, not a warning as it is for a collection.
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with("error: keychain: ")) << ran.err;
  // Even the harmless `host` is not written, so a failed import leaves no half-made environment to
  // block the next attempt.
  EXPECT_FALSE(fs::exists(root_ / "out"));
}

// The newman sample collection, imported as it is and pointed at a local API that answers as
// Postman's echo service does, passes its own pm.test scripts under `kestov test`.
TEST_F(Import, ACorpusCollectionPassesItsTestsAgainstALocalServer) {
  const fs::path source = kCorpus / "postman/newman--sample-collection.json";
  if (!fs::exists(source)) GTEST_SKIP() << "no corpus at " << kCorpus;
  Server api;
  api.get("/get", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(
        fmt::format(R"({{"args":{{"source":"{}"}}}})", request.get_param_value("source")),
        "application/json");
  });
  api.post("/post", [](const httplib::Request& request, httplib::Response& response) {
    // Answers with the body's length instead of its text, which keeps the reply valid JSON
    // whatever was posted.
    response.set_content(fmt::format(R"({{"data":{}}})", request.body.size()), "application/json");
  });
  api.start();
  const Ran imported = kestov({"import", source.string(), "out"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "Imported 'Sample Postman Collection': 3 requests -> out\n");
  for (const std::string& path : tree_of(root_ / "out")) {
    const fs::path file = root_ / "out" / path;
    if (!fs::is_regular_file(file)) continue;
    // The addresses are changed after the import, so the importer itself works on the untouched
    // sample. The file is read in full here, before the next statement truncates it.
    const std::string text =
        std::regex_replace(read_file(file), std::regex("https://postman-echo.com"), api.base());
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // `kestov test` reads it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  const Ran tested = kestov({"test", "out"});
  EXPECT_EQ(tested.status, 0) << tested.err << tested.out;
  EXPECT_NE(tested.out.find("ok    expect response be 200"), std::string::npos) << tested.out;
  EXPECT_NE(tested.out.find("ok    expect response json contain args"), std::string::npos);
  EXPECT_NE(tested.out.find("3 passed, 0 failed"), std::string::npos) << tested.out;
  // All three requests reached the local server, so none kept its public address.
  EXPECT_EQ(api.received().size(), 3u);
}

}  // namespace
}  // namespace kestov::testing
