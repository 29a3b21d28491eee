// The browser login of `oauth2code` requests: PKCE values, the authorization URL, and the
// loopback listener that receives the browser's redirect. The listener is plain POSIX sockets:
// it answers one kind of request, and it must bind its port alone (no SO_REUSEPORT), so that no
// other program can take the redirect that carries the code. SO_REUSEADDR only lets it bind over
// the connections of a login just ended that wait out TIME_WAIT; on Linux it never lets a
// socket bind beside another listener.
#include "engine/oauth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/url.hpp"

namespace kestov::oauth {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A browser sends its request head at once; a connection that dawdles is dropped after this.
// Connections are read side by side, so one that sends nothing never delays another.
constexpr std::chrono::milliseconds kHeadTimeLimit{2'000};
// Connections whose head has not come whole yet; past this the oldest is dropped.
constexpr std::size_t kMaxWaiting = 16;
// Request heads beyond this are no redirect of ours.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;

constexpr std::string_view kRedirectShape =
    "OAuth: the redirect URL must look like http://127.0.0.1:8765/callback";

struct Page {
  int status;
  std::string_view body;
};
constexpr Page kLoggedIn{200, "Logged in. You can close this tab and return to Kestov."};
constexpr Page kNoCode{200, "Login failed. Return to Kestov to see why."};
constexpr Page kNotFound{404, "Not found"};

std::string os_text(int code) { return std::strerror(code); }

// The first value of `name` in a form-encoded query.
std::optional<std::string> parameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::replace(key.begin(), key.end(), '+', ' ');
    if (url::percent_decode(key) != name) continue;
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    return url::percent_decode(value);
  }
  return std::nullopt;
}

}  // namespace

class Listener {
 public:
  explicit Listener(int fd) : fd_(fd) {}
  ~Listener() {
    ::close(fd_);
    for (const Waiting& waiting : waiting_) ::close(waiting.fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  static Result<std::unique_ptr<Listener>> bind(bool ipv6, std::uint16_t port) {
    // Non-blocking, so an accept after a peer gave up returns instead of waiting.
    const int fd =
        ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(Error::message(os_text(errno)));
    auto listener = std::make_unique<Listener>(fd);
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      return fail(Error::message(os_text(errno)));
    }
    int bound = -1;
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_loopback;
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (bound != 0 || ::listen(fd, 8) != 0) return fail(Error::message(os_text(errno)));
    return listener;
  }

  // A request target with the connection to answer it on.
  struct Incoming {
    int fd = -1;
    std::string target;
    ~Incoming() {
      if (fd >= 0) ::close(fd);
    }
  };
  // The target of the first connection whose request head came whole within `wait`; none when
  // none did. New connections are taken and every open one read in the same wait; one that
  // has not sent its head within kHeadTimeLimit of connecting is dropped.
  Result<std::optional<std::unique_ptr<Incoming>>> next(std::chrono::milliseconds wait) {
    const auto until = SteadyClock::now() + wait;
    for (;;) {
      const auto now = SteadyClock::now();
      std::erase_if(waiting_, [now](const Waiting& waiting) {
        if (waiting.deadline > now) return false;
        ::close(waiting.fd);
        return true;
      });
      auto next_end = until;
      std::vector<pollfd> ready{{fd_, POLLIN, 0}};
      for (const Waiting& waiting : waiting_) {
        ready.push_back({waiting.fd, POLLIN, 0});
        next_end = std::min(next_end, waiting.deadline);
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_end - now);
      const int timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      const int polled = ::poll(ready.data(), ready.size(), timeout);
      if (polled < 0 && errno != EINTR) return fail(Error::message(os_text(errno)));
      if (polled > 0) {
        // Heads first, in the order their connections came; the new connections after.
        for (std::size_t i = 1; i < ready.size(); ++i) {
          if (ready[i].revents == 0) continue;
          if (auto incoming = read_from(ready[i].fd)) return std::optional(std::move(incoming));
        }
        std::erase_if(waiting_, [](const Waiting& waiting) { return waiting.fd < 0; });
        if (ready[0].revents != 0) accept_all();
      }
      if (SteadyClock::now() >= until) return std::nullopt;
    }
  }
  // Failures to send are ignored: the login's outcome does not depend on the browser's page.
  static void answer(const Incoming& incoming, const Page& page) {
    const std::string response = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        page.status, page.status == 200 ? "OK" : "Not Found", page.body.size(), page.body);
    std::size_t sent = 0;
    while (sent < response.size()) {
      const ssize_t n = ::send(incoming.fd, response.data() + sent, response.size() - sent,
                               MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

 private:
  // A connection whose request head has not come whole yet.
  struct Waiting {
    int fd;
    std::string head;
    SteadyClock::time_point deadline;
  };

  void accept_all() {
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // none left, or the peer gave up already
      if (waiting_.size() >= kMaxWaiting) {
        ::close(waiting_.front().fd);
        waiting_.erase(waiting_.begin());
      }
      waiting_.push_back({fd, {}, SteadyClock::now() + kHeadTimeLimit});
    }
  }

  // Reads what connection `fd` sent. Its request when the head is whole (the connection then
  // leaves the waiting list); none while it is not, or when the connection ended or sent
  // something that is no request, which is answered 404 and closed.
  std::unique_ptr<Incoming> read_from(int fd) {
    auto found = std::find_if(waiting_.begin(), waiting_.end(),
                              [fd](const Waiting& waiting) { return waiting.fd == fd; });
    if (found == waiting_.end()) return nullptr;
    Waiting& waiting = *found;
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return nullptr;
    if (got <= 0) {
      ::close(fd);
      waiting.fd = -1;
      return nullptr;
    }
    waiting.head.append(buffer, static_cast<std::size_t>(got));
    if (waiting.head.find("\r\n\r\n") == std::string::npos &&
        waiting.head.size() < kMaxHeadBytes) {
      return nullptr;
    }
    auto incoming = std::make_unique<Incoming>();
    incoming->fd = fd;
    const std::string head = std::move(waiting.head);
    waiting.fd = -1;
    std::erase_if(waiting_, [](const Waiting& w) { return w.fd < 0; });
    // "GET /callback?code=… HTTP/1.1": the target is the second word.
    const auto first = head.find(' ');
    const auto second = first == std::string::npos ? first : head.find(' ', first + 1);
    if (second == std::string::npos || head.find('\r') < second) {
      answer(*incoming, kNotFound);
      return nullptr;
    }
    incoming->target = head.substr(first + 1, second - first - 1);
    return incoming;
  }

  int fd_;
  std::vector<Waiting> waiting_;
};

BrowserLogin::BrowserLogin() = default;
BrowserLogin::BrowserLogin(BrowserLogin&&) noexcept = default;
BrowserLogin& BrowserLogin::operator=(BrowserLogin&&) noexcept = default;
BrowserLogin::~BrowserLogin() = default;

Result<std::string> random_state() {
  auto bytes = crypto::random_bytes(32);
  if (!bytes) return fail(Error::message(fmt::format("no randomness: {}", bytes.error().payload())));
  return crypto::base64url(*bytes);
}

Result<BrowserLogin> browser_login(const model::Request& request,
                                   const env::Environment& context) {
  auto settings = config(request, context);
  if (!settings) return fail(std::move(settings).error());
  if (!*settings) {
    return fail(Error::message("choose OAuth 2.0 (browser login) under Authorization"));
  }
  BrowserLogin login;
  login.settings = std::move(**settings);
  const Config& cfg = login.settings;
  if (cfg.client_id.empty()) return fail(Error::message("OAuth: enter the client ID"));
  auto token_url = secure("token URL", cfg.token_url);
  if (!token_url) return fail(std::move(token_url).error());
  auto authorization = secure("authorization URL", cfg.auth_url);
  if (!authorization) return fail(std::move(authorization).error());

  auto redirect = url::parse(cfg.redirect_uri);
  const std::string host = redirect ? redirect->host.value_or("") : "";
  // The parser drops an explicit default port, so port 80 reads as none, as it should.
  if (!redirect || redirect->scheme != "http" || !redirect->port ||
      (host != "127.0.0.1" && host != "localhost" && host != "[::1]")) {
    return fail(Error::message(std::string(kRedirectShape)));
  }
  login.callback_path = redirect->path.empty() ? "/" : redirect->path;
  auto listener = Listener::bind(host == "[::1]", *redirect->port);
  if (!listener) {
    return fail(Error::message(fmt::format(
        "OAuth: cannot listen on port {} ({}). Close what is using it, or change the redirect URL",
        *redirect->port, listener.error().payload())));
  }
  login.listener = std::move(*listener);

  auto state = random_state();
  if (!state) return fail(std::move(state).error());
  auto verifier = random_state();
  if (!verifier) return fail(std::move(verifier).error());
  login.state = std::move(*state);
  login.verifier = std::move(*verifier);
  url::Url page = std::move(*authorization);
  url::append_query(page, "response_type", "code");
  url::append_query(page, "client_id", cfg.client_id);
  url::append_query(page, "redirect_uri", cfg.redirect_uri);
  url::append_query(page, "state", login.state);
  url::append_query(page, "code_challenge", crypto::base64url(crypto::sha256(login.verifier)));
  url::append_query(page, "code_challenge_method", "S256");
  if (!cfg.scope.empty()) url::append_query(page, "scope", cfg.scope);
  login.authorization_url = page.href();
  return login;
}

Result<std::string> wait_for_code(BrowserLogin& login, std::chrono::milliseconds limit,
                                  const std::atomic<bool>& cancelled) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    if (SteadyClock::now() >= deadline) {
      return fail(Error::message("no answer from the browser: login timed out"));
    }
    if (cancelled.load()) return fail(Error::message("login cancelled"));
    auto incoming = login.listener->next(kListenPoll);
    if (!incoming) return fail(std::move(incoming).error());
    if (!*incoming) continue;
    const Listener::Incoming& request = ***incoming;
    auto address = url::parse("http://localhost" + request.target);
    const bool redirect = address && address->path == login.callback_path &&
                          parameter(address->query.value_or(""), "state") == login.state;
    if (!redirect) {
      Listener::answer(request, kNotFound);
      continue;
    }
    const std::string query = address->query.value_or("");
    const auto code = parameter(query, "code");
    Listener::answer(request, code ? kLoggedIn : kNoCode);
    login.listener.reset();  // one answer: nothing more reaches this login
    if (code) return *code;
    const std::string reason = parameter(query, "error_description")
                                   .value_or(parameter(query, "error").value_or("no code in the answer"));
    return fail(Error::message(fmt::format("OAuth login failed: {}", reason)));
  }
}

std::vector<std::pair<std::string, std::string>> code_form(const BrowserLogin& login,
                                                           std::string_view code) {
  return {{"grant_type", "authorization_code"},
          {"code", std::string(code)},
          {"redirect_uri", login.settings.redirect_uri},
          {"code_verifier", login.verifier}};
}

}  // namespace kestov::oauth
