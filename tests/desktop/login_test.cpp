// The browser login through the dispatcher, against oauth2-mock-server from tests/peers. The
// browser is a fake opener that follows the address as a browser would (the authorization
// page redirects back to our loopback listener), so every byte of the redirect is real.
#include "desktop/login.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "desktop/state.hpp"
#include "model/forms.hpp"
#include "model/request.hpp"
#include "support/live_desk.hpp"
#include "support/node_peer.hpp"

namespace kestov::desktop {
namespace {

std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// A port nobody listens on right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A connection to the listener on `port` that sends nothing; -1 when it cannot connect.
int silent_connection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The state parameter of an authorization URL, as written there.
std::string state_of(std::string_view address) {
  auto page = url::parse(address);
  const std::string query = page ? page->query.value_or("") : "";
  for (std::string_view rest = query; !rest.empty();) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    if (pair.starts_with("state=")) return std::string(pair.substr(6));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return "";
}

// One GET without following redirects: the status, the Location and the body.
struct Got {
  int status = 0;
  std::string location;
  std::string body;
};
Got fetch(const std::string& address) {
  auto parsed = url::parse(address);
  if (!parsed) return {};
  httplib::Client client(parsed->hostname(), parsed->port_or_default().value_or(80));
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  client.set_url_encode(false);  // sent as a browser sends the redirect: "+" stays "+"

  auto answer = client.Get(parsed->target());
  if (!answer) return {};
  return {answer->status, answer->get_header_value("Location"), answer->body};
}

class Login : public testing::LiveDesk {
 protected:
  static void SetUpTestSuite() { peer_ = new kestov::testing::NodePeer("oauth_server.mjs"); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    LiveDesk::SetUp();
    ASSERT_NE(peer_->port(), 0) << "the OAuth peer did not start";
    port_ = free_port();
  }
  void TearDown() override {
    for (auto& thread : browsing_) thread.join();
    LiveDesk::TearDown();
  }

  // The browser: what it should do with the address it is asked to open, on a thread of its
  // own, as a real browser comes back later.
  Result<void> open_url(std::string_view address) override {
    std::lock_guard lock(browser_mutex_);
    opened_.emplace_back(address);
    if (browse_) browsing_.emplace_back(browse_, std::string(address));
    return {};
  }
  // Follows the authorization page's redirect to the listener; keeps the listener's page.
  void follow() {
    std::lock_guard lock(browser_mutex_);
    browse_ = [this](std::string address) {
      const Got authorize = fetch(address);
      const Got back = fetch(authorize.location);
      std::lock_guard lock(browser_mutex_);
      pages_.push_back(back.body);
    };
  }

  model::Request request(std::string redirect = "") const {
    auto r = model::Request::make("GET", "https://api.example/data");
    model::auth::OAuth2Code code;
    code.auth_url = peer_->url("http", "/authorize?audience=api");
    code.token_url = peer_->url("http", "/token");
    code.client_id = "kestov";
    code.scope = "read write";
    code.redirect_uri =
        redirect.empty() ? fmt::format("http://localhost:{}/cb", port_) : std::move(redirect);
    r.auth = code;
    return r;
  }
  static nlohmann::json args(const model::Request& r) {
    return {{"request", nlohmann::json::parse(json::dump(model::to_json_value(r)))},
            {"globals", nlohmann::json::object()},
            {"changes", nlohmann::json::object()}};
  }
  static std::vector<nlohmann::json> token_requests() {
    httplib::Client client("127.0.0.1", peer_->port());
    auto answer = client.Get("/seen");
    if (!answer) return {};
    return nlohmann::json::parse(answer->body).get<std::vector<nlohmann::json>>();
  }
  // Waits (bounded) until the browser was asked to open `count` pages in all.
  void wait_opened(std::size_t count) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(browser_mutex_);
        if (opened_.size() >= count) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static kestov::testing::NodePeer* peer_;
  int port_ = 0;
  std::mutex browser_mutex_;
  std::function<void(std::string)> browse_;
  std::vector<std::string> opened_;
  std::vector<std::string> pages_;
  std::vector<std::thread> browsing_;
};
kestov::testing::NodePeer* Login::peer_ = nullptr;

TEST_F(Login, LogsInWithPkceStoresTheTokensAndLogsOut) {
  const auto r = request();
  EXPECT_EQ(call("oauth_status", args(r)).json, "false");
  follow();
  ASSERT_EQ(call("oauth_login", args(r)).json, "null");
  EXPECT_EQ(call("oauth_status", args(r)).json, "true");

  ASSERT_EQ(opened_.size(), 1u);
  auto page = url::parse(opened_[0]);
  ASSERT_TRUE(page);
  // The authorization URL keeps its own query and appends ours in order, scope last.
  const std::string query = page->query.value_or("");
  EXPECT_TRUE(query.starts_with(fmt::format(
      "audience=api&response_type=code&client_id=kestov&redirect_uri=http%3A%2F%2Flocalhost%3A{}"
      "%2Fcb&state=",
      port_)))
      << query;
  EXPECT_TRUE(query.ends_with("&code_challenge_method=S256&scope=read+write")) << query;
  EXPECT_EQ(pages_, (std::vector<std::string>{"Logged in. You can close this tab and return to Kestov."}));
  const auto tokens = token_requests();
  ASSERT_FALSE(tokens.empty());
  const auto& form = tokens.back();
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["redirect_uri"], fmt::format("http://localhost:{}/cb", port_));
  EXPECT_EQ(form["code_verifier"].get<std::string>().size(), 43u);
  EXPECT_EQ(form["client_id"], "kestov");
  // Tokens reach the secret store only: no event, no answer carries them.
  EXPECT_TRUE(recorded().empty());

  EXPECT_EQ(call("oauth_logout", args(r)).json, "null");
  EXPECT_EQ(call("oauth_status", args(r)).json, "false");
  EXPECT_EQ(call("oauth_logout", args(r)).json, "null");  // nothing stored: still no error
}

TEST_F(Login, TheListenerTakesOnlyItsPathAndStateThenOneAnswer) {
  std::vector<Got> answers;
  browse_ = [&](std::string address) {
    const std::string state = state_of(address);
    const std::string base = fmt::format("http://127.0.0.1:{}", port_);
    answers.push_back(fetch(base + "/favicon.ico"));
    answers.push_back(fetch(base + "/cb?state=wrong&code=stolen"));
    answers.push_back(fetch(base + "/cb?code=stolen"));
    answers.push_back(fetch(base + "/cb?state=" + state +
                          "&error=access_denied&error_description=User+denied"));
    answers.push_back(fetch(base + "/cb?state=" + state + "&code=late"));  // nobody listens now
  };
  EXPECT_EQ(call("oauth_login", args(request())).json, json_text("OAuth login failed: User denied"));
  for (auto& thread : browsing_) thread.join();
  browsing_.clear();
  ASSERT_EQ(answers.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, 404);
    EXPECT_EQ(answers[i].body, "Not found");
  }
  EXPECT_EQ(answers[3].status, 200);
  EXPECT_EQ(answers[3].body, "Login failed. Return to Kestov to see why.");
  EXPECT_EQ(answers[4].status, 0);
  EXPECT_EQ(call("oauth_status", args(request())).json, "false");
}

TEST_F(Login, CancellingEndsAWaitingLoginAndFreesItsPort) {
  auto first = start("oauth_login", args(request()));
  wait_opened(1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("oauth_cancel", nlohmann::json::object()).json, "null");
  ASSERT_EQ(first.wait_for(testing::kAnswerBound), std::future_status::ready);
  EXPECT_EQ(first.get().json, json_text("login cancelled"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // A newer login cancels the older one waiting on the same port, and then binds it.
  auto second = start("oauth_login", args(request()));
  wait_opened(2);
  follow();
  EXPECT_EQ(call("oauth_login", args(request())).json, "null");
  ASSERT_EQ(second.wait_for(testing::kAnswerBound), std::future_status::ready);
  EXPECT_EQ(second.get().json, json_text("login cancelled"));
}

TEST_F(Login, TheNextLoginOnTheSamePortListensAtOnce) {
  // Each login ends with the redirect's connection closed on the listener's side first, which
  // leaves it in TIME_WAIT on the port for a minute.
  const auto deny = [this](std::string address) {
    const std::string base = fmt::format("http://127.0.0.1:{}", port_);
    fetch(base + "/favicon.ico");
    fetch(base + "/cb?state=" + state_of(address) + "&error=access_denied");
  };
  follow();
  ASSERT_EQ(call("oauth_login", args(request())).json, "null");
  ASSERT_EQ(call("oauth_login", args(request())).json, "null") << "right after a login";
  browse_ = deny;
  ASSERT_EQ(call("oauth_login", args(request())).json, json_text("OAuth login failed: access_denied"));
  follow();
  ASSERT_EQ(call("oauth_login", args(request())).json, "null") << "right after a denied login";
  EXPECT_EQ(opened_.size(), 4u);

  // The port is still its own while a login listens: nothing binds beside it.
  browse_ = nullptr;
  auto waiting = start("oauth_login", args(request()));
  wait_opened(5);
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(other);
  EXPECT_EQ(call("oauth_cancel", nlohmann::json::object()).json, "null");
  ASSERT_EQ(waiting.wait_for(testing::kAnswerBound), std::future_status::ready);
}

TEST_F(Login, AConnectionThatSendsNothingDelaysNeitherTheRedirectNorACancel) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPrompt = std::chrono::milliseconds(900);
  std::vector<int> silent;
  const auto close_silent = [&silent] {
    for (int fd : silent) ::close(fd);
    silent.clear();
  };

  // Waiting for the browser: a connection that says nothing, then a request for another path,
  // answered at once; then another silent one, and a cancel that ends the login at once.
  auto waiting = start("oauth_login", args(request()));
  wait_opened(1);
  silent.push_back(silent_connection(port_));
  auto began = Clock::now();
  const Got other = fetch(fmt::format("http://127.0.0.1:{}/favicon.ico", port_));
  EXPECT_EQ(other.status, 404);
  EXPECT_LT(Clock::now() - began, kPrompt) << "the other request waited for the silent one";
  silent.push_back(silent_connection(port_));
  began = Clock::now();
  EXPECT_EQ(call("oauth_cancel", nlohmann::json::object()).json, "null");
  ASSERT_EQ(waiting.wait_for(kPrompt), std::future_status::ready) << "the cancel waited";
  EXPECT_EQ(waiting.get().json, json_text("login cancelled"));
  close_silent();

  // The redirect itself, after a silent connection.
  Clock::duration redirect_took{};
  browse_ = [&](std::string address) {
    silent.push_back(silent_connection(port_));
    const Got authorize = fetch(address);
    const auto sent = Clock::now();
    const Got back = fetch(authorize.location);
    redirect_took = Clock::now() - sent;
    std::lock_guard lock(browser_mutex_);
    pages_.push_back(back.body);
  };
  EXPECT_EQ(call("oauth_login", args(request())).json, "null");
  for (auto& thread : browsing_) thread.join();
  browsing_.clear();
  close_silent();
  EXPECT_EQ(pages_, (std::vector<std::string>{"Logged in. You can close this tab and return to Kestov."}));
  EXPECT_LT(redirect_took, kPrompt) << "the redirect waited for the silent connection";
}

TEST_F(Login, RefusesSettingsItCannotUse) {
  auto basic = model::Request::make("GET", "https://api.example/data");
  basic.auth = model::auth::Basic{"u", "p"};
  EXPECT_EQ(call("oauth_status", args(basic)).json, "false");
  EXPECT_EQ(call("oauth_logout", args(basic)).json, "null");

  const std::string shape =
      json_text("OAuth: the redirect URL must look like http://127.0.0.1:8765/callback");
  auto plain_auth = request();
  std::get<model::auth::OAuth2Code>(*plain_auth.auth).auth_url = "http://login.example/authorize";
  auto no_id = request();
  std::get<model::auth::OAuth2Code>(*no_id.auth).client_id = "";
  struct Case {
    model::Request request;
    std::string answer;
  };
  const Case cases[] = {
      {basic, json_text("choose OAuth 2.0 (browser login) under Authorization")},
      {no_id, json_text("OAuth: enter the client ID")},
      {plain_auth, json_text("OAuth: the authorization URL must use https")},
      {request("http://127.0.0.1/cb"), shape},
      {request("http://127.0.0.1:80/cb"), shape},
      {request("https://127.0.0.1:9000/cb"), shape},
      {request("http://login.example:9000/cb"), shape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(call("oauth_login", args(c.request)).json, c.answer);
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(Login, APortInUseIsNamedWithTheSystemsReason) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_EQ(call("oauth_login", args(request())).json,
            json_text(fmt::format("OAuth: cannot listen on port {} (Address already in use). Close "
                               "what is using it, or change the redirect URL",
                               port_)));
  ::close(fd);
}

}  // namespace
}  // namespace kestov::desktop
