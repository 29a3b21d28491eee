#include "serve/mock.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <ranges>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/warnings.hpp"
#include "engine/http.hpp"
#include "engine/protocols.hpp"
#include "workspace/storage.hpp"

namespace kestov::mock {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A client that sends nothing for this long loses its connection, so idle keep-alive
// connections cannot pile up.
constexpr auto kIdle = std::chrono::seconds(60);
// After a refusal the client may still be sending: that much is read and dropped, for at most
// that long, so the client gets to read the refusal instead of a reset connection.
constexpr std::size_t kLingerBytes = 8 << 20;
constexpr auto kLinger = std::chrono::seconds(2);
// Folders watched for changes at most; a larger tree is listed again for every request.
constexpr std::size_t kMaxWatched = 4096;
// After a failed accept (out of file descriptors, say) the next try waits this long, doubling
// up to the maximum while failures go on.
constexpr auto kAcceptPause = std::chrono::milliseconds(10);
constexpr auto kMaxAcceptPause = std::chrono::milliseconds(500);
// Status codes an answer can carry: three digits.
constexpr std::uint16_t kMinStatus = 100;
constexpr std::uint16_t kMaxStatus = 999;

std::string_view trim_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The segments of a path that begins with "/": the first is always empty.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (auto piece : path | std::views::split('/')) out.emplace_back(piece.begin(), piece.end());
  return out;
}

const std::string* first_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::equals_ignore_ascii_case(key, name)) return &value;
  }
  return nullptr;
}

// The route of a loaded request, when it can be served; `path` names it in warnings.
std::optional<Route> route_of(std::string_view path, model::Request request) {
  if (!protocols::allows(request, &protocols::Protocol::mocked) || !request.example) {
    return std::nullopt;
  }
  const model::Example& example = request.example.value();
  // Written as it is into the status line and the headers: anything else would corrupt the
  // answer or let a saved file inject headers of its own.
  if (example.status < kMinStatus || example.status > kMaxStatus) {
    warnings::emit(fmt::format("{}: the example's status {} is not from {} to {}: not served",
                               text::printable(path), example.status, kMinStatus, kMaxStatus));
    return std::nullopt;
  }
  if (example.content_type) {
    if (auto valid = kestov::http::check_header("Content-Type", *example.content_type); !valid) {
      warnings::emit(fmt::format("{}: the example's content type: {}: not served",
                                 text::printable(path), to_string(valid.error())));
      return std::nullopt;
    }
  }
  return Route{text::ascii_upper(request.method), path_of(request.url), std::move(request.name),
               std::move(*request.example)};
}

}  // namespace

Result<std::vector<Route>> routes(const std::filesystem::path& folder) {
  // Each file read once: the listing's own reading of it is the request.
  auto loaded = storage::load_all(folder);
  if (!loaded) return fail(std::move(loaded).error());
  std::vector<Route> out;
  for (auto& [entry, request] : *loaded) {
    if (auto route = route_of(entry.path, std::move(request))) out.push_back(std::move(*route));
  }
  return out;
}

std::string path_of(std::string_view text) {
  text = text.substr(0, text.find_first_of("?#"));
  text = text::trim(text);
  std::string_view path;
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) {
    const std::string_view rest = text.substr(scheme + 3);
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) path = rest.substr(slash);
  } else if (text.starts_with('/')) {
    path = text;
  } else if (text.starts_with("{{") && text.find("}}") != std::string_view::npos) {
    path = text.substr(text.find("}}") + 2);
  } else if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    path = text.substr(slash);
  }
  return "/" + std::string(trim_slashes(path));
}

bool local(std::string_view value) {
  if (const auto scheme = value.find("://"); scheme != std::string_view::npos) {
    value = value.substr(scheme + 3);
  }
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  std::string_view host = value;
  if (value.starts_with('[')) {
    if (const auto close = value.find(']'); close != std::string_view::npos) {
      host = value.substr(0, close + 1);
    }
  } else if (const auto colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
  }
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

const Route* find(const std::vector<Route>& routes, std::string_view method,
                  std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::vector<std::string_view> wanted =
      path.empty() ? std::vector<std::string_view>{"", ""} : segments(path);
  const Route* best = nullptr;
  std::size_t best_score = 0;
  for (const Route& route : routes) {
    if (route.method != method) continue;
    const std::vector<std::string_view> have = segments(route.path);
    if (have.size() != wanted.size()) continue;
    std::size_t score = 0;
    bool fits = true;
    for (std::size_t i = 0; i < have.size() && fits; ++i) {
      if (have[i].starts_with(':') || have[i].find('{') != std::string_view::npos) {
        fits = !wanted[i].empty();
      } else if (have[i] == wanted[i]) {
        ++score;
      } else {
        fits = false;
      }
    }
    if (fits && (best == nullptr || score > best_score)) {
      best = &route;
      best_score = score;
    }
  }
  return best;
}

Answer answer(const Source& source, const Incoming& request) {
  Answer out;
  out.headers.emplace_back("Content-Type", std::string(kDefaultContentType));
  std::optional<std::string> origin;
  if (const std::string* value = first_header(request.headers, "Origin"); value && local(*value)) {
    origin = *value;
  }
  const auto cors = [&] {
    if (!origin) return;
    out.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    out.headers.emplace_back("Access-Control-Allow-Headers", "*");
    out.headers.emplace_back("Access-Control-Allow-Methods", std::string(kAllowedMethods));
  };
  if (const std::string* host = first_header(request.headers, "Host"); host && !local(*host)) {
    out.status = 403;
    out.body = "only reachable as localhost";
    cors();
    return out;
  }
  const std::string method = text::ascii_upper(request.method);
  const std::string path = path_of(request.target);
  if (method == "OPTIONS" && origin) {
    out.status = 204;
    cors();
    return out;
  }
  auto routes = source();
  if (!routes) {
    out.status = 500;
    out.body = to_string(routes.error());
  } else if (const Route* route = find(*routes, method, path)) {
    out.status = route->example.status;
    out.body = route->example.body;
    if (route->example.content_type) out.headers.front().second = *route->example.content_type;
  } else {
    out.status = 404;
    out.headers.front().second = "application/json";
    out.body = json::dump(
        nlohmann::json{{"error", fmt::format("no example for {} {}", method, path)}});
  }
  cors();
  return out;
}

Answer answer(const std::filesystem::path& folder, const Incoming& request) {
  return answer([&folder] { return routes(folder); }, request);
}

// --- the listener ---

namespace {

// What a file was when it was last read: a change of any of these means it must be read again.
struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  friend bool operator==(const Stamp& a, const Stamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

std::optional<Stamp> stamp_of(const std::filesystem::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
  return Stamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

// The routes of a folder as `routes` reads them, without the cost of reading the folder for
// every request. The kernel tells (inotify) when anything below the folder changes; the event
// is queued before the writing call returns, so an edit still shows on the very next request.
// Only then is the folder listed again, and of its files only those whose stamp changed are
// parsed again. Where inotify is out of reach (a watch limit), every request lists the folder.
class RouteCache {
 public:
  RouteCache() = default;
  RouteCache(const RouteCache&) = delete;
  RouteCache& operator=(const RouteCache&) = delete;
  ~RouteCache() { unwatch(); }

  Result<std::vector<Route>> read(const std::filesystem::path& folder) {
    if (fresh_ && !changed()) return routes_;
    fresh_ = false;
    // Watches first, then the listing: a change made in between is then seen next time.
    const bool watching = watch(folder);
    auto listed = read_stamped(folder);
    if (!listed) return listed;
    routes_ = *listed;
    fresh_ = watching;
    return listed;
  }

 private:
  struct Entry {
    Stamp stamp;
    bool loaded = false;  // a file that does not parse is left out, as the listing leaves it
    std::uint32_t key = 0;
    std::optional<Route> route;
  };

  static bool skipped(const std::string& name) {
    return name.starts_with('.') || name == "target" || name == "node_modules";
  }

  // Whether anything was reported since the last look; drains what was.
  bool changed() {
    bool any = false;
    alignas(inotify_event) char events[4096];
    for (;;) {
      const ssize_t got = ::read(notify_, events, sizeof events);
      if (got > 0) {
        any = true;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      // EAGAIN: nothing more. Any other failure: trust nothing from now on.
      if (got < 0 && errno != EAGAIN) any = true;
      return any;
    }
  }

  void unwatch() {
    if (notify_ >= 0) ::close(notify_);
    notify_ = -1;
  }

  // Watches the folder and every folder the listing enters; false when that cannot be done.
  bool watch(const std::filesystem::path& folder) {
    unwatch();
    notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_ < 0) return false;
    constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;
    std::vector<std::filesystem::path> pending{folder};
    for (std::size_t watched = 0; !pending.empty(); ++watched) {
      if (watched == kMaxWatched) {
        unwatch();
        return false;
      }
      const std::filesystem::path at = std::move(pending.back());
      pending.pop_back();
      if (::inotify_add_watch(notify_, at.c_str(), kMask) < 0) {
        unwatch();
        return false;
      }
      std::error_code failure;
      for (std::filesystem::directory_iterator it(at, failure), end; !failure && it != end;
           it.increment(failure)) {
        if (it->is_directory(failure) && !it->is_symlink(failure) &&
            !skipped(it->path().filename().string())) {
          pending.push_back(it->path());
        }
      }
    }
    return true;
  }

  Result<std::vector<Route>> read_stamped(const std::filesystem::path& folder) {
    auto paths = storage::files(folder);
    if (!paths) return fail(std::move(paths).error());
    std::unordered_map<std::string, Entry> seen;
    std::vector<std::pair<std::uint32_t, const Entry*>> listed;
    listed.reserve(paths->size());
    for (std::string& path : *paths) {
      const auto stamp = stamp_of(folder / path);
      auto known = entries_.find(path);
      Entry entry;
      if (stamp && known != entries_.end() && known->second.stamp == *stamp) {
        entry = std::move(known->second);
      } else {
        entry.stamp = stamp.value_or(Stamp{});
        if (auto request = storage::load_in(folder, path)) {
          entry.loaded = true;
          entry.key = model::order_key(*request);
          entry.route = route_of(path, std::move(*request));
        }
      }
      auto [at, added] = seen.emplace(std::move(path), std::move(entry));
      if (at->second.loaded) listed.emplace_back(at->second.key, &at->second);
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Route> out;
    for (const auto& [key, entry] : listed) {
      if (entry->route) out.push_back(*entry->route);
    }
    entries_ = std::move(seen);
    return out;
  }

  std::unordered_map<std::string, Entry> entries_;
  std::vector<Route> routes_;
  bool fresh_ = false;  // routes_ stands for the folder until an event says otherwise
  int notify_ = -1;
};

}  // namespace

struct Server::State {
  std::filesystem::path folder;
  RouteCache cache;  // used by the serving thread alone
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::uint16_t port = 0;
  std::atomic<std::size_t> failed_accepts{0};
  std::thread thread;
  std::once_flag joined;
};

namespace {

http::response<http::string_body> to_response(Answer answer, unsigned version, bool head,
                                              bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  for (auto& [name, value] : answer.headers) response.insert(name, value);
  response.keep_alive(keep_alive);
  if (head) {
    // A HEAD answer tells the length of what GET would carry, but carries nothing.
    response.content_length(answer.body.size());
  } else {
    response.body() = std::move(answer.body);
    response.prepare_payload();
  }
  return response;
}

// A plain refusal for a request the parser would not take whole.
http::response<http::string_body> refusal(http::status status, std::string text) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, kDefaultContentType);
  response.keep_alive(false);
  response.body() = std::move(text);
  response.prepare_payload();
  return response;
}

asio::awaitable<void> serve_connection(Server::State& state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(kMaxBody);
    stream.expires_after(kIdle);
    auto [failure, read] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (failure) {
      std::optional<http::response<http::string_body>> refused;
      if (failure == http::error::body_limit) {
        refused = refusal(http::status::payload_too_large,
                          fmt::format("the request body is larger than {} bytes", kMaxBody));
      } else if (failure == http::error::header_limit) {
        refused = refusal(http::status::request_header_fields_too_large,
                          "the request headers are too large");
      } else if (failure != http::error::end_of_stream && failure != beast::error::timeout &&
                 failure != asio::error::eof && failure != asio::error::connection_reset &&
                 failure != asio::error::operation_aborted && read > 0) {
        refused = refusal(http::status::bad_request, "not an HTTP request");
      }
      if (refused) {
        co_await http::async_write(stream, *refused, asio::as_tuple(asio::use_awaitable));
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.expires_after(kLinger);
        std::array<char, 16 * 1024> sink;
        for (std::size_t dropped = 0; dropped < kLingerBytes;) {
          auto [ended, got] = co_await stream.async_read_some(
              asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
          if (ended) break;
          dropped += got;
        }
      }
      break;
    }
    const auto& request = parser.get();
    Incoming incoming{std::string(request.method_string()), std::string(request.target()), {}};
    for (const auto& field : request) {
      incoming.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const bool keep_alive = request.keep_alive();
    const Source source = [&state] { return state.cache.read(state.folder); };
    auto response = to_response(answer(source, incoming), request.version(),
                                request.method() == http::verb::head, keep_alive);
    auto [written, bytes] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (written || !keep_alive) break;  // a client that went away is no error of ours
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(Server::State& state) {
  asio::steady_timer pause(state.context);
  auto wait = kAcceptPause;
  for (;;) {
    auto [failure, socket] = co_await state.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (failure == asio::error::operation_aborted || !state.acceptor.is_open()) co_return;
    if (failure) {
      ++state.failed_accepts;
      // Out of file descriptors the connection stays queued and accept fails again at once:
      // retrying without a pause would spin a core. Connections we have keep being served
      // meanwhile, and closing them frees what the next try needs.
      pause.expires_after(wait);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      wait = std::min(wait * 2, kMaxAcceptPause);
      continue;
    }
    wait = kAcceptPause;
    socket.set_option(tcp::no_delay(true), failure);
    asio::co_spawn(state.context, serve_connection(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<Server>> Server::start(std::filesystem::path folder, std::uint16_t port) {
  auto state = std::make_unique<State>();
  state->folder = std::move(folder);
  const auto refused = [port](const boost::system::error_code& code) {
    return fail(Error::message(fmt::format("could not listen on port {}: {}", port, code.message())));
  };
  boost::system::error_code code;
  const tcp::endpoint endpoint(asio::ip::make_address_v4(std::string(kAddress)), port);
  if (state->acceptor.open(endpoint.protocol(), code)) return refused(code);
  // Without SO_REUSEADDR a restart right after a stop would fail while old connections linger.
  if (state->acceptor.set_option(tcp::acceptor::reuse_address(true), code)) return refused(code);
  if (state->acceptor.bind(endpoint, code)) return refused(code);
  if (state->acceptor.listen(asio::socket_base::max_listen_connections, code)) return refused(code);
  state->port = state->acceptor.local_endpoint(code).port();
  if (code) return refused(code);
  State& ref = *state;
  asio::co_spawn(ref.context, accept_loop(ref), asio::detached);
  ref.thread = std::thread([&ref] { ref.context.run(); });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  stop();
  wait();
}

std::uint16_t Server::port() const { return state_->port; }

std::size_t Server::failed_accepts() const { return state_->failed_accepts; }

void Server::stop() {
  asio::post(state_->context, [state = state_.get()] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    state->context.stop();
  });
}

void Server::wait() {
  std::call_once(state_->joined, [this] {
    if (state_->thread.joinable()) state_->thread.join();
  });
}

}  // namespace kestov::mock
