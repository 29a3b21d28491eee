// The redirect loop: limits, method rewriting, uploads, credentials across origins, and the
// cookie jar asked on every hop.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/cookies.hpp"
#include "engine/http.hpp"
#include "engine/support/peers.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov::http {
namespace {

using peers::run;

// Runs two local servers, so that a redirect can stay on its origin or leave it. Both answer /seen
// with a line describing the request that arrived, which lets a test check what the last hop
// carried. A fresh fixture per test means that no cookie passes from one test to the next.
class HttpRedirect : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.http();
    // /chain/n answers with n redirects before the final text: /chain/2 goes to /chain/1, then
    // /chain/0, which says `end`.
    s.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) return res.set_content("end", "text/plain");
      res.set_redirect(fmt::format("/chain/{}", n - 1), 302);
    });
    for (int code : {301, 302, 303, 307, 308}) {
      s.Post(fmt::format("/{}", code), [code](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/seen", code);
      });
    }
    // An empty body leaves two blanks after the method, as in `GET  [] auth= cookie=`.
    const auto seen = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(fmt::format("{} {} [{}] auth={} cookie={}", req.method, req.body,
                                  req.get_header_value("Content-Type"),
                                  req.get_header_value("Authorization"),
                                  req.get_header_value("Cookie")),
                      "text/plain");
    };
    s.Get("/seen", seen);
    // POST is needed too, since 307 and 308 arrive here with their method kept.
    s.Post("/seen", seen);
    s.Get("/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=s1; Path=/");
      res.set_redirect("/seen", 302);
    });
    // The other server's address is worked out when the request comes in, by which time `SetUp`
    // has started that server.
    s.Get("/away", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(other_.url("/seen"), 302);
    });
    s.Get("/near", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/seen", 302);
    });
    other_.http().Get("/seen", seen);
    server_.start();
    other_.start();
    context_.cookies = std::make_shared<cookies::Jar>();
  }

  Result<Response> send(const model::Request& request) {
    return run(http::send(request, context_));
  }

  peers::Server server_;
  peers::Server other_;  // another port: another origin
  env::Environment context_ = env::Environment::make();
};

TEST_F(HttpRedirect, FollowsAtMostTenRedirects) {
  auto ten = send(model::Request::make("GET", server_.url("/chain/10")));
  ASSERT_TRUE(ten) << to_string(ten.error());
  EXPECT_EQ(ten->body, "end");
  // /chain/11 needs one redirect more than the limit, and the send then fails as a whole instead
  // of returning the last 302.
  auto eleven = send(model::Request::make("GET", server_.url("/chain/11")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(to_string(eleven.error()), "request failed: error following redirect: too many redirects");
}

TEST_F(HttpRedirect, RewritesTheMethodByStatus) {
  struct Case { int code; std::string body; };
  // After 301, 302 and 303 the POST turns into a GET and loses both body and Content-Type; 307 and
  // 308 repeat it unchanged.
  const Case cases[] = {
      {301, "GET  [] auth= cookie="},
      {302, "GET  [] auth= cookie="},
      {303, "GET  [] auth= cookie="},
      {307, "POST data [text/plain] auth= cookie="},
      {308, "POST data [text/plain] auth= cookie="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto request = model::Request::make("POST", server_.url(fmt::format("/{}", c.code)));
    request.headers = {{"Content-Type", "text/plain"}};
    request.body = "data";
    auto response = send(request);
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->body, c.body);
  }
}

TEST_F(HttpRedirect, UploadsAndRedirectsOffReturnTheRedirect) {
  // A form is not sent a second time: its 307 comes back as the response, though the plain body in
  // the test above is repeated for the same status.
  auto form = model::Request::make("POST", server_.url("/307"));
  form.form = {{"a", "b"}};
  auto off = model::Request::make("GET", server_.url("/chain/1"));
  off.settings = model::Settings{std::nullopt, false};
  for (const auto& request : {form, off}) {
    SCOPED_TRACE(request.url);
    auto response = send(request);
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_GE(response->status, 300);
    EXPECT_LT(response->status, 400);
  }
}

TEST_F(HttpRedirect, CredentialsTheUserSetStayWithTheirOrigin) {
  struct Case { std::string path; std::string body; };
  // Both the Cookie header and the bearer token are dropped once the port changes, while the hop
  // within the same server keeps them.
  const Case cases[] = {
      {"/near", "GET  [] auth=Bearer t cookie=mine=1"},
      {"/away", "GET  [] auth= cookie="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto request = model::Request::make("GET", server_.url(c.path));
    request.headers = {{"Cookie", "mine=1"}};
    request.auth = model::auth::Bearer{"t"};
    auto response = send(request);
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->body, c.body);
  }
}

TEST_F(HttpRedirect, CookiesSetMidRedirectGoWithTheNextHop) {
  auto response = send(model::Request::make("GET", server_.url("/login")));
  ASSERT_TRUE(response) << to_string(response.error());
  // The jar has to take in Set-Cookie before the next hop is built, or this hop would arrive
  // without the cookie.
  EXPECT_EQ(response->body, "GET  [] auth= cookie=session=s1");
  EXPECT_EQ(context_.cookies->list().size(), 1u);
  // The jar is the session's: a later send carries the cookie.
  auto later = send(model::Request::make("GET", server_.url("/seen")));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->body, "GET  [] auth= cookie=session=s1");
}

TEST_F(HttpRedirect, WithoutAJarNoCookieIsKept) {
  // An empty pointer is a valid state for `send`: the redirect is still followed, and the cookie
  // from /login is forgotten.
  context_.cookies.reset();
  auto response = send(model::Request::make("GET", server_.url("/login")));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "GET  [] auth= cookie=");
}

}  // namespace
}  // namespace kestov::http
