// What goes on the wire and what is taken from it: framing headers, connections left in doubt,
// content codings, trailers, API keys across origins, proxy variables and failure texts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/cookies.hpp"
#include "engine/http.hpp"
#include "engine/support/peers.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"
#include "support/loopback.hpp"

namespace kestov::http {
namespace {

using peers::run;

// A server that answers every request head with bytes the test writes by hand, so it can
// send what no well-behaved server library would. It counts the connections it accepted.
class RawServer {
 public:
  // The socket is already listening and both fields are set before the thread starts, so
  // accept_loop() sees a valid descriptor and a test can connect as soon as the constructor
  // returns.
  explicit RawServer(std::function<std::string(const std::string& head)> answer)
      : answer_(std::move(answer)) {
    const kestov::testing::Listening listening = kestov::testing::listen_loopback();
    listener_ = listening.fd;
    port_ = listening.port;
    thread_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: accept_loop() is what adds to workers_, so it is joined before the workers
  // are walked, and the listener is closed once nobody polls it. The loops notice stop_ within
  // about 50 ms when idle.
  ~RawServer() {
    stop_ = true;
    thread_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd fd{listener_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stop_ again. A plain blocking accept would keep the
      // destructor waiting in join() when no client comes.
      if (::poll(&fd, 1, 50) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      // Counting happens before the worker starts, so by the time a client holds an answer its
      // connection is included in connections().
      ++connections_;
      workers_.emplace_back([this, client] { serve(client); });
    }
  }
  // Answers each request head on the connection until the peer closes or the server stops.
  void serve(int client) {
    // Bytes are kept between reads, so a head split over two reads is still found, and two heads
    // in one read get an answer each. Request bodies are not skipped: whatever follows the blank
    // line is taken as the start of the next head, so this server suits requests without a body.
    std::string buffer;
    char chunk[4096];
    while (!stop_) {
      pollfd fd{client, POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      // Zero means the peer closed the connection and a negative value an error; either one ends
      // this worker.
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (auto end = buffer.find("\r\n\r\n"); end != std::string::npos;
           end = buffer.find("\r\n\r\n")) {
        // The head starts with the request line and leaves out the blank line. The four bytes of
        // that blank line are erased along with it.
        const std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        const std::string reply = answer_(head);
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
    ::close(client);
  }

  // Called from the worker threads, so with several connections open it may run more than once at
  // the same time. Whatever it captures must outlive the server.
  std::function<std::string(const std::string&)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  // Filled by the accept thread and read by the destructor after that thread has ended, which is
  // why it needs no lock.
  std::vector<std::thread> workers_;
};

// Compares names exactly and returns the first match. The tests ask in lower case, although the
// raw servers write names such as Content-Encoding, so they also rely on the response holding
// lower-case names.
std::optional<std::string> header(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// A test's sends share one context_, so what an exchange leaves behind, such as cookies, can reach
// the next one. GoogleTest builds a new fixture for each test.
class HttpWire : public ::testing::Test {
 protected:
  Result<Response> send(const model::Request& request) {
    return run(http::send(request, context_));
  }
  env::Environment context_ = env::Environment::make();
};

TEST_F(HttpWire, FramingComesFromTheBodyNeverFromTheHeaderList) {
  peers::Server server;
  server.http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(fmt::format("{}|{}", req.body, req.get_header_value("Content-Length")),
                    "text/plain");
  });
  server.http().Get("/next", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("next", "text/plain");
  });
  server.start();
  struct Case {
    std::string name, value;
    std::string outcome;  // the echo, or the error text
  };
  // The body is the six bytes "abcdef". A Content-Length of 6 agrees and goes through, while 2, 50
  // and "six" are refused before sending, whatever the case of the header name. Transfer-Encoding
  // is dropped, and the server still sees a length of 6.
  const Case cases[] = {
      {"Content-Length", "6", "abcdef|6"},
      {"content-length", "2",
       "request failed: builder error: the Content-Length header says 2 bytes but the body "
       "has 6: remove the header, the length is taken from the body"},
      {"Content-Length", "50",
       "request failed: builder error: the Content-Length header says 50 bytes but the body "
       "has 6: remove the header, the length is taken from the body"},
      {"Content-Length", "six",
       "request failed: builder error: the Content-Length header says six bytes but the body "
       "has 6: remove the header, the length is taken from the body"},
      {"Transfer-Encoding", "chunked", "abcdef|6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value);
    auto request = model::Request::make("POST", server.url("/echo"));
    request.body = "abcdef";
    request.headers.push_back({c.name, c.value});
    auto response = send(request);
    // The body or the error text is compared with the same field, so a row that should fail but
    // succeeds shows up as a mismatch too.
    EXPECT_EQ(response ? response->body : to_string(response.error()), c.outcome);
    // Whatever the first exchange did, the next request of the run gets its own answer.
    auto next = send(model::Request::make("GET", server.url("/next")));
    ASSERT_TRUE(next) << to_string(next.error());
    EXPECT_EQ(next->body, "next");
  }
}

TEST_F(HttpWire, AConnectionThatGotMoreThanItsAnswerIsNotReused) {
  // The answer to /first promises two bytes, "ok", and is followed by a whole second response that
  // nobody asked for. A client that kept the connection could take "forged" as the answer to
  // /second.
  RawServer server([](const std::string& head) {
    const bool first = head.find("GET /first") == 0;
    return std::string(first ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                               "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged"
                             : "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nmine");
  });
  auto first = send(model::Request::make("GET", server.url("/first")));
  ASSERT_TRUE(first) << to_string(first.error());
  EXPECT_EQ(first->body, "ok");
  auto second = send(model::Request::make("GET", server.url("/second")));
  ASSERT_TRUE(second) << to_string(second.error());
  EXPECT_EQ(second->body, "mine");
  // Two connections show that the doubtful one was given up, and not merely emptied and used
  // again.
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpWire, UnknownContentCodingsKeepTheBodyAsReceived) {
  // The second value puts a known coding next to an unknown one. The body is plain "hello", so
  // undoing gzip alone would fail; one unknown name has to leave the whole body alone.
  for (std::string coding : {"UTF-8", "gzip, x-unheard-of", "identity"}) {
    SCOPED_TRACE(coding);
    RawServer server([&](const std::string&) {
      return fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: {}\r\nContent-Length: 5\r\n\r\n"
                         "hello",
                         coding);
    });
    auto response = send(model::Request::make("GET", server.url("/")));
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");
    EXPECT_EQ(header(*response, "content-encoding"), coding);
  }
}

TEST_F(HttpWire, TrailersAreNeitherHeadersNorCookies) {
  RawServer server([](const std::string&) {
    // The chunk of three bytes carries "abc", and the zero chunk ends the body. The fields after
    // it are trailers: a second Set-Cookie and X-Late.
    return std::string(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: Set-Cookie, X-Late\r\n"
        "Set-Cookie: head=1\r\n\r\n3\r\nabc\r\n0\r\nSet-Cookie: tail=1\r\nX-Late: yes\r\n\r\n");
  });
  context_.cookies = std::make_shared<cookies::Jar>();
  auto response = send(model::Request::make("GET", server.url("/")));
  ASSERT_TRUE(response) << to_string(response.error());
  EXPECT_EQ(response->body, "abc");
  EXPECT_EQ(header(*response, "x-late"), std::nullopt);
  EXPECT_EQ(header(*response, "set-cookie"), "head=1");
  // The two cookies have different names, so a jar that took in the trailer would answer with both
  // head and tail.
  EXPECT_EQ(context_.cookies->cookies(server.url("/")), "head=1");
}

TEST_F(HttpWire, ApiKeyHeadersStayWithTheirOrigin) {
  // Declared before the server that redirects to it, so it is destroyed after that server, whose
  // handler refers to it.
  peers::Server other;
  other.http().Get("/seen", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(fmt::format("key={}", req.get_header_value("X-Key")), "text/plain");
  });
  peers::Server server;
  server.http().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url("/seen"), 302);
  });
  server.http().Get("/near", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/seen", 302);
  });
  server.http().Get("/seen", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(fmt::format("key={}", req.get_header_value("X-Key")), "text/plain");
  });
  other.start();
  server.start();
  // The two servers differ in port, which is enough to make them different origins. /away leads to
  // the other one and arrives with an empty key, while /near stays on the same server and still
  // carries k1.
  for (auto [path, seen] : {std::pair{"/away", "key="}, std::pair{"/near", "key=k1"}}) {
    SCOPED_TRACE(path);
    auto request = model::Request::make("GET", server.url(path));
    request.auth = model::auth::ApiKey{"X-Key", "k1", false};
    auto response = send(request);
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->body, seen);
  }
}

TEST_F(HttpWire, UpperCaseHttpProxyVariableIsHonoured) {
  peers::Server origin;
  origin.http().Get("/via", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("through", "text/plain");
  });
  origin.start();
  peers::Proxy proxy;
  // The value is copied, because the pointer from getenv may stop being valid once the environment
  // changes. nullopt keeps an unset variable apart from an empty one.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto http_proxy = saved("http_proxy");
  const auto upper = saved("HTTP_PROXY");
  const auto no_proxy = saved("NO_PROXY");
  const auto lower_no_proxy = saved("no_proxy");
  ::unsetenv("http_proxy");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  ::setenv("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port()).c_str(), 1);
  // The .test domain is reserved and has no public hosts, so the request is expected to get its
  // answer through the proxy and not by a direct connection.
  const std::string address = fmt::format("http://origin.test:{}/via", origin.port());
  auto response = send(model::Request::make("GET", address));
  const auto restore = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  // The variables are put back before the first ASSERT, which leaves the test on failure and would
  // otherwise pass the changed environment on to later tests in this process.
  restore("http_proxy", http_proxy);
  restore("HTTP_PROXY", upper);
  restore("NO_PROXY", no_proxy);
  restore("no_proxy", lower_no_proxy);
  ASSERT_TRUE(response) << to_string(response.error());
  EXPECT_EQ(response->body, "through");
  const auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  // A proxy receives the full address in the request line, where an origin server would see just
  // the path /via.
  EXPECT_EQ(seen[0], fmt::format("GET {} HTTP/1.1", address));
}

TEST_F(HttpWire, LibraryNamesKeepTheirCaseInFailureTexts) {
  peers::Server plain;  // a TLS handshake with a plain HTTP server fails inside OpenSSL
  plain.http().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  plain.start();
  auto response =
      send(model::Request::make("GET", fmt::format("https://127.0.0.1:{}/", plain.port())));
  ASSERT_FALSE(response);
  const std::string text = to_string(response.error());
  EXPECT_TRUE(text.starts_with("request failed: error sending request: ")) << text;
  EXPECT_NE(text.find("OpenSSL/"), std::string::npos) << text;
  // "openSSL" is what lowering the first letter of the library's name gives, so this catches a
  // text that was adjusted to follow a colon.
  EXPECT_EQ(text.find("openSSL"), std::string::npos) << text;
}

TEST(HttpGraphQl, VariablesAreSentAsWritten) {
  const env::Environment context = env::Environment::make();
  struct Case { std::string variables, body; };
  const Case cases[] = {
      {R"({ "id": 12345678901234567890123, "x": 1.50, "n": -98765432109876543210 })",
       R"({"query":"{ a }","variables":{"id":12345678901234567890123,"x":1.50,"n":-98765432109876543210}})"},
      {"[ 1 ,\n 2 ]", R"({"query":"{ a }","variables":[1,2]})"},
      {R"({"s": "a  b\" \u00e9"})", R"({"query":"{ a }","variables":{"s":"a  b\" \u00e9"}})"},
      {" null ", R"({"query":"{ a }"})"},
      {"   ", R"({"query":"{ a }"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variables);
    auto body = graphql_body({"{ a }", c.variables}, context);
    ASSERT_TRUE(body) << to_string(body.error());
    EXPECT_EQ(*body, c.body);
  }
}

}  // namespace
}  // namespace kestov::http
