// The load test's own HTTP/1.1 client next to libcurl: the same bytes on the wire for a table
// of requests, the same statuses and error texts for a table of answers, and its connections.

#include "runs/load_client.hpp"
#include "support/loopback.hpp"
#include "support/serving.hpp"
#include "support/streamed.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/text.hpp"
#include "engine/cookies.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov::load {
namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the peer does with one request: writes `bytes`, then closes the connection, keeps it
// for the next request, or holds it open without a word until the peer goes.
struct Reply {
  // May be empty: with Close the client then meets a connection that ends without an answer, with
  // Hold one that stays silent.
  std::string bytes;
  // Keep is the default, so a Reply made from bytes alone leaves the connection open.
  enum class Then { Keep, Close, Hold } then = Then::Keep;
};

// The two bytes of "ok" match the Content-Length, so a client knows where the answer ends without
// a close and can use the connection again.
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A hand-written HTTP/1.1 server on 127.0.0.1 that records each request as it came (its head
// and a Content-Length body) and answers the nth request of its life with `answer(n)`.
class RawPeer {
 public:
  // The socket is already listening and port_ is set before the accepting thread starts, so url()
  // is valid as soon as the constructor returns and a client that connects early waits in the
  // listen queue.
  explicit RawPeer(std::function<Reply(std::size_t)> answer) : answer_(std::move(answer)) {
    const testing::Listening listening = testing::listen_loopback();
    listener_ = listening.fd;
    port_ = listening.port;
    accepting_ = std::thread([this] { accept_loop(); });
  }
  // The accepting thread is joined first because it is the one that adds to workers_; once it is
  // gone the vector no longer changes and can be walked. The listener is closed last, since
  // accept_loop polls it until it ends.
  ~RawPeer() {
    stop_ = true;
    accepting_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  // Returns a copy taken under the lock, so a test can index and compare it while workers go on
  // recording.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  // Every wait is a short poll, and no loop outlives kMaxPolls of them.
  static constexpr int kPollMs = 10;
  // 3000 polls of 10 ms let an idle loop last about 30 seconds, so a test that goes wrong ends
  // instead of hanging in the destructor's joins.
  static constexpr int kMaxPolls = 3000;

  void accept_loop() {
    for (int i = 0; i < kMaxPolls && !stop_; ++i) {
      pollfd fd{listener_, POLLIN, 0};
      // A timeout (0) and an error (-1) both go back to the loop's condition, which is how a set
      // stop_ is noticed within about 10 ms.
      if (::poll(&fd, 1, kPollMs) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      // Counted before the worker starts, so by the time a client has an answer its connection is
      // already in connections().
      ++connections_;
      workers_.emplace_back([this, client] { serve(client); });
    }
  }

  // The length of the first whole request in `buffer`, or 0 while it is incomplete.
  static std::size_t complete(const std::string& buffer) {
    // The head ends at the first blank line. `end` is the offset of the CRLF pair that closes it,
    // so the body starts at end + 4.
    const auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::size_t body = 0;
    // Lowered so that a Content-Length in any case is found; `buffer` itself keeps the bytes as
    // they came, since the tests compare them.
    const std::string head = text::ascii_lower(buffer.substr(0, end));
    // The leading CRLF ties the match to the start of a header line, so a name that merely ends in
    // "content-length" is not taken for it. A request without the header counts as having no body.
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of "\r\ncontent-length:": 2 + 14 + 1. std::stoul skips the space after
      // the colon and stops at the next line's CR, so "Content-Length: 5" gives 5.
      body = std::stoul(head.substr(at + 17));
    }
    // With the blank line at offset 100 and a length of 5 the request is whole from 109 bytes on,
    // and 109 is returned even if more has arrived. A whole request is at least 4 bytes long, so 0
    // can stand for "incomplete".
    return buffer.size() >= end + 4 + body ? end + 4 + body : 0;
  }

  // Runs on a thread of its own for each accepted connection and owns `client`, which it closes on
  // the way out of the loop, whatever ended it.
  void serve(int client) {
    std::string buffer;
    char chunk[4096];
    for (int i = 0; i < kMaxPolls && !stop_; ++i) {
      pollfd fd{client, POLLIN, 0};
      if (::poll(&fd, 1, kPollMs) <= 0) continue;
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      // 0 means the client closed its side, a negative value that the read failed; neither leaves
      // anything to answer.
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      const std::size_t size = complete(buffer);
      if (size == 0) continue;
      std::size_t number = 0;
      {
        // Number and record are taken under one lock, so a request's number is its index in
        // requests_ even when two connections deliver at once. The count runs over the peer's
        // whole life, not per connection: a second request on a new connection is still number 1.
        std::lock_guard lock(mutex_);
        number = requests_.size();
        requests_.push_back(buffer.substr(0, size));
      }
      // Removes just the recorded request; bytes that came after it stay at the front of the
      // buffer for the next round.
      buffer.erase(0, size);
      // Called outside the lock and after the request was recorded, so a client that has its
      // answer can rely on finding the request in requests(). The function runs on worker threads
      // and must cope with being called from several of them.
      const Reply reply = answer_(number);
      ::send(client, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      if (reply.then == Reply::Then::Close) break;
      if (reply.then == Reply::Then::Hold) {
        // The socket is not read here, so a client that hangs up goes unnoticed; the destructor's
        // stop_ ends the hold, or the limit of about 30 seconds does. That is far longer than the
        // 200 ms the timeout cases allow.
        for (int j = 0; j < kMaxPolls && !stop_; ++j) {
          std::this_thread::sleep_for(milliseconds(kPollMs));  // the peer's silence, not a wait
        }
        break;
      }
    }
    ::close(client);
  }

  std::function<Reply(std::size_t)> answer_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor's thread sets it while the accepting thread and the workers read
  // it without the mutex.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  // Guards requests_; mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread accepting_;
  // Touched by the accepting thread while that runs, and by the destructor after joining it, so it
  // needs no lock.
  std::vector<std::thread> workers_;
};

// Runs `task` on `io` until it is done; the context keeps the connection's time-limit wait,
// so it is never run until it is out of work.
template <class T>
T finish(asio::io_context& io, asio::awaitable<T> task) {
  // Stays empty until the task has delivered a value, which together with `failure` tells the loop
  // below whether to go on.
  std::optional<T> out;
  std::exception_ptr failure;
  io.restart();  // a context that ran out of work stays stopped until then
  // The handler writes to this function's locals by reference; it runs inside the run_one_for
  // calls below, on the calling thread, so no lock is needed.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  // Each turn runs at most one handler or waits up to 10 ms, so 6000 turns end within about a
  // minute of waiting. The loop stops as soon as the task is done and leaves a pending timer of
  // the connection in the context.
  for (int i = 0; i < 6000 && !out && !failure; ++i) io.run_one_for(milliseconds(10));
  // An exception from the coroutine comes out in the caller, where gtest reports it as the test's
  // failure, instead of being lost in the context.
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("the task did not finish");
  return std::move(*out);
}

// Brings a status and an error down to one string, such as "200" or "request failed: ...", so the
// two roads can be compared with a single EXPECT_EQ.
std::string text_of(const Result<std::uint16_t>& outcome) {
  return outcome ? std::to_string(*outcome) : to_string(outcome.error());
}

// One request, prepared as a load test prepares it, sent through libcurl and through the
// test's own client on one connection that stays open between its requests.
class LoadClient : public ::testing::Test {
 protected:
  // The client is made from context_ as well as from the request, so a test sets or resets
  // context_.cookies before it calls this.
  http::BuiltRequest prepare(const model::Request& request) {
        auto client = http::client(context_, request);
        EXPECT_TRUE(client) << to_string(client.error());
        auto prepared = finish(io_, http::build(*client, request, context_));
        EXPECT_TRUE(prepared) << to_string(prepared.error());
        return std::move(*prepared);
  }

  // The reference the own client is measured against: one prepared request sent whole by libcurl
  // and reduced to its status or its error.
  Result<std::uint16_t> by_libcurl(const http::BuiltRequest& prepared) {
    auto response = finish(io_, http::send_prepared(prepared));
    if (!response) return fail(std::move(response).error());
    return response->status;
  }

  // Through the test's own client; `bytes` must be there, or the test fails.
  Result<std::uint16_t> by_own(const http::BuiltRequest& prepared) {
    // Three outcomes are possible: an error for a request that is refused, an empty value for one
    // that is left to libcurl, and the bytes to write. The last is the one this helper accepts.
    auto bytes = bytes_of(prepared);
    EXPECT_TRUE(bytes) << to_string(bytes.error());
    if (!bytes || !*bytes) return fail(Error::message("no bytes for the test's own client"));
    // Opened on the first call and kept for later ones, together with its road, which is made from
    // that first request. A test that changes the peer or the request has to call
    // connection_.reset() first, or the call would go out on the old road.
    if (!connection_) {
      auto road = Road::open(prepared, **bytes);
      EXPECT_NE(road, nullptr);
      connection_.emplace(io_.get_executor(), road, false);
    }
    return finish(io_, connection_->exchange(prepared, **bytes, Clock::now()));
  }

  asio::io_context io_;
  env::Environment context_ = env::Environment::make();
  std::optional<Connection> connection_;  // goes before the context
};

// No expected text is written down: libcurl's request, as the peer recorded it, is the
// expectation. Both clients talk to the same peer because its port is part of the request.
TEST_F(LoadClient, WritesTheBytesLibcurlWrites) {
  RawPeer peer([](std::size_t) { return Reply{std::string(kOk)}; });
  const auto make = [&](std::string method, std::string_view path) {
    return model::Request::make(std::move(method), peer.url(path));
  };
  struct Case {
    std::string name;
    model::Request request;
  };
  std::vector<Case> cases;
  cases.push_back({"GET", make("GET", "/users")});
  // The method is given in lower case here, and the address has an escape, an empty value and a
  // fragment, so each is compared as libcurl sends it.
  cases.push_back({"query and fragment", make("get", "/search?q=a%20b&x=1&empty=#part")});
  // Dot segments and a bare "?" are parts of an address that a URL parser may rewrite or drop.
  cases.push_back({"empty query", make("GET", "/a/../b/?")});
  cases.push_back({"no path", make("GET", "")});
  {
    auto json = make("POST", "/items");
    json.headers = {{"Content-Type", "application/json"}};
    json.body = R"({"name": "kestov", "tags": ["a", "b"]})";
    cases.push_back({"POST with a JSON body", json});
  }
  {
    auto form = make("POST", "/login");
    form.headers = {{"content-type", "application/x-www-form-urlencoded"}};
    form.body = "user=a%40b&pass=x+y";
    cases.push_back({"POST with a form body", form});
  }
  cases.push_back({"POST without a body", make("POST", "/empty")});
  {
    auto put = make("PUT", "/raw");
    // No Content-Type is given, so a default added by one client alone would show up as a
    // difference.
    put.body = "no type";
    cases.push_back({"PUT without a content type", put});
  }
  {
    auto multipart = make("POST", "/upload");
    multipart.form = {{"field", "value"}, {"off", "x", false, false}};
    cases.push_back({"multipart form", multipart});
  }
  {
    auto graphql = make("POST", "/graphql");
    graphql.graphql = model::GraphQl{"{ me { id } }", R"({"a": 1})"};
    cases.push_back({"GraphQL", graphql});
  }
  // The request these are put on already has the query x=1, so the key sent in the query has to
  // join it, and its value "k 2" holds a space that needs escaping. The basic password holds a
  // colon, the character that also parts user and password.
  const std::vector<std::pair<std::string, model::Auth>> auths = {
      {"bearer", model::auth::Bearer{"tok"}},
      {"basic", model::auth::Basic{"user", "pa:ss"}},
      {"API key header", model::auth::ApiKey{"X-Api-Key", "k1", false}},
      {"API key in the query", model::auth::ApiKey{"api_key", "k 2", true}},
  };
  for (const auto& [name, auth] : auths) {
    auto request = make("GET", "/secure?x=1");
    request.auth = auth;
    cases.push_back({name, request});
  }
  {
    auto odd = make("GET", "/odd");
    // Shapes that two writers can easily treat differently: mixed case, names that replace a
    // default header, empty and blank values, and padding around a value.
    odd.headers = {{"X-MiXeD-CaSe", "v"},
                   {"accept", "text/plain"},
                   {"user-agent", "mine/1"},
                   {"X-Empty", ""},
                   {"X-Blank", "  \t"},
                   {"x-spaced", "  padded  "},
                   {"Accept-Encoding", "identity"},
                   {"X-Off", "no", false},
                   {"Connection", "keep-alive"}};
    cases.push_back({"headers with odd case and values", odd});
  }
  {
    auto host = make("GET", "/host");
    // A second header follows the Host, so the order of the two in the head is compared as well as
    // the value.
    host.headers = {{"hOsT", "other.example:8080"}, {"X-After", "1"}};
    cases.push_back({"a Host header of its own", host});
  }
  {
    auto empty_host = make("GET", "/host");
    empty_host.headers = {{"Host", ""}};
    cases.push_back({"an empty Host header", empty_host});
  }
  {
    auto no_agent = make("GET", "/agent");
    no_agent.headers = {{"User-Agent", " "}};
    cases.push_back({"a blank User-Agent", no_agent});
  }
  {
    auto framed = make("POST", "/framed");
    // The length agrees with the five bytes of "hello". It has to, because bytes_of gives an error
    // for a length that contradicts the body, as the last test shows with 3 against 0.
    framed.headers = {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}};
    framed.body = "hello";
    cases.push_back({"framing headers of its own", framed});
  }
  // The peer answers HEAD with kOk too, so two bytes arrive beyond the answer. The connection is
  // reset before the next pass, which keeps them from being met by a later request.
  cases.push_back({"HEAD", make("HEAD", "/head")});
  {
    auto head_body = make("HEAD", "/head");
    head_body.body = "ignored";
    cases.push_back({"HEAD with a body", head_body});
  }
  cases.push_back({"DELETE", make("DELETE", "/item/1")});
  {
    auto del = make("DELETE", "/item/2");
    del.body = R"({"why": "old"})";
    cases.push_back({"DELETE with a body", del});
  }
  {
    auto get = make("GET", "/with-body");
    get.body = "odd";
    cases.push_back({"GET with a body", get});
  }
  cases.push_back({"PATCH", make("PATCH", "/item/3")});
  cases.push_back({"OPTIONS", make("OPTIONS", "/")});
  cases.push_back({"a method of its own", make("PURGE", "/cache")});
  {
    auto cookie = make("GET", "/cookie");
    // In the pass with a jar this header meets the jar's two cookies, so the way the two are
    // combined is compared too.
    cookie.headers = {{"Cookie", "mine=1"}};
    cases.push_back({"a Cookie header of its own", cookie});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool jar : {false, true}) {
      SCOPED_TRACE(jar ? "with cookies in the jar" : "without a jar");
      context_.cookies.reset();
      if (jar) {
        // A new jar for each case, filled before prepare() and for the peer's own address, so the
        // cookies apply to the request. kOk sets no cookies, so the jar is the same for both
        // sends.
        context_.cookies = std::make_shared<cookies::Jar>();
        context_.cookies->set_cookies({"session=abc", "theme=dark; Path=/"}, peer.url("/"));
      }
      connection_.reset();
      // Built once and sent twice, so anything settled while building, whatever it is, is the same
      // on both roads and cannot cause a difference by itself.
      const http::BuiltRequest prepared = prepare(c.request);
      // The peer lives through the whole table and its list keeps growing, so the two requests of
      // this pass are found from this offset.
      const auto before = peer.requests().size();
      EXPECT_EQ(text_of(by_libcurl(prepared)), "200");
      EXPECT_EQ(text_of(by_own(prepared)), "200");
      const auto seen = peer.requests();
      // An assertion that ends the test, because the indices below would run past the list if one
      // of the sends had not arrived.
      ASSERT_EQ(seen.size(), before + 2);
      // Compares the full text, so the order, case and spacing of the headers count as well as
      // their values.
      EXPECT_EQ(seen[before + 1], seen[before]);
    }
  }
}

// The answers differ in framing, coding and status, and in how they go wrong; each one's
// outcome, status or error text, is what libcurl makes of it. What the own client cannot read
// exactly as libcurl would (a body libcurl decodes, an odd status, framing or head) it hands to
// libcurl, which asks the server once more.
TEST_F(LoadClient, ReadsEveryAnswerAsLibcurlDoes) {
  using Then = Reply::Then;
  struct Case {
    std::string name;
    Reply reply;
    std::string method = "GET";
    std::string outcome;  // libcurl's status, or its error text
    // Shows in the number of requests: the peer sees one when the own client reads the answer
    // itself and two when libcurl has to ask again.
    bool handed = false;  // the own client hands it to libcurl
  };
  const std::string weird = "request failed: error sending request: weird server reply";
  const std::string bad_coding =
      "request failed: error decoding response body: unrecognized or bad HTTP Content or "
      "Transfer-Encoding";
  const std::string incorrect_gzip =
      bad_coding + ": error while processing content unencoding: incorrect header check";
  const std::string receiving =
      "request failed: request or response body error: failure when receiving data from the peer";
  // The length is passed because the bytes include zeros: built from the literal alone, the string
  // would end after three bytes. 22 is also the Content-Length that the gzip case announces.
  const std::string ok_gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\xcf\x06\x00\x47\xdd"
                            "\xdc\x79\x02\x00\x00\x00", 22);
  std::string interims;
  for (int i = 0; i < 20; ++i) interims += "HTTP/1.1 100 Continue\r\n\r\n";
  // 307,205 bytes of head in lines of 40, each far below libcurl's bound on one line.
  const std::string last = "Content-Length: 0\r\n\r\n";
  std::string big_head = "HTTP/1.1 200 OK\r\n";
  // A line is 2 + 7 + 2 + 27 + 2 = 40 bytes. The loop leaves room for one more line and `last`,
  // and stops after 7679 lines: 17 bytes of status line + 307,160 = 307,177.
  for (int i = 0; big_head.size() + 40 + last.size() <= 307'205; ++i) {
    big_head += fmt::format("X-{:07}: {}\r\n", i, std::string(27, 'v'));
  }
  // Seven bytes of filler and the 21 of `last` bring 307,177 to exactly 307,205.
  big_head += "X: pp\r\n" + last;
  // Two chunks of 4 and 3 bytes, the second with an extension after its size, then the zero chunk
  // and a trailer line: a reader must skip both extras to find the end.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nabcd\r\n3;ext=1\r\nefg\r\n0\r\nX-Trailer: 1\r\n\r\n";
  // The 304 and the answer to HEAD announce 10 and 1000 bytes that are not sent, since neither has
  // a body; a client that waited for them would time out. Answers without any framing end by
  // Close. Those with Hold run into the 200 ms limit set below, and the error text tells whether
  // the head had been read by then.
  const Case cases[] = {
      {"Content-Length", {std::string(kOk)}, "GET", "200"},
      {"chunked with a trailer", {chunked}, "GET", "200"},
      {"to the end of the connection",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", Then::Close}, "GET", "200"},
      {"HTTP/1.0", {"HTTP/1.0 201 Created\r\n\r\nold", Then::Close}, "GET", "201"},
      {"no content", {"HTTP/1.1 204 No Content\r\n\r\n"}, "GET", "204"},
      {"not modified", {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"}, "GET", "304"},
      {"HEAD with a length", {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"}, "HEAD", "200"},
      {"an interim answer first",
       {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 404 Not Found\r\n"
        "Content-Length: 0\r\n\r\n"},
       "GET", "404"},
      {"a redirect not followed", {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"}, "GET",
       "302"},
      {"a server error", {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 3\r\n\r\nbad"},
       "GET", "503"},
      {"nothing at all", {"", Then::Close}, "GET",
       "request failed: error sending request: server returned nothing (no headers, no data)"},
      {"half a head", {"HTTP/1.1 200 OK\r\nContent-Le", Then::Close}, "GET",
       "request failed: error sending request: transferred a partial file", true},
      {"half a body", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Then::Close}, "GET",
       "request failed: request or response body error: transferred a partial file"},
      {"half a chunked body",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", Then::Close}, "GET",
       "request failed: request or response body error: transferred a partial file"},
      {"a bad chunk size",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
        Then::Close},
       "GET", receiving, true},
      {"a chunk size of 2^63",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\nab",
        Then::Close},
       "GET", receiving, true},
      {"no status line", {"hello\r\n\r\n", Then::Close}, "GET",
       "request failed: error sending request: unsupported protocol", true},
      {"an HTTP/0.9 body", {"just a body", Then::Close}, "GET",
       "request failed: error sending request: unsupported protocol", true},
      {"a bad version", {"HTTP/2.5 200 OK\r\nContent-Length: 0\r\n\r\n", Then::Close}, "GET",
       "request failed: error sending request: unsupported protocol", true},
      {"a line without a colon",
       {"HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 0\r\n\r\n", Then::Close}, "GET",
       weird, true},
      {"bare line feeds", {"HTTP/1.1 200 OK\nContent-Length: 2\n\nok", Then::Close}, "GET", "200",
       true},
      {"a bad length", {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nok", Then::Close},
       "GET", weird, true},
      {"two lengths",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", Then::Close},
       "GET",
       "request failed: request or response body error: transferred a partial file", true},
      {"a folded line",
       {"HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length: 2\r\n\r\nok", Then::Close},
       "GET", "200"},
      {"a space before the colon",
       {"HTTP/1.1 200 OK\r\nX-A : 1\r\nContent-Length: 2\r\n\r\nok", Then::Close}, "GET",
       "200", true},
      {"a status of two digits", {"HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n", Then::Close},
       "GET", "request failed: error sending request: unsupported protocol", true},
      {"status 000", {"HTTP/1.1 000 None\r\nContent-Length: 0\r\n\r\n", Then::Close}, "GET",
       "request failed: error sending request: unsupported protocol", true},
      {"status 099", {"HTTP/1.1 099 Low\r\nContent-Length: 0\r\n\r\n", Then::Close}, "GET",
       "request failed: error sending request: unsupported protocol", true},
      {"status 999", {"HTTP/1.1 999 High\r\nContent-Length: 0\r\n\r\n", Then::Close}, "GET",
       "999"},
      {"a 101 to a plain GET",
       {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n",
        Then::Hold},
       "GET", "request failed: request or response body error: operation timed out", true},
      {"20 interim answers, then the answer",
       {interims + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, "GET", "200", true},
      {"a lone interim answer, then the end",
       {"HTTP/1.1 199 Odd\r\n\r\n", Then::Close}, "GET",
       "request failed: error sending request: server returned nothing (no headers, no data)",
       true},
      {"no reason", {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", Then::Close}, "GET", "200",
       true},
      {"a gzip body",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 22\r\n\r\n" + ok_gzip},
       "GET", "200", true},
      {"a corrupt gzip body",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcde"}, "GET",
       incorrect_gzip, true},
      {"a zstd body",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: zstd\r\nContent-Length: 5\r\n\r\nabcde"}, "GET",
       bad_coding, true},
      {"a coding libcurl does not know",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: UTF-8\r\nContent-Length: 2\r\n\r\nok"}, "GET",
       "200"},
      {"an identity coding",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 2\r\n\r\nok"},
       "GET", "200"},
      {"an unknown transfer coding",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: foo\r\n\r\nabc", Then::Close}, "GET",
       bad_coding + ": unrecognized content encoding type. libcurl understands deflate, gzip, "
                    "br, zstd content encodings.",
       true},
      {"a gzip transfer coding",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", Then::Close}, "GET",
       incorrect_gzip, true},
      {"chunks, then gzip",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        Then::Close},
       "GET", incorrect_gzip, true},
      {"a head past libcurl's bound on a line",
       {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(400 * 1024, 'a') + "\r\n\r\n", Then::Close},
       "GET", "request failed: error sending request: out of memory", true},
      {"a head past libcurl's bound in all", {big_head, Then::Close}, "GET",
       "request failed: error sending request: failure when receiving data from the peer", true},
      {"no answer in time", {"", Then::Hold}, "GET",
       "request failed: error sending request: operation timed out"},
      {"a body cut short in time",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Then::Hold}, "GET",
       "request failed: request or response body error: operation timed out"},
      {"an event stream in time",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n", Then::Hold},
       "GET", std::string(http::kStreamTimedOut)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Indexed by `own`: 0 is libcurl, 1 the test's own client.
    std::string outcomes[2];
    for (const bool own : {false, true}) {
      // A new peer for each road, so its count of requests starts at zero and the check below sees
      // the own client's requests alone.
      RawPeer peer([&](std::size_t) { return c.reply; });
      auto request = model::Request::make(c.method, peer.url("/"));
      request.settings = model::Settings{200, false};  // 200 ms, and no redirects
      const http::BuiltRequest prepared = prepare(request);
      // The last connection belongs to a peer that is gone and had another port, so it must not be
      // used for this one.
      connection_.reset();
      outcomes[own] = text_of(own ? by_own(prepared) : by_libcurl(prepared));
      if (own) EXPECT_EQ(peer.requests().size(), c.handed ? 2u : 1u);
    }
    // Both roads are held to the written outcome, not just to each other, so a failure shows which
    // of them differs from the table.
    EXPECT_EQ(outcomes[0], c.outcome);
    EXPECT_EQ(outcomes[1], c.outcome);
  }
}

TEST_F(LoadClient, SendsWhatANoConnectionMadeAndTheBodyCapSayAsLibcurlDoes) {
  // Listening first and closing at once yields a port that was free a moment ago, so that
  // connecting to it is refused.
  const testing::Listening closed = testing::listen_loopback();
  ASSERT_GT(closed.port, 0);
  ::close(closed.fd);  // nothing listens there now
  std::string outcomes[2];
  for (const bool own : {false, true}) {
    connection_.reset();
    const http::BuiltRequest refused =
        prepare(model::Request::make("GET", fmt::format("http://127.0.0.1:{}/", closed.port)));
    outcomes[own] = text_of(own ? by_own(refused) : by_libcurl(refused));
  }
  // The start alone is written down; the rest of the text is whatever libcurl says, and the own
  // client has to say the same.
  EXPECT_TRUE(outcomes[0].starts_with("request failed: error sending request: ")) << outcomes[0];
  EXPECT_EQ(outcomes[1], outcomes[0]);

  RawPeer peer([](std::size_t) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567890123456789"};
  });
  for (const bool own : {false, true}) {
    connection_.reset();
    http::BuiltRequest capped = prepare(model::Request::make("GET", peer.url("/")));
    // The cap is set on the client inside the prepared request, after building. The peer's 20
    // bytes are twice the 10 allowed, and both roads must report the cap instead of the 200.
    capped.client.max_body = 10;
    outcomes[own] = text_of(own ? by_own(capped) : by_libcurl(capped));
  }
  EXPECT_EQ(outcomes[0],
            "request failed: request or response body error: the response body is larger than "
            "10 bytes");
  EXPECT_EQ(outcomes[1], outcomes[0]);

  // A small gzip body that decodes past the decoded cap: the own client decodes nothing, so
  // libcurl reads it.
  httplib::Server zeros;
  // 2u << 20 is 2,097,152 bytes of one character, which compress to very little, so it is the
  // decoded size that goes past the cap of 1,048,576 set below.
  zeros.Get("/", [](const httplib::Request&, httplib::Response& response) {
    testing::stream_bytes(response, 2u << 20, '0');
  });
  // Declared after the server, so it is destroyed before it.
  testing::Serving serving;
  const int port = serving.start(zeros);
  ASSERT_GT(port, 0);
  for (const bool own : {false, true}) {
    connection_.reset();
    auto request = model::Request::make("GET", fmt::format("http://127.0.0.1:{}/", port));
    request.headers = {{"Accept-Encoding", "gzip"}};  // makes the server pick one
    http::BuiltRequest coded = prepare(request);
    coded.client.max_decoded = 1u << 20;
    outcomes[own] = text_of(own ? by_own(coded) : by_libcurl(coded));
  }
  EXPECT_EQ(outcomes[0],
            "request failed: error decoding response body: the decoded response body is larger "
            "than 1 MB");
  EXPECT_EQ(outcomes[1], outcomes[0]);
}

// An interim answer's cookies go with it, as libcurl forgets an interim head: only the final
// answer's reach the jar and the next request.
TEST_F(LoadClient, StoresTheCookiesOfTheFinalAnswerAlone) {
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "own client" : "libcurl");
    RawPeer peer([](std::size_t number) {
      // Just the first answer carries cookies; the second request therefore shows what was kept
      // from it.
      if (number != 0) return Reply{std::string(kOk)};
      return Reply{"HTTP/1.1 103 Early Hints\r\nSet-Cookie: early=1\r\n\r\n"
                   "HTTP/1.1 200 OK\r\nSet-Cookie: final=2\r\nContent-Length: 2\r\n\r\nok"};
    });
    // Each road starts with an empty jar, so a cookie stored by libcurl cannot make the own
    // client's pass succeed.
    context_.cookies = std::make_shared<cookies::Jar>();
    connection_.reset();
    // One prepared request is sent twice, and the second must carry a cookie that did not exist
    // when it was built, so the jar has to be read at sending time.
    const http::BuiltRequest prepared = prepare(model::Request::make("GET", peer.url("/")));
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(text_of(own ? by_own(prepared) : by_libcurl(prepared)), "200");
    }
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The CRLF on both sides pins the whole header line, so one that also held early=1 would not
    // match.
    EXPECT_NE(seen[1].find("\r\nCookie: final=2\r\n"), std::string::npos) << seen[1];
    EXPECT_EQ(context_.cookies->for_url(peer.url("/")),
              (std::map<std::string, std::string>{{"final", "2"}}));
  }
}

// A server whose heads only libcurl reads: the sample that met one is sent again through
// libcurl, and so is every later one of the test, so its statuses are libcurl's.
TEST_F(LoadClient, AHeadOnlyLibcurlReadsHandsTheRestOfTheTestToLibcurl) {
  // Bare line feeds make this a head that libcurl accepts and the own client hands over, as in the
  // table of answers.
  RawPeer peer([](std::size_t) { return Reply{"HTTP/1.1 200 OK\nContent-Length: 2\n\nok"}; });
  const http::BuiltRequest prepared = prepare(model::Request::make("GET", peer.url("/")));
  auto bytes = bytes_of(prepared);
  ASSERT_TRUE(bytes && *bytes);
  auto road = Road::open(prepared, **bytes);
  ASSERT_NE(road, nullptr);
  // The road takes the request at first; without this check the refusal after the sample would
  // prove nothing.
  ASSERT_TRUE(road->takes(**bytes));
  // Made here instead of in by_own, which uses a connection that is already there, so the test
  // holds the same road and can ask it again afterwards.
  connection_.emplace(io_.get_executor(), road, false);
  EXPECT_EQ(text_of(by_own(prepared)), "200");
  EXPECT_FALSE(road->takes(**bytes));
  EXPECT_EQ(peer.requests().size(), 2u);  // once on the own road, once more through libcurl
}

TEST_F(LoadClient, KeepsAConnectionWhileItsAnswersAllowAndOpensAnotherAfter) {
  using Then = Reply::Then;
  struct Case {
    std::string name;
    std::function<Reply(std::size_t)> answer;
    std::vector<model::Header> headers;
    // What the peer accepted: 1 if the three requests shared a connection, 3 if each needed its
    // own.
    int connections;  // for three requests
  };
  // In the last case a whole second answer follows the first. On a kept connection it would be
  // read as the answer to the next request, so the connection has to be given up although nothing
  // asked for a close. In the case closed without a word, the client learns of the end from the
  // socket alone.
  const Case cases[] = {
      {"kept", [](std::size_t) { return Reply{std::string(kOk)}; }, {}, 1},
      {"the answer says close",
       [](std::size_t) {
         return Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"};
       },
       {}, 3},
      {"the request says close", [](std::size_t) { return Reply{std::string(kOk)}; },
       {{"Connection", "Close"}}, 3},
      {"closed after each answer without a word",
       [](std::size_t) { return Reply{std::string(kOk), Then::Close}; }, {}, 3},
      {"ended by its close", [](std::size_t) {
         return Reply{"HTTP/1.1 200 OK\r\n\r\nuntil the end", Then::Close};
       }, {}, 3},
      {"more bytes than the answer",
       [](std::size_t) { return Reply{std::string(kOk) + std::string(kOk)}; }, {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.answer);
    auto request = model::Request::make("GET", peer.url("/"));
    request.headers = c.headers;
    const http::BuiltRequest prepared = prepare(request);
    connection_.reset();
    // The same Connection object serves all three sends and opens a new socket when it needs one,
    // which is why connection_ is reset just once per case.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(text_of(by_own(prepared)), "200");
    // Exactly three: no sample was sent twice over a closed connection, and none was handed to
    // libcurl to be asked again.
    EXPECT_EQ(peer.requests().size(), 3u);
    EXPECT_EQ(peer.connections(), c.connections);
  }
}

// Redirects go on through libcurl from the answer the own client read, with the cookies that
// answer set; the jar's cookies go out with every request.
TEST_F(LoadClient, HandsARedirectToLibcurlWithItsCookies) {
  RawPeer peer([](std::size_t number) {
    // The redirect is given once, so whatever comes next, on whichever connection, gets the 201.
    if (number == 0) {
      return Reply{"HTTP/1.1 302 Found\r\nLocation: /final\r\nSet-Cookie: hop=1\r\n"
                   "Content-Length: 5\r\n\r\nmoved"};
    }
    return Reply{"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"};
  });
  context_.cookies = std::make_shared<cookies::Jar>();
  auto request = model::Request::make("POST", peer.url("/start"));
  request.body = "data";
  const http::BuiltRequest prepared = prepare(request);
  EXPECT_EQ(text_of(by_own(prepared)), "201");
  const auto seen = peer.requests();
  // Two requests and not three: libcurl goes on from the Location and does not send the POST to
  // /start again.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("POST /start HTTP/1.1\r\n")) << seen[0];
  // A 302 to a POST goes on as a GET, as libcurl's road always did.
  EXPECT_TRUE(seen[1].starts_with("GET /final HTTP/1.1\r\n")) << seen[1];
  EXPECT_NE(seen[1].find("\r\nCookie: hop=1\r\n"), std::string::npos) << seen[1];
}

// What libcurl does more than writing and reading is left to it.
TEST_F(LoadClient, LeavesToLibcurlWhatItDoesMoreThanWriting) {
  struct Case {
    std::string name;
    std::string url;
    std::vector<model::Header> headers;
    // Applied to the client of the finished request; null where the address or a header is already
    // the reason.
    std::function<void(http::Client&)> change;
  };
  // Nothing is sent in this test, so no server has to listen at these addresses.
  const Case cases[] = {
      {"a proxy", "http://127.0.0.1:9/", {},
       [](http::Client& client) { client.proxy = "http://127.0.0.1:3128/"; }},
      {"a client certificate", "https://127.0.0.1:9/", {},
       [](http::Client& client) { client.identity = "PEM"; }},
      {"a limit on connecting", "http://127.0.0.1:9/", {},
       [](http::Client& client) { client.connect_timeout = milliseconds(5); }},
      {"credentials in the address", "http://user:pw@127.0.0.1:9/", {}, nullptr},
      {"a wait for 100 Continue", "http://127.0.0.1:9/", {{"Expect", "100-continue"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = model::Request::make("GET", c.url);
    request.headers = c.headers;
    http::BuiltRequest prepared = prepare(request);
    if (c.change) c.change(prepared.client);
    auto bytes = bytes_of(prepared);
    // Success with an empty value means "left to libcurl", which is different from the error that
    // the refused request below gives.
    ASSERT_TRUE(bytes) << to_string(bytes.error());
    EXPECT_FALSE(*bytes);
  }
  auto bad = model::Request::make("GET", "http://127.0.0.1:9/");
  // A GET without a body that claims three bytes. Building it succeeds, and the refusal comes from
  // bytes_of, before anything is sent.
  bad.headers = {{"Content-Length", "3"}};
  auto refused = bytes_of(prepare(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()),
            "request failed: builder error: the Content-Length header says 3 bytes but the body "
            "has 0: remove the header, the length is taken from the body");
}

}  // namespace
}  // namespace kestov::load
