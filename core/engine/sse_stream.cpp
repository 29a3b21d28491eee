// Live event streams on Beast: the request over HTTP/1.1 (TLS through Asio SSL), the head
// within a time limit, then the body read piece by piece into the event parser for as long as
// the session lives. The sending side of a send (libcurl) gathers whole bodies, which a stream
// that never ends has not got.
#include "engine/sse.hpp"

// g++ 12 reports a mismatched operator delete for Asio coroutine frames awaited through ||;
// the frames use Asio's own matching allocator, so the warning is a false positive here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "engine/cookies.hpp"
#include "engine/http.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov::sse {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// An error answer's body is read only this far; its first characters are all that is shown.
constexpr std::size_t kMaxErrorBody = 64 * 1024;
constexpr std::size_t kPieceBytes = 16 * 1024;

Error send_failure(std::string cause) {
  return http::from(http::Failure{http::Failure::Kind::Send, {std::move(cause)}});
}

}  // namespace

struct Stream::Impl {
  std::unique_ptr<ssl::context> tls;  // outlives `secure`, which points into it
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;

  template <class F>
  decltype(auto) visit(F&& f) {
    if (plain) return f(*plain);
    return f(*secure);
  }
  beast::tcp_stream& lowest() {
    return visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); });
  }
};

Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() {
  if (!impl_) return;
  error_code ignored;
  impl_->lowest().socket().close(ignored);
}

namespace {

// The first `count` characters of UTF-8 text (bytes that are no UTF-8 count one each).
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}

asio::awaitable<std::string> error_body(Stream::Impl& impl) {
  std::string body;
  char piece[kPieceBytes];
  while (!impl.parser.is_done() && body.size() < kMaxErrorBody) {
    impl.parser.get().body().data = piece;
    impl.parser.get().body().size = sizeof piece;
    auto [error, ignored] =
        co_await impl.visit([&](auto& s) { return bhttp::async_read_some(s, impl.buffer, impl.parser, kTuple); });
    body.append(piece, sizeof piece - impl.parser.get().body().size);
    if (error && error != bhttp::error::need_buffer) break;
  }
  co_return body;
}

// Connects, sends and reads the head; the tcp_stream's expiry bounds every step together.
asio::awaitable<error_code> exchange(Stream::Impl& impl, const url::Url& target,
                                     bhttp::request<bhttp::string_body>& request,
                                     std::chrono::milliseconds limit) {
  impl.lowest().expires_after(limit);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  const std::string host = target.hostname();
  const std::string port = std::to_string(target.port_or_default().value_or(80));
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
  if (resolve_error) co_return resolve_error;
  auto [connect_error, ignored] = co_await impl.lowest().async_connect(endpoints, kTuple);
  if (connect_error) co_return connect_error;
  if (impl.secure) {
    error_code parsed;
    asio::ip::make_address(host, parsed);
    if (parsed && !SSL_set_tlsext_host_name(impl.secure->native_handle(), host.c_str())) {
      co_return error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    }
    auto [tls_error] = co_await impl.secure->async_handshake(ssl::stream_base::client, kTuple);
    if (tls_error) co_return tls_error;
  }
  auto [write_error, written] =
      co_await impl.visit([&](auto& s) { return bhttp::async_write(s, request, kTuple); });
  if (write_error) co_return write_error;
  impl.parser.body_limit(boost::none);  // a stream has no end the parser could check
  auto [read_error, read] = co_await impl.visit(
      [&](auto& s) { return bhttp::async_read_header(s, impl.buffer, impl.parser, kTuple); });
  co_return read_error;
}

}  // namespace

asio::awaitable<Result<Stream>> open(const model::Request& request,
                                     const env::Environment& context,
                                     std::chrono::milliseconds limit) {
  const std::string address = context.interpolate(request.address());
  auto client = http::configured(context, address);
  if (!client) co_return fail(std::move(client).error());
  auto prepared = co_await http::build(*client, request, context);
  if (!prepared) co_return fail(std::move(prepared).error());
  auto target = url::parse(prepared->address);
  if (!target || (target->scheme != "http" && target->scheme != "https") || !target->host) {
    co_return fail(send_failure("the address must start with http:// or https://"));
  }

  bhttp::request<bhttp::string_body> message;
  message.version(11);
  message.method_string(prepared->method);
  message.target(target->target());
  message.set(bhttp::field::host, target->port ? fmt::format("{}:{}", *target->host, *target->port)
                                               : *target->host);
  bool has_agent = false;
  bool has_cookie = false;
  for (const auto& [name, value] : prepared->headers) {
    has_agent = has_agent || text::equals_ignore_ascii_case(name, "user-agent");
    has_cookie = has_cookie || text::equals_ignore_ascii_case(name, "cookie");
    message.insert(name, value);
  }
  if (!has_agent) message.set(bhttp::field::user_agent, prepared->client.user_agent);
  if (!has_cookie && context.cookies) {
    if (auto cookie = context.cookies->cookies(*target)) message.set(bhttp::field::cookie, *cookie);
  }
  if (prepared->body) {
    message.body() = *prepared->body;
    message.prepare_payload();
  }

  auto impl = std::make_shared<Stream::Impl>();
  const auto executor = co_await asio::this_coro::executor;
  if (target->scheme == "https") {
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ignored;
    impl->tls->set_default_verify_paths(ignored);
    if (!prepared->client.insecure) {
      impl->tls->set_verify_mode(ssl::verify_peer);
      impl->tls->set_verify_callback(ssl::host_name_verification(target->hostname()));
    }
    impl->secure.emplace(executor, *impl->tls);
  } else {
    impl->plain.emplace(executor);
  }
  const error_code error = co_await exchange(*impl, *target, message, limit);
  if (error == beast::error::timeout) {
    const std::string within = limit.count() % 1000 == 0
                                   ? fmt::format("{} seconds", limit.count() / 1000)
                                   : fmt::format("{} milliseconds", limit.count());
    co_return fail(Error::message(fmt::format("the server did not answer within {}", within)));
  }
  if (error) co_return fail(send_failure(error.message()));

  const auto& head = impl->parser.get();
  if (context.cookies) {
    std::vector<std::string> set;
    for (const auto& field : head) {
      if (field.name() == bhttp::field::set_cookie) set.emplace_back(field.value());
    }
    if (!set.empty()) context.cookies->set_cookies(set, *target);
  }
  const unsigned status = head.result_int();
  if (status < 200 || status > 299) {
    const std::string body = co_await error_body(*impl);
    std::string_view reason = http::reason_phrase(static_cast<std::uint16_t>(status));
    co_return fail(Error::message(
        fmt::format("the server answered {} {}: {}", status,
                    reason.empty() ? "<unknown status code>" : reason,
                    first_chars(body, kShownErrorChars))));
  }
  impl->lowest().expires_never();
  co_return Stream(std::move(impl));
}

namespace {

// The body into the parser until it ends or fails; the last event is reported here.
asio::awaitable<void> read_body(Stream::Impl& impl, ws::OnEvent& on_event) {
  Parser events;
  std::vector<char> piece(kPieceBytes);
  for (;;) {
    if (impl.parser.is_done()) {
      on_event(ws::Event::make(ws::kClosed, "The server ended the stream"));
      co_return;
    }
    impl.parser.get().body().data = piece.data();
    impl.parser.get().body().size = piece.size();
    impl.parser.get().body().more = true;
    auto [error, ignored] = co_await impl.visit(
        [&](auto& s) { return bhttp::async_read_some(s, impl.buffer, impl.parser, kTuple); });
    const std::size_t got = piece.size() - impl.parser.get().body().size;
    if (got > 0) {
      auto completed = events.push(std::string_view(piece.data(), got));
      if (!completed) {
        on_event(ws::Event::make(ws::kError, completed.error().payload()));
        co_return;
      }
      for (std::string& event : *completed) on_event(ws::Event::make(ws::kIn, event));
    }
    if (error == bhttp::error::need_buffer) continue;
    // Cancelled because the last sender went: the session reports that end itself.
    if (error == asio::error::operation_aborted) co_return;
    if (error == bhttp::error::end_of_stream || error == asio::error::eof) {
      on_event(ws::Event::make(ws::kClosed, "The server ended the stream"));
      co_return;
    }
    if (error) {
      on_event(ws::Event::make(ws::kError, to_string(send_failure(error.message()))));
      co_return;
    }
  }
}

// Takes and drops every message until the last sender is gone.
// The message is held in a named local: g++ 12 miscompiles a coroutine whose loop condition
// awaits a value with a destructor (the frame traps on its first resumption).
asio::awaitable<void> drain(ws::Receiver& outgoing) {
  for (;;) {
    std::optional<ws::Outgoing> message = co_await ws::next(outgoing);
    if (!message) co_return;
  }
}

}  // namespace

asio::awaitable<void> session(Stream stream, ws::Receiver outgoing, ws::OnEvent on_event) {
  on_event(ws::Event::make(ws::kOpen, "Connected"));
  auto ended = co_await (read_body(*stream.impl_, on_event) || drain(outgoing));
  if (ended.index() == 1) on_event(ws::Event::make(ws::kClosed, "Disconnected"));
}

}  // namespace kestov::sse
