// The team account commands against a fake account server on 127.0.0.1 that records every
// request, and a second one on another port that a redirect points to.
#include "desktop/account.hpp"

#include <chrono>
#include <ctime>
#include <functional>
#include <condition_variable>
#include <algorithm>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "desktop/support/desk.hpp"
#include "support/serving.hpp"
#include "team/cloud.hpp"

namespace kestov::desktop {
namespace {

using nlohmann::json;

// Answers each path with the answer last set for it, whatever the method.
class AccountServer {
 public:
  // The order of the members matters: on() and the 404 fallback fill them by position.
  struct Reply {
    int status = 200;
    std::string body;
    httplib::Headers headers;
    bool held = false;  // answered only once release() is called
  };
  // `authorization` is empty when the request had no such header, so a test can compare it with ""
  // to show that no session was sent.
  struct Seen {
    std::string method, path, body, authorization;
  };

  // One handler serves every method and path. It holds the lock from start to end except while it
  // waits for a release, so requests are recorded one at a time and in order, while a held one
  // does not block the rest.
  AccountServer() {
    const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock guard(lock_);
      // Recorded before the answer is looked up, so calls to unknown paths and calls still being
      // held are seen as well.
      seen_.push_back({request.method, request.path, request.body,
                       request.get_header_value("Authorization")});
      auto found = replies_.find(request.path);
      // A copy, not a reference into the map: the wait below gives up the lock, and on() may
      // replace the entry in the meantime.
      const Reply reply =
          found == replies_.end() ? Reply{404, R"({"error":"no such call"})", {}} : found->second;
      if (reply.held) {
        ++holding_;
        // The wait ends after 30 seconds even without a release, so a failed test cannot hang
        // here. Once set, released_ stays set, and held replies that are asked for later go out at
        // once.
        changed_.wait_for(guard, std::chrono::seconds(30), [this] { return released_; });
      }
      // Ends the connection after each answer, so every call opens a new one and no idle
      // connection is left when the server stops.
      response.set_header("Connection", "close");
      response.status = reply.status;
      for (const auto& [name, value] : reply.headers) response.set_header(name, value);
      response.set_content(reply.body, "application/json");
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    server_.Delete(".*", handle);
    server_.Patch(".*", handle);
    port_ = serving_.start(server_);
  }
  // Held handlers are let go first; otherwise stop() could have to wait for one that still has
  // most of its 30 seconds to run. Both steps happen in the destructor's body, while the lock and
  // the maps those handlers use still exist.
  ~AccountServer() {
    release();
    serving_.stop();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Setting a path again replaces its answer, which lets one test walk through many replies from
  // the same address.
  void on(const std::string& path, int status, std::string body, httplib::Headers headers = {},
          bool held = false) {
    std::lock_guard guard(lock_);
    replies_[path] = {status, std::move(body), std::move(headers), held};
  }
  // Whether a held reply's request has come.
  bool holding() {
    std::lock_guard guard(lock_);
    // Counts the held requests that have ever come and never goes down, so it stays true after the
    // release.
    return holding_ > 0;
  }
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<Seen> seen() {
    std::lock_guard guard(lock_);
    return seen_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int holding_ = 0;
  bool released_ = false;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
  httplib::Server server_;
  kestov::testing::Serving serving_;
  int port_ = 0;
};

class AccountCommands : public ::testing::Test, protected testing::Desk {
 protected:
  // Both plain results and error messages come as a JSON string, and this takes the quotes off.
  // Any other JSON, such as null or an object, makes get throw and so fails the test.
  static std::string text(const Answer& answer) { return json::parse(answer.json).get<std::string>(); }
  // `name` is JSON so that it can be null, which means log in; a string, even an empty one, means
  // sign up. With no server given, the fixture's own address is sent with a slash at the end, so
  // each such sign-in also checks that the slash is dropped before the address becomes part of the
  // keychain key.
  Answer sign_in(const json& name, std::string server = "") {
    return call("account_sign_in", json{{"server", server.empty() ? server_.origin() + "/" : server},
                                        {"email", "ana@example.com"},
                                        {"password", "hunter2-secret"},
                                        {"name", name},
                                        {"invite", "inv-1"}});
  }
  Answer account_call(std::string method, std::string path, json body = nullptr) {
    return call("account_call",
                json{{"server", server_.origin()}, {"method", method}, {"path", path}, {"body", body}});
  }
  // The key under which the session is kept: the word cloud, a line break and the server's origin
  // with no slash at the end.
  std::string account() const { return "cloud\n" + server_.origin(); }

  AccountServer server_;
};

TEST(CloudAddresses, ServerOriginsAndTeamSyncAddresses) {
  struct Case { std::string_view address; std::string_view answer; };
  const std::string_view refused = "use an https:// server address, or http:// only for this machine";
  // An address with no scheme gets https. Case, the default port 443, outer spaces and slashes at
  // the end are evened out, so one server has one spelling. Plain http passes only for this
  // machine, and a path, query, fragment or user name is refused.
  const Case cases[] = {
      {"teams.example.com/", "https://teams.example.com"},
      {"  HTTPS://Teams.Example.com:443//  ", "https://teams.example.com"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"http://example.com", refused},
      {"https://example.com/api", refused},
      {"https://example.com?x=1", refused},
      {"https://example.com#top", refused},
      {"https://ana@example.com", refused},
      {"ftp://example.com", refused},
      {"", "the server address is not a URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = cloud::check_url(c.address);
    EXPECT_EQ(got ? *got : to_string(got.error()), c.answer);
  }
  struct Team { std::string_view server, team, answer; };
  // The accepted ids consist of hexadecimal digits, so the x in "0x12" rules it out. The last two
  // rows fix the order of the checks: with a bad id and a bad address the id is reported, and the
  // address only once the id is good. The scheme carries over, https to wss and http to ws.
  const Team teams[] = {
      {"https://teams.example.com", "ABCdef09", "wss://teams.example.com/sync/ABCdef09"},
      {"http://127.0.0.1:8080/", "0aF3", "ws://127.0.0.1:8080/sync/0aF3"},
      {"https://teams.example.com", "", "not a team"},
      {"https://teams.example.com", "0x12", "not a team"},
      {"http://example.com", "x", "not a team"},
      {"http://example.com", "12", refused},
  };
  for (const Team& t : teams) {
    SCOPED_TRACE(t.team);
    auto got = cloud::sync_url(t.server, t.team);
    EXPECT_EQ(got ? *got : to_string(got.error()), t.answer);
  }
}

TEST_F(AccountCommands, SignInLogsInOrSignsUpAndKeepsTheSessionInTheKeychainOnly) {
  server_.on("/api/login", 200, R"({"token":"sess-1","user":{"name":"ana"}})");
  server_.on("/api/signup", 200, R"({"token":"sess-2"})");
  const Answer login = sign_in(nullptr);
  ASSERT_TRUE(login.ok) << login.json;
  // The answer is the server's origin; the token itself is not handed back to the caller.
  EXPECT_EQ(text(login), server_.origin());
  EXPECT_EQ(store_.items.at(account()), "sess-1");
  // An empty name is still a name: this goes to the sign-up path, and its session replaces the one
  // stored by the login.
  const Answer signup = sign_in("");
  ASSERT_TRUE(signup.ok) << signup.json;
  EXPECT_EQ(store_.items.at(account()), "sess-2");

  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/login");
  EXPECT_EQ(seen[0].authorization, "");
  // The members are in byte order, and the null name of the login arrives as an empty string.
  EXPECT_EQ(seen[0].body,
            R"({"email":"ana@example.com","invite":"inv-1","name":"","password":"hunter2-secret"})");
  EXPECT_EQ(seen[1].path, "/api/signup");
  // Events are another way out of the command, so none of them may carry either session.
  for (const auto& [name, payload] : events_) EXPECT_EQ(payload.find("sess-"), std::string::npos);
}

TEST_F(AccountCommands, SignInFailuresSayWhatTheServerSaid) {
  struct Case { int status; std::string body; std::string error; };
  // An error text sent by the server is passed on as it is. A reply that is not usable JSON leads
  // to the question about the address, with the status in words, while a JSON object whose `token`
  // is missing or not a string counts as no session.
  const Case cases[] = {
      {401, R"({"error":"sign in again"})", "sign in again"},
      {200, "", "the server answered 200 OK: is the address right?"},
      {200, R"({"user":"ana"})", "the server sent no session"},
      {200, R"({"token":7})", "the server sent no session"},
      {502, "<html>bad gateway</html>", "the server answered 502 Bad Gateway: is the address right?"},
      {599, "null", "the server answered 599 <unknown status code>: is the address right?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server_.on("/api/login", c.status, c.body);
    const Answer got = sign_in(nullptr);
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(text(got), c.error);
    EXPECT_FALSE(store_.items.contains(account()));
  }
  const Answer bad = sign_in(nullptr, "http://example.com");
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(text(bad), "use an https:// server address, or http:// only for this machine");
}

TEST_F(AccountCommands, ARedirectElsewhereIsAnErrorAndTheOtherPortGetsNothing) {
  AccountServer other;
  other.on("/api/login", 200, R"({"token":"stolen"})");
  other.on("/api/teams", 200, R"([])");
  // Status 307 asks the client to repeat the same method and body at the new address, so following
  // it would hand the password to the other server. The 302 below tests the same for a call that
  // carries the session.
  server_.on("/api/login", 307, "", {{"Location", other.origin() + "/api/login"}});
  server_.on("/api/teams", 302, "", {{"Location", other.origin() + "/api/teams"}});
  const std::string error = "the server sent the call on to another address (" + other.origin() +
                            "): enter that address as the server";
  const Answer in = sign_in(nullptr);
  ASSERT_FALSE(in.ok);
  EXPECT_EQ(text(in), error);
  EXPECT_FALSE(store_.items.contains(account()));

  // Stored by hand because the sign-in above failed, and without a session the next call would be
  // answered without being sent.
  store_.items[account()] = "sess-1";
  const Answer teams = account_call("GET", "/api/teams");
  ASSERT_FALSE(teams.ok);
  EXPECT_EQ(text(teams), error);
  EXPECT_TRUE(other.seen().empty()) << "neither the password nor the token went on";

  // A redirect on the same server is not followed either: it is an answer outside 2xx.
  server_.on("/api/me", 301, "", {{"Location", "/api/me2"}});
  const Answer same = account_call("GET", "/api/me");
  ASSERT_FALSE(same.ok);
  EXPECT_EQ(text(same), "the server answered 301 Moved Permanently: is the address right?");
}

TEST_F(AccountCommands, CallsCarryTheSessionAndFollowTheirRules) {
  EXPECT_EQ(account_call("GET", "/api/teams").json, "null") << "signed out: null, nothing sent";
  EXPECT_TRUE(server_.seen().empty());

  store_.items[account()] = "sess-1";
  server_.on("/api/teams", 200, R"({"teams":[{"id":"0aF3","name":"core"}],"b":1})");
  const Answer teams = account_call("PUT", "/api/teams", json{{"name", "core"}});
  ASSERT_TRUE(teams.ok) << teams.json;
  // The server sent `teams` before `b`; the answer is written out again with its members in byte
  // order.
  EXPECT_EQ(teams.json, R"({"b":1,"teams":[{"id":"0aF3","name":"core"}]})");
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].authorization, "Bearer sess-1");
  EXPECT_EQ(seen[0].body, R"({"name":"core"})");

  struct Case { std::string method, path, error; };
  // A path must start with "/api/", slash included, which is why "/apix/teams" and "/api" both
  // fail. A query, a fragment, a backslash or a step up with dots is refused too, as is a method
  // that is empty or holds a space.
  const Case cases[] = {
      {"GET", "/api/a/../b", "not an account call"}, {"GET", "/api/a?b", "not an account call"},
      {"GET", "/api/a#b", "not an account call"},    {"GET", "/api/a\\b", "not an account call"},
      {"GET", "/apix/teams", "not an account call"}, {"GET", "/api", "not an account call"},
      // The URL reader takes an escaped dot for a dot and drops tabs and line breaks: each of
      // these would reach /admin with the session.
      {"GET", "/api/%2e%2e/admin", "not an account call"},
      {"GET", "/api/%2E./admin", "not an account call"},
      {"GET", "/api/.%2e/admin", "not an account call"},
      {"GET", "/api/%2E%2e", "not an account call"},
      {"GET", "/api/.\t./admin", "not an account call"},
      {"GET", "/api/.\n./admin", "not an account call"},
      {"GE T", "/api/teams", "invalid method: GE T"}, {"", "/api/teams", "invalid method: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer got = account_call(c.method, c.path);
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(text(got), c.error);
  }
  // Still only the PUT from above: each refused call failed before anything was sent.
  EXPECT_EQ(server_.seen().size(), 1u);

  server_.on("/api/", 200, R"({"ok":true})");
  EXPECT_TRUE(account_call("GET", "/api/").ok) << "the bare prefix passes";

  // A new password brings a new session, stored and never answered.
  server_.on("/api/password", 200, R"({"token":"sess-2"})");
  const Answer password = account_call("POST", "/api/password", json{{"password", "new"}});
  ASSERT_TRUE(password.ok);
  // The token is taken out of the reply before it is answered, and nothing else was in it.
  EXPECT_EQ(password.json, "{}");
  EXPECT_EQ(store_.items.at(account()), "sess-2");

  server_.on("/api/people", 401, R"({"error":"sign in again"})");
  // A 401 gives the same null as being signed out, and the stored session is dropped.
  EXPECT_EQ(account_call("GET", "/api/people").json, "null");
  EXPECT_FALSE(store_.items.contains(account()));
}

TEST_F(AccountCommands, LargeRepliesAreReadInTimeToTheirSize) {
  store_.items[account()] = "sess-1";
  // One object of many members, and many objects of a few, with members in byte order already
  // so the answer is the reply's own text. Reading either used to cost each value a look
  // through the values before it: four times the reply took sixteen times as long.
  const auto object_of = [](std::size_t bytes) {
    std::string text = "{";
    // Adds members such as "m0000012":12 until the size is reached. The padding with zeros makes
    // byte order the same as counting order, and the last comma is then overwritten by the closing
    // brace.
    for (int i = 0; text.size() < bytes; ++i) text += fmt::format(R"("m{:07}":{},)", i, i);
    text.back() = '}';
    return text;
  };
  const auto array_of = [](std::size_t bytes) {
    std::string text = "[";
    while (text.size() < bytes) text += R"({"id":"0aF3","n":1.5,"name":"core","on":true},)";
    text.back() = ']';
    return text;
  };
  // Processor time of the whole test program, so a busy machine does not count.
  const auto seconds_for = [this](const std::string& body) {
    server_.on("/api/big", 200, body);
    const std::clock_t began = std::clock();
    const Answer got = account_call("GET", "/api/big");
    const double seconds = double(std::clock() - began) / CLOCKS_PER_SEC;
    // Comparing the text as well makes sure the time measured is that of a full and correct read,
    // not of an early failure.
    EXPECT_TRUE(got.ok && got.json == body) << got.json.substr(0, 200);
    return seconds;
  };
  for (const auto& make : {std::function<std::string(std::size_t)>(object_of),
                           std::function<std::string(std::size_t)>(array_of)}) {
    const double small = seconds_for(make(512u << 10));
    const double large = seconds_for(make(2u << 20));
    // The large reply is four times the small one, so work in proportion to size takes about 4
    // times as long and quadratic work about 16; the limit of 8 lies between. The floor of 0.05
    // seconds allows the large one at least 0.4, so tiny, noisy times cannot fail the test.
    EXPECT_LT(large, 8 * std::max(small, 0.05)) << small << " s, then " << large << " s";
  }
}

TEST_F(AccountCommands, AReplyPastItsCapFailsAndHoldsUpNothing) {
  store_.items[account()] = "sess-1";
  // One byte over the limit. Brackets around spaces are a valid empty JSON array, so nothing but
  // the size can make this call fail.
  std::string huge(cloud::kMaxReplyBytes + 1, ' ');
  huge.front() = '[';
  huge.back() = ']';
  server_.on("/api/huge", 200, std::move(huge));
  const Answer got = account_call("GET", "/api/huge");
  ASSERT_FALSE(got.ok);
  EXPECT_EQ(text(got), fmt::format("request failed: request or response body error: the response "
                                   "body is larger than {} bytes",
                                   cloud::kMaxReplyBytes));

  // A call the server holds back leaves the others free: one answers while it waits.
  server_.on("/api/slow", 200, R"({"slow":true})", {}, true);
  server_.on("/api/teams", 200, R"([])");
  std::optional<Answer> slow, quick;
  // Uses dispatch with a callback, so that two calls can be under way at once. The answer is
  // written through a reference, so the optional passed in must live until the callback has run.
  const auto start = [&](std::string path, std::optional<Answer>& into) {
    const json args{{"server", server_.origin()}, {"method", "GET"}, {"path", path},
                    {"body", nullptr}};
    dispatch(context_, {"account_call", kestov::json::from_value(args),
                        [&into](Answer answer) { into = std::move(answer); }});
  };
  runtime_.restart();
  start("/api/slow", slow);
  // Up to 3000 turns of 10 ms, about 30 seconds at most. The second call starts only when the
  // first is known to be held; otherwise a quick answer would prove nothing.
  for (int i = 0; i < 3000 && !server_.holding(); ++i) {
    runtime_.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(server_.holding());
  start("/api/teams", quick);
  for (int i = 0; i < 3000 && !quick; ++i) runtime_.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->json, "[]");
  // Still empty after the other call has been answered, which shows that the two do not queue
  // behind each other.
  EXPECT_FALSE(slow) << "the held call is still waiting";
  server_.release();
  for (int i = 0; i < 3000 && !slow; ++i) runtime_.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->json, R"({"slow":true})");
}

TEST_F(AccountCommands, SignOutNeverFailsBecauseOfTheServer) {
  const auto sign_out = [&](std::string server) {
    return call("account_sign_out", json{{"server", server}});
  };
  EXPECT_EQ(sign_out(server_.origin()).json, "null");
  EXPECT_TRUE(server_.seen().empty()) << "no session: nothing sent";

  store_.items[account()] = "sess-1";
  // The server's failure is not reported: sign-out succeeds and the session is removed from the
  // keychain all the same.
  server_.on("/api/logout", 500, R"({"error":"database down"})");
  const Answer out = sign_out(server_.origin());
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_FALSE(store_.items.contains(account()));
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/logout");
  EXPECT_EQ(seen[0].authorization, "Bearer sess-1");
  EXPECT_EQ(seen[0].body, "{}");

  // A server that is gone: the session is still forgotten here.
  std::string gone;
  {
    // Started only to get an address and gone at the end of the block, so nothing of this test
    // listens on that port afterwards.
    AccountServer closed;
    gone = closed.origin();
  }
  store_.items["cloud\n" + gone] = "sess-9";
  EXPECT_TRUE(sign_out(gone).ok);
  EXPECT_FALSE(store_.items.contains("cloud\n" + gone));
  // A malformed or refused address is the caller's mistake, not the server's, and is still an
  // error.
  EXPECT_EQ(text(sign_out("http://example.com")),
            "use an https:// server address, or http:// only for this machine");
}

TEST_F(AccountCommands, SyncUrlIsAnsweredAtOnce) {
  // Worked out from the arguments alone: the address given is not the fake server's, and the
  // missing scheme is taken as https, which becomes wss.
  const Answer got = call("account_sync_url", json{{"server", "teams.example.com"}, {"team", "0aF3"}});
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(text(got), "wss://teams.example.com/sync/0aF3");
  EXPECT_EQ(text(call("account_sync_url", json{{"server", "teams.example.com"}, {"team", "team-1"}})),
            "not a team");
}

}  // namespace
}  // namespace kestov::desktop
