// send_request, upload_approvals, mcp_launch and mcp_tools through the dispatcher, against a
// cpp-httplib peer on 127.0.0.1 and MCP servers run from tests/peers.
#include "desktop/send.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/crypto.hpp"
#include "desktop/state.hpp"
#include "desktop/support/desk.hpp"
#include "engine/oauth.hpp"
#include "model/request.hpp"
#include "support/scratch.hpp"
#include "support/serving.hpp"
#include "workspace/env.hpp"
#include "workspace/files.hpp"
#include "workspace/secrets.hpp"

namespace kestov::desktop {
namespace {
namespace stdfs = std::filesystem;
using nlohmann::json;

// The tests put this path in single quotes inside the command text, and the launch's argument list
// must show it without them.
const std::string kEverything = std::string(KESTOV_SOURCE_DIR) +
                                "/tests/peers/node_modules/@modelcontextprotocol/"
                                "server-everything/dist/index.js";

// The real keyring inside the private session of scripts/run-tests.sh, else memory.
bool in_test_session() {
  // Both variables must be set and must agree: with a session of `/tmp/s`, HOME has to be
  // `/tmp/s/home`. The null checks come first because a `std::string` cannot be built from a null
  // pointer.
  const char* session = std::getenv("KESTOV_IN_TEST_SESSION");
  const char* home = std::getenv("HOME");
  return session && home && std::string(home) == std::string(session) + "/home";
}

// What the peer saw of each request, in arrival order.
struct Seen {
  // httplib gives an empty string for a header that was not sent, so a test checks for absence by
  // comparing with "".
  std::string path, authorization, cookie, pre, body;
};

// Commands go through `call`, which works on the context `use_` points to; the peer's side of each
// exchange is collected in `seen_`. A test usually checks both the command's answer and what
// reached the peer.
class DesktopSend : public kestov::testing::CollectionScratch, protected testing::Desk {
 protected:
  void SetUp() override {
    CollectionScratch::SetUp();
    data_ = folder_ / "data";
    // Set before any command runs, so that saving a secret and reading it back use the same store.
    // Otherwise `use_` keeps the value `Desk` gave it.
    if (in_test_session()) use_ = &keyed_;
    // Recorded before the answer is written: the logger runs only after it went out, so a test
    // could read the list before the request it just sent is on it.
    server_.set_post_routing_handler([this](const httplib::Request& r, httplib::Response&) {
      // The handler runs on the server's threads while the test thread may be reading the list.
      std::lock_guard guard(lock_);
      seen_.push_back({r.path, r.get_header_value("Authorization"),
                       r.get_header_value("Cookie"), r.get_header_value("X-Pre"), r.body});
    });
    // The answer is fixed and does not depend on the request; a test script reads `token` from it.
    server_.Get("/echo", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"token":"abc","n":1})", "application/json");
    });
    // Hands back the credentials it got, as a debugging endpoint does.
    server_.Get("/mirror", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(nlohmann::json{{"auth", req.get_header_value("Authorization")}}.dump(),
                      "application/json");
    });
    server_.Get("/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "sid=s1; Path=/");
      res.set_content("in", "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
    });
    // For a multipart form the answer is the content of part `a`; otherwise it is the raw body.
    server_.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.has_file("a") ? req.get_file_value("a").content : req.body,
                      "text/plain");
    });
    port_ = serving_.start(server_);
    ASSERT_GT(port_, 0);
  }
  // The peer stops first, so no handler is still running while the fixture is taken apart.
  void TearDown() override {
    serving_.stop();
    CollectionScratch::TearDown();
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  // Returns a copy made under the lock, so the caller can index it while the server goes on
  // recording. Each call is a new snapshot, and one taken earlier does not grow.
  std::vector<Seen> seen() {
    std::lock_guard guard(lock_);
    return seen_;
  }
  // The send context around `request`, for the collection unless told otherwise.
  json context(json request, json more = json::object()) {
    // `approved` starts out empty, so a test has to pass a consent explicitly before an upload
    // from outside or a program start can go ahead.
    json args{{"request", std::move(request)}, {"globals", json::object()},
              {"changes", json::object()}, {"dir", root_.string()}, {"approved", json::array()}};
    // A key in `more` replaces the whole default value, so `changes` given here is the complete
    // set the send starts from.
    for (auto& [key, value] : more.items()) args[key] = value;
    return args;
  }
  // For calls that must succeed. A failure is recorded and the answer is still parsed, so the test
  // goes on with the error text; tests that expect an error use `call` instead.
  json ok(std::string_view name, json args) {
    const Answer got = call(name, std::move(args));
    EXPECT_TRUE(got.ok) << got.json;
    return json::parse(got.json);
  }

  httplib::Server server_;
  kestov::testing::Serving serving_;
  int port_ = 0;
  // Guards `seen_`, which the server's threads write and the test thread reads.
  std::mutex lock_;
  std::vector<Seen> seen_;
  secrets::Keychain keychain_{"dev.kestov.tests"};
  // Shares the state and the runtime with the default context and differs in its secret store. It
  // is declared after `keychain_` because members are initialised in the order of their
  // declaration.
  Context keyed_{state_, *this, keychain_, runtime_};
};

TEST_F(DesktopSend, SendsWithFolderAuthEnvironmentSecretScriptsAndAnswersTheChanges) {
  // The auth sits in the folder file and holds just a placeholder. The token has to travel from
  // the secret store through `{{token}}` into the header for the check on `authorization` to hold.
  write("_folder.yaml", "auth:\n  type: bearer\n  token: '{{token}}'\n");
  write("api/Echo.kv.yaml", "name: Echo\nmethod: GET\nurl: x\n");
  // The environment's secret goes to the store as the window saves it.
  ASSERT_TRUE(ok("save_environment",
                 {{"dir", root_.string()},
                  {"env", {{"name", "dev"},
                           {"variables", {{{"key", "token"}, {"value", "s3cret"}, {"secret", true}},
                                          {{"key", "base"}, {"value", url("")}}}}}}})
                  .is_null());
  // The scripts leave one trace each: `stamp` set before the send and sent as a header, a passing
  // and a failing test, a variable removed, and a global taken from the response.
  json request{{"name", "Echo"}, {"method", "GET"}, {"url", "{{base}}/echo"},
               {"pre_request", "pm.environment.set('stamp', 'p1');"
                               "pm.request.headers.upsert({key: 'X-Pre', value: pm.environment.get('stamp')});"
                               "console.log('pre ' + pm.info.eventName);"},
               {"tests", "pm.test('ok', () => pm.response.to.have.status(200));"
                         "pm.test('bad', () => { throw new Error('no') });"
                         "pm.environment.unset('old'); pm.globals.set('g', pm.response.json().token);"}};
  // As the window does it: the folder's settings first, then the send.
  request = ok("inherit", {{"dir", root_.string()}, {"path", "api/Echo.kv.yaml"}, {"request", request}});
  // `keep` stands for a change left by an earlier send. It has to come back in the answer, because
  // the caller passes the changes from one call to the next.
  const json answer = ok("send_request",
                         context(request, {{"env", "dev"},
                                           {"changes", {{"environment", {{"keep", "k"}}}}}}));
  const json& outcome = answer["outcome"];
  // A failing script test is a result of the send, not an error of it, so `error` stays null
  // although `bad` fails below.
  EXPECT_TRUE(outcome["error"].is_null()) << outcome;
  EXPECT_EQ(outcome["response"]["status"], 200);
  EXPECT_EQ(outcome["response"]["status_text"], "OK");
  EXPECT_EQ(outcome["tests"],
            json::parse(R"([{"name":"ok","passed":true,"error":null},
                            {"name":"bad","passed":false,"error":"no"}])"));
  EXPECT_EQ(outcome["logs"], json::array({"pre prerequest"}));
  // The removed `old` comes back as null instead of being left out, so a caller can tell a
  // deletion from a variable that was never touched. That holds even though `old` was not among
  // the changes passed in.
  EXPECT_EQ(answer["changes"].dump(),
            R"({"environment":{"keep":"k","old":null,"stamp":"p1"},"globals":{"g":"abc"}})");
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].authorization, "Bearer s3cret");
  EXPECT_EQ(seen()[0].pre, "p1");
  // The secret never reached the file.
  EXPECT_EQ(content(root_ / "environments" / "dev.env.yaml").find("s3cret"), std::string::npos);
}

// What the AI helper sends holds no value known to be secret, wherever an answer echoes it:
// neither one typed into the request nor one the send read from the keychain.
TEST_F(DesktopSend, TheAiContextOfAnEchoedSecretBlanksItWherever) {
  // This token is stored as a secret, so the request of the third case can refer to it without
  // containing it.
  ASSERT_TRUE(ok("save_environment",
                 {{"dir", root_.string()},
                  {"env", {{"name", "dev"},
                           {"variables", {{{"key", "token"}, {"value", "KEYCHAIN-S3CRET"},
                                           {"secret", true}},
                                          {{"key", "base"}, {"value", url("")}}}}}}})
                  .is_null());
  struct Case {
    std::string what;
    json auth;
    std::string secret;  // as the server echoes it
  };
  const Case cases[] = {
      {"typed bearer", {{"type", "bearer"}, {"token", "TYPED-TOKEN-3"}}, "TYPED-TOKEN-3"},
      {"typed basic", {{"type", "basic"}, {"username", "ann"}, {"password", "hunter22"}},
       "YW5uOmh1bnRlcjIy"},  // Base64 of ann:hunter22
      {"keychain bearer", {{"type", "bearer"}, {"token", "{{token}}"}}, "KEYCHAIN-S3CRET"},
  };
  // Each round sends the request, makes sure the secret came back in the response, and then asks
  // for the context built from that pair.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json request{{"name", "Mirror"}, {"method", "GET"}, {"url", "{{base}}/mirror"},
                       {"auth", c.auth}};
    const json answer = ok("send_request", context(request, {{"env", "dev"}}));
    const json& response = answer["outcome"]["response"];
    // Without this check the test would also pass if the peer had not echoed the secret at all.
    ASSERT_NE(response["body"].get<std::string>().find(c.secret), std::string::npos) << response;
    // In the keychain case the request passed here still reads `{{token}}`, and no environment is
    // named in the call, yet the value in the response must be blanked.
    const json text = ok("ai_context", {{"request", request}, {"response", response}});
    const std::string shown = text.get<std::string>();
    EXPECT_EQ(shown.find(c.secret), std::string::npos) << shown;
    // Together with the next check this shows that only the secret is cut out: the start of the
    // body and its closing quote and brace survive around the marker.
    EXPECT_NE(shown.find("body:\n{\"auth\":\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("<redacted>\"}"), std::string::npos) << shown;
  }
}

// The window's request gets the settings of the folders its file really lies in, as the
// command line's does; a path that leads out of the collection, also through a link, is
// refused with the words every command uses for it.
TEST_F(DesktopSend, InheritFollowsTheFileButNeverOutOfTheCollection) {
  write("_folder.yaml", "headers:\n  - key: X-Root\n    value: r\n");
  write("api/_folder.yaml", "headers:\n  - key: X-Api\n    value: a\n");
  write("api/Echo.kv.yaml", "name: Echo\nmethod: GET\nurl: x\n");
  // The outside file exists, so the refusals below come from where it lies and not from a missing
  // file.
  write_file(folder_ / "outside" / "x.kv.yaml", "name: x\nmethod: GET\nurl: x\n");
  // The link lies in the root folder but points into `api`. It must get the `X-Api` header too,
  // which shows that the folder of the real file decides and not the folder of the link.
  stdfs::create_symlink(root_ / "api" / "Echo.kv.yaml", root_ / "alias.kv.yaml");
  stdfs::create_symlink(folder_ / "outside" / "x.kv.yaml", root_ / "far.kv.yaml");
  const json request{{"name", "Echo"}, {"method", "GET"}, {"url", "x"}};
  for (std::string_view path : {"api/Echo.kv.yaml", "alias.kv.yaml"}) {
    SCOPED_TRACE(path);
    const json inherited =
        ok("inherit", {{"dir", root_.string()}, {"path", path}, {"request", request}});
    ASSERT_EQ(inherited["headers"].size(), 2u) << inherited;
    // The nearest folder's header comes first, the root's after it.
    EXPECT_EQ(inherited["headers"][0]["key"], "X-Api");
    EXPECT_EQ(inherited["headers"][1]["key"], "X-Root");
  }
  // One path leaves the collection by its text, the other looks harmless and leaves through the
  // link. The error repeats the path as it was passed, not the place it resolves to.
  for (std::string_view path : {"../outside/x.kv.yaml", "far.kv.yaml"}) {
    SCOPED_TRACE(path);
    const Answer refused =
        call("inherit", {{"dir", root_.string()}, {"path", path}, {"request", request}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json,
              json(fmt::format("parse error: path escapes the collection: {}", path)).dump());
  }
}

// With `path` the send applies the folder settings itself, to the request as edited: what the
// window sent after `inherit` goes out alike, and the approvals it asks for first are made of
// the same completed request, so a key they list is the key the send checks.
TEST_F(DesktopSend, APathBringsItsFolderSettingsToTheSendAndItsApprovals) {
  write("_folder.yaml", "auth:\n  type: bearer\n  token: folder-token\n"
                        "headers:\n  - key: EXTRA\n    value: from-folder\n");
  write("api/Echo.kv.yaml", "name: Echo\nmethod: GET\nurl: x\n");
  write_file(folder_ / "outside" / "x.kv.yaml", "name: x\nmethod: GET\nurl: x\n");
  // The URL differs from the one in the file, so a request that reaches the peer proves that the
  // edited request was sent and only the folder settings came from the path.
  const json edited{{"name", "Echo"}, {"method", "GET"}, {"url", url("/echo")}};
  ok("send_request", context(edited, {{"path", "api/Echo.kv.yaml"}}));
  ok("send_request", context(edited));  // without a path, as passed
  // The third send still carries `path` but no `dir`. It must go out like the one without a path,
  // hence the empty authorization for both.
  json loose = context(edited, {{"path", "api/Echo.kv.yaml"}});
  loose.erase("dir");  // a path names nothing without its folder
  ok("send_request", loose);
  ASSERT_EQ(seen().size(), 3u);
  EXPECT_EQ(seen()[0].authorization, "Bearer folder-token");
  EXPECT_EQ(seen()[1].authorization, "");
  EXPECT_EQ(seen()[2].authorization, "");

  // The two commands that prepare approvals refuse the path as the send does, so no approval is
  // offered for a request that cannot be sent.
  for (std::string_view name : {"send_request", "upload_approvals", "mcp_launch"}) {
    SCOPED_TRACE(name);
    const Answer refused = call(name, context(edited, {{"path", "../outside/x.kv.yaml"}}));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json,
              json("parse error: path escapes the collection: ../outside/x.kv.yaml").dump());
  }
  EXPECT_EQ(seen().size(), 3u);

  const json program{{"method", "MCP"}, {"url", fmt::format("node '{}' stdio", kEverything)},
                     {"mcp", {{"kind", ""}, {"tool", "echo"}, {"arguments", R"({"message":"hi"})"}}}};
  // For an MCP program the folder's header turns up as an environment variable of the launch. The
  // folder's bearer auth adds no entry, as the list holds just `EXTRA`.
  const json launch = ok("mcp_launch", context(program, {{"path", "api/Echo.kv.yaml"}}));
  EXPECT_EQ(launch["env"], json::array({json::array({"EXTRA", "from-folder"})}));
  const json completed =
      ok("inherit", {{"dir", root_.string()}, {"path", "api/Echo.kv.yaml"}, {"request", program}});
  // The key must be equal whether the command completes the request from its path or gets it
  // already completed, or else a consent given one way would not count the other way.
  EXPECT_EQ(launch["key"], ok("mcp_launch", context(completed))["key"]);
  const json sent = ok("send_request", context(program, {{"path", "api/Echo.kv.yaml"},
                                                         {"approved", {launch["key"]}}}));
  ASSERT_TRUE(sent["outcome"]["error"].is_null()) << sent;
  EXPECT_NE(sent["outcome"]["response"]["body"].get<std::string>().find("Echo: hi"),
            std::string::npos);
}

// The commands that send or inspect a request take `path` as send_request does: the folder
// settings above the file come with it (a header and an `oauth2code` auth here), the token of
// the browser login is attached the one way a send attaches it, and a path that leads out of
// the folder is the command's answer rather than a request sent without its settings.
TEST_F(DesktopSend, EveryCommandThatBuildsASendTakesThePathOfItsFile) {
  // This route is added to the running peer, before the first command of this test sends anything.
  server_.Get("/events", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("data: hi\n\n", "text/event-stream");
  });
  const std::string auth = fmt::format("  type: oauth2code\n  auth_url: {}\n  token_url: {}\n"
                                       "  client_id: c\n", url("/authorize"), url("/token"));
  write("_folder.yaml", "auth:\n" + auth + "headers:\n  - key: X-Pre\n    value: from-folder\n");
  write("api/Echo.kv.yaml", "name: Echo\nmethod: GET\nurl: x\n");
  write_file(folder_ / "outside" / "x.kv.yaml", "name: x\nmethod: GET\nurl: x\n");
  const json get{{"name", "Echo"}, {"method", "GET"}, {"url", url("/echo")}};
  const json at_file{{"path", "api/Echo.kv.yaml"}};

  // No token has been saved yet for this login.
  EXPECT_EQ(ok("oauth_status", context(get, at_file)), json(false));
  // The same login is built by hand to find the key its token is stored under. The status turning
  // true further down shows that the command, starting from the path, arrives at the same key.
  model::Request with_auth = model::Request::make("GET", url("/echo"));
  with_auth.auth = model::auth::OAuth2Code{.auth_url = url("/authorize"),
                                           .token_url = url("/token"), .client_id = "c"};
  env::Environment where = env::Environment::make();
  where.root = root_;
  auto config = oauth::config(with_auth, where);
  // Both levels of the result are checked before `(*config)->key` is read.
  ASSERT_TRUE(config && *config);
  // Saved through `use_`, because that is the store the commands read; it may be the keyring or
  // the one in memory.
  ASSERT_TRUE(oauth::save(use_->secrets, (*config)->key, {.access_token = "stored-token"}));
  EXPECT_EQ(ok("oauth_status", context(get, at_file)), json(true));
  EXPECT_EQ(ok("oauth_status", context(get)), json(false));  // without a path, as passed

  // One user for one second can send any number of requests, so the checks below do not count
  // them.
  ok("load_start", context(get, {{"path", "api/Echo.kv.yaml"}, {"users", 1}, {"seconds", 1}}));
  json events{{"name", "Events"}, {"method", "GET"}, {"url", url("/events")},
              {"headers", {{{"key", "Accept"}, {"value", "text/event-stream"}}}}};
  ok("ws_connect", context(events, {{"path", "api/Echo.kv.yaml"}, {"id", "s1"}}));
  const json mcp{{"name", "Tools"}, {"method", "MCP"}, {"url", url("/mcp")}};
  // The request fails as a command but still reaches the peer, which is enough to check the
  // headers it carried.
  EXPECT_FALSE(call("mcp_tools", context(mcp, at_file)).ok);  // the peer speaks no MCP
  std::vector<std::string> reached;
  for (const Seen& one : seen()) {
    SCOPED_TRACE(one.path);
    EXPECT_EQ(one.authorization, "Bearer stored-token");
    EXPECT_EQ(one.pre, "from-folder");
    // Repeats in a row are folded into one entry: `/echo`, `/echo`, `/events`, `/mcp` gives three
    // names. The order of the commands is checked this way without depending on how many requests
    // the load test made.
    if (reached.empty() || reached.back() != one.path) reached.push_back(one.path);
  }
  EXPECT_EQ(reached, (std::vector<std::string>{"/echo", "/events", "/mcp"}));

  ok("oauth_logout", context(get, at_file));
  EXPECT_EQ(ok("oauth_status", context(get, at_file)), json(false));

  const std::size_t before = seen().size();
  // Holds the extra arguments of all the commands below, so that none of them can fail over a
  // missing `id`, `users` or `seconds` instead of the path.
  const json outside{{"path", "../outside/x.kv.yaml"}, {"id", "s2"}, {"users", 1},
                     {"seconds", 1}};
  for (std::string_view name : {"grpc_methods", "oauth_status", "oauth_logout", "oauth_login",
                                "mcp_tools", "ws_connect", "load_start"}) {
    SCOPED_TRACE(name);
    const Answer refused = call(name, context(get, outside));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json,
              json("parse error: path escapes the collection: ../outside/x.kv.yaml").dump());
  }
  EXPECT_EQ(seen().size(), before);
}

// A file renamed by hand: the window offers the name the file holds, and that name sends and
// saves, the file staying where it is.
TEST_F(DesktopSend, TheEnvironmentTheListOffersSendsAndSaves) {
  // The file name says staging and the content says prod; the list must offer the latter.
  write("environments/staging.env.yaml",
        fmt::format("name: prod\nvariables:\n- key: base\n  value: '{}'\n", url("")));
  const json listed = ok("list_environments", {{"dir", root_.string()}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "prod");
  json request{{"method", "GET"}, {"url", "{{base}}/echo"}};
  json answer = ok("send_request", context(request, {{"env", "prod"}}));
  EXPECT_TRUE(answer["outcome"]["error"].is_null()) << answer["outcome"];
  EXPECT_EQ(answer["outcome"]["response"]["status"], 200);

  // The edit keeps `base` and adds a secret, so the save has to change both the file and the
  // secret store.
  const json edited{{"name", "prod"},
                    {"variables", {{{"key", "base"}, {"value", url("")}},
                                   {{"key", "token"}, {"value", "s3cret"}, {"secret", true}}}}};
  ASSERT_TRUE(ok("save_environment", {{"dir", root_.string()}, {"env", edited}, {"previous", "prod"}})
                  .is_null());
  // Saving under the name `prod` must not create a second file next to the one that already holds
  // that environment.
  EXPECT_FALSE(stdfs::exists(root_ / "environments" / "prod.env.yaml"));
  EXPECT_NE(content(root_ / "environments" / "staging.env.yaml").find("key: token"),
            std::string::npos);
  request["auth"] = {{"type", "bearer"}, {"token", "{{token}}"}};
  answer = ok("send_request", context(request, {{"env", "prod"}}));
  EXPECT_TRUE(answer["outcome"]["error"].is_null()) << answer["outcome"];
  ASSERT_EQ(seen().size(), 2u);
  // The secret saved under the name `prod` is found again by a send that names `prod`, although
  // the file is still called staging.
  EXPECT_EQ(seen()[1].authorization, "Bearer s3cret");
}

TEST_F(DesktopSend, RunProblemsComeBackInsideTheOutcome) {
  struct Case { json request; json more; std::string error; };
  // The problems arise at three stages: in the script, while reading the environment, and on
  // connecting. The last error is left empty because every text starts with the empty string, so
  // for it just the presence of an error is checked.
  const Case cases[] = {
      {{{"method", "GET"}, {"url", url("/echo")}, {"pre_request", "throw new Error('boom')"}},
       json::object(), "pre-request script failed: Error: boom"},
      {{{"method", "GET"}, {"url", url("/echo")}}, {{"env", "nowhere"}},
       "io error: No such file or directory (os error 2)"},
      {{{"method", "GET"}, {"url", "http://127.0.0.1:1/"}}, json::object(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const json answer = ok("send_request", context(c.request, c.more));
    EXPECT_TRUE(answer["outcome"]["response"].is_null());
    ASSERT_TRUE(answer["outcome"]["error"].is_string());
    const std::string error = answer["outcome"]["error"];
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    // The changes keep their full shape when the send fails, so a caller can read both parts
    // without checking first.
    EXPECT_EQ(answer["changes"].dump(), R"({"environment":{},"globals":{}})");
  }
  // `env` without `dir` reads no environment: the send goes ahead.
  json plain = context({{"method", "GET"}, {"url", url("/missing")}}, {{"env", "nowhere"}});
  plain.erase("dir");
  const json answer = ok("send_request", plain);
  // A 404 is a response like any other; `outcome` reports an error only when there is no response.
  EXPECT_EQ(answer["outcome"]["response"]["status"], 404);
  EXPECT_EQ(answer["outcome"]["response"]["status_text"], "Not Found");
  EXPECT_FALSE(answer.contains("error"));
}

TEST_F(DesktopSend, CookiesStayWithTheirFolderAcrossCallsAndRestarts) {
  ok("send_request", context({{"method", "GET"}, {"url", url("/login")}}));
  ok("send_request", context({{"method", "GET"}, {"url", url("/echo")}}));
  // The same peer and the same path, but another folder: the cookie belongs to the folder it was
  // received in, not just to the host.
  json other = context({{"method", "GET"}, {"url", url("/echo")}}, {{"dir", (folder_ / "other").string()}});
  ok("send_request", other);
  // mcp_tools and the other inspecting commands never touch the folder's jar; a load test
  // keeps its own.
  ASSERT_EQ(seen().size(), 3u);
  EXPECT_EQ(seen()[1].cookie, "sid=s1");
  EXPECT_EQ(seen()[2].cookie, "");
  // The file name is the SHA-256 of the folder's path, so each folder has its own file and the
  // test can work out which one to read.
  const stdfs::path file = data_ / "cookies" / (crypto::sha256_hex(root_.string()) + ".json");
  EXPECT_NE(content(file).find("sid=s1"), std::string::npos);

  // The new state has nothing in memory, so the cookie sent next can only come from the file in
  // the data folder.
  State restarted;  // a new program run over the same data folder
  Context later{restarted, *this, store_, runtime_};
  use_ = &later;
  ok("send_request", context({{"method", "GET"}, {"url", url("/echo")}}));
  EXPECT_EQ(seen().back().cookie, "sid=s1");
}

TEST_F(DesktopSend, ACookieFileThatCannotBeWrittenStillAnswersTheOutcome) {
  stdfs::create_directories(data_);
  write_file(data_ / "cookies", "a file where the folder should be");
  // `/login` sets a cookie, which gives the send something to save. The command still succeeds,
  // with the failure beside the outcome under `error`.
  const Answer got = call("send_request", context({{"method", "GET"}, {"url", url("/login")}}));
  ASSERT_TRUE(got.ok) << got.json;
  const json answer = json::parse(got.json);
  EXPECT_EQ(answer["outcome"]["response"]["status"], 200);
  EXPECT_TRUE(answer["changes"].is_object());
  ASSERT_TRUE(answer["error"].is_string());
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("io error: ")) << answer["error"];
  // The failed save does not make the request go out a second time.
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(DesktopSend, AnOutsideUploadNeedsItsListedApproval) {
  const stdfs::path outside = write_file(folder_ / "outside" / "photo.png", "12345");
  write("inside.txt", "in");
  // One file lies outside the collection and the other inside it, named by a relative path. Only
  // the first may appear in the approvals.
  json request{{"method", "POST"}, {"url", url("/upload")},
               {"form", {{{"key", "a"}, {"value", outside.string()}, {"file", true}},
                         {{"key", "b"}, {"value", "inside.txt"}, {"file", true}}}}};
  const json listed = ok("upload_approvals", context(request));
  // The key is made for the file and the server's address without the path `/upload`, which is
  // also what `server` shows.
  const std::string key = files::upload(outside, fmt::format("http://127.0.0.1:{}", port_)).key;
  EXPECT_EQ(listed, json::array({{{"path", outside.string()},
                                  {"server", fmt::format("http://127.0.0.1:{}", port_)},
                                  {"key", key}}}));

  const json refused = ok("send_request", context(request));
  EXPECT_EQ(refused["outcome"]["error"],
            outside.string() + " is outside the collection folder. Approve sending it in the "
                               "app, or pass --allow-files on the command line");
  // The refusal comes before the connection: not even the inside file reached the peer.
  EXPECT_TRUE(seen().empty());

  // The braces make a list with one key, the form in which `approved` is expected.
  const json sent = ok("send_request", context(request, {{"approved", {key}}}));
  EXPECT_TRUE(sent["outcome"]["error"].is_null()) << sent;
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(sent["outcome"]["response"]["body"], "12345");

  // A relative path without a folder is the locate text, answered as the command's error.
  json loose = context({{"method", "PUT"}, {"url", url("/upload")}, {"body_file", "inside.txt"}});
  // With no folder to resolve it against, a relative path cannot be found, and the command itself
  // fails instead of listing nothing.
  loose.erase("dir");
  const Answer got = call("upload_approvals", loose);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.json, json("inside.txt: open a folder, or give the full path of the file").dump());
}

TEST_F(DesktopSend, AnMcpProgramStartsOnlyWithItsListedApproval) {
  // The spaces around the command and the quotes around the script path are there on purpose: the
  // launch must come out as exactly three arguments.
  json request{{"method", "MCP"}, {"url", fmt::format("  node '{}' stdio ", kEverything)},
               {"headers", {{{"key", "EXTRA"}, {"value", "{{v}}"}, {"enabled", true}}}},
               {"mcp", {{"kind", ""}, {"tool", "echo"}, {"arguments", R"({"message":"hi"})"}}}};
  // The header's value comes from a global, so the test can later change the launch without
  // touching the request.
  json args = context(request, {{"globals", {{"v", "1"}}}});
  const json launch = ok("mcp_launch", args);
  EXPECT_EQ(launch["command"], json::array({"node", kEverything, "stdio"}));
  EXPECT_EQ(launch["env"], json::array({json::array({"EXTRA", "1"})}));
  const std::string key = launch["key"];
  EXPECT_EQ(key.size(), 64u);

  const std::string approval =
      "MCP: this request starts a program on your computer. Approve it in the app, or pass "
      "--allow-commands on the command line";
  // The same refusal arrives in two places: `send_request` puts it inside the outcome, while
  // `mcp_tools` has no outcome and answers it as the command's own error.
  EXPECT_EQ(ok("send_request", args)["outcome"]["error"], approval);
  const Answer unlisted = call("mcp_tools", args);
  EXPECT_EQ(unlisted.json, json(approval).dump());

  args["approved"] = {key};
  const json sent = ok("send_request", args);
  ASSERT_TRUE(sent["outcome"]["error"].is_null()) << sent;
  EXPECT_NE(sent["outcome"]["response"]["body"].get<std::string>().find("Echo: hi"),
            std::string::npos);

  // Another header value is another launch: the earlier consent no longer holds.
  args["globals"]["v"] = "2";
  EXPECT_NE(ok("mcp_launch", args)["key"], key);
  EXPECT_EQ(ok("send_request", args)["outcome"]["error"], approval);

  // A web address starts no program, so there is nothing to approve and the answer is null.
  request["url"] = "https://mcp.example.com/mcp";
  EXPECT_TRUE(ok("mcp_launch", context(request)).is_null());
}

TEST_F(DesktopSend, McpToolsListsWhatServerEverythingOffers) {
  json request{{"method", "MCP"}, {"url", fmt::format("node '{}' stdio", kEverything)}};
  const std::string key = ok("mcp_launch", context(request))["key"];
  const json listed = ok("mcp_tools", context(request, {{"approved", {key}}}));
  ASSERT_TRUE(listed.is_array());
  // These point into `listed`, which stays unchanged for the rest of the test.
  const json* echo = nullptr;
  const json* resource = nullptr;
  const json* prompt = nullptr;
  std::vector<std::string> kinds;
  for (const json& entry : listed) {
    EXPECT_EQ(entry.size(), 6u);
    const std::string kind = entry["kind"];
    // Only a change of kind adds an entry, so the comparison below also proves that the entries
    // come grouped; a tool listed after a resource would make the list longer.
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
    if (kind == "tool" && entry["name"] == "echo") echo = &entry;
    if (kind == "resource" && !resource) resource = &entry;
    // A prompt without arguments would prove nothing about the sample, so the first one that has
    // some is taken.
    if (kind == "prompt" && !entry["arguments"].empty() && !prompt) prompt = &entry;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"tool", "resource", "prompt"}));
  ASSERT_TRUE(echo && resource && prompt);
  // The sample is ready to edit: the tool's argument is there with an empty value, indented by two
  // spaces.
  EXPECT_EQ((*echo)["sample"], "{\n  \"message\": \"\"\n}");
  EXPECT_TRUE((*echo)["uri"].is_null());
  // For a resource the name is its address, and there are no arguments to fill in, hence the empty
  // sample.
  EXPECT_EQ((*resource)["uri"], (*resource)["name"]);
  EXPECT_EQ((*resource)["sample"], "");
  // The expected sample has every argument of the prompt set to an empty string. It is compared as
  // parsed JSON, so layout and key order do not matter.
  json names = json::object();
  for (const json& name : (*prompt)["arguments"]) names[name.get<std::string>()] = "";
  EXPECT_EQ(json::parse((*prompt)["sample"].get<std::string>()), names);
}

TEST_F(DesktopSend, McpToolsErrorsWithTheServersOwnWordsStayOnOneLine) {
  const std::string fixture = std::string(KESTOV_SOURCE_DIR) + "/tests/peers/mcp-fixture.mjs";
  // The fixture's last eight standard-error lines, the last one cut to 300 characters.
  std::string lines;
  for (int i = 3; i <= 9; ++i) lines += fmt::format("; line {}", i);
  lines += "; line 10 " + std::string(292, 'x');
  struct Case { std::string command, error; };
  const Case cases[] = {
      {fmt::format("node '{}' stdio exit", fixture), "MCP: the server exited" + lines},
      {"sh -c 'read message'", "MCP: the server exited"},
      {fmt::format("node '{}' stdio refuse", fixture),
       "MCP: the server refused to start: no configuration found; run the setup first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const json request{{"method", "MCP"}, {"url", c.command}};
    // Each command text needs its own key, taken before the call; without it the answer would be
    // the approval text instead of the server's error.
    const std::string key = ok("mcp_launch", context(request))["key"];
    const Answer got = call("mcp_tools", context(request, {{"approved", {key}}}));
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.json, json(c.error).dump());
  }
}

TEST_F(DesktopSend, ArgumentsAreReadInTheirOrder) {
  struct Case { std::string_view name; json args; std::string error; };
  // The first case lacks everything but the error names `request`, so that argument is read before
  // the others. The second lacks `approved` and also `dir`, and the missing folder is not what it
  // reports. The third shows that a value of the wrong type gets a different text from a missing
  // one.
  const Case cases[] = {
      {"send_request", json::object(),
       "invalid args `request` for command `send_request`: command send_request missing "
       "required key request"},
      {"send_request", {{"request", {{"method", "GET"}, {"url", "u"}}}, {"globals", json::object()},
                        {"changes", json::object()}},
       "invalid args `approved` for command `send_request`: command send_request missing "
       "required key approved"},
      {"mcp_tools", {{"request", {{"method", "MCP"}, {"url", "u"}}}, {"globals", json::object()},
                     {"changes", json::object()}, {"approved", "k"}},
       "invalid args `approved` for command `mcp_tools`: invalid type: string \"k\", expected "
       "a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const Answer got = call(c.name, c.args);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.json, json(c.error).dump());
  }
}

}  // namespace
}  // namespace kestov::desktop
