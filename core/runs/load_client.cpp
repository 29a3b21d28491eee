// The load test's own HTTP/1.1 client: one connection per virtual user, libcurl's bytes
// written once per request, the answer parsed by Beast with its body counted and dropped.
#include "runs/load_client.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "engine/cookies.hpp"

namespace kestov::load {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using Kind = http::Failure::Kind;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The heads of one answer, interim ones included, that this client reads itself. libcurl
// bounds a head by its own counts (each line, and all of them); a head this large is never a
// load test's answer, so rather than count as libcurl does, a larger one goes to libcurl.
constexpr std::uint32_t kMaxHeadBytes = 64 * 1024;
// Asked of the socket at a time: a small answer arrives whole in one read, a large body in
// few reads, and the buffer stays this size however large the body is.
constexpr std::size_t kReadBytes = 16 * 1024;
// Resolved addresses are used again for this long, as libcurl keeps its name cache.
constexpr std::chrono::seconds kAddressLife{60};
// Interim answers ("100 Continue", "103 Early Hints") read before the final one; libcurl reads
// the answer of a server that sends more.
constexpr int kMaxInterimAnswers = 16;
// libcurl reads a chunk's size into a signed 64-bit number and refuses a larger one.
constexpr std::uint64_t kMaxChunkBytes = std::numeric_limits<std::int64_t>::max();

Error failure(Kind kind, std::string cause) { return http::from({kind, {std::move(cause)}}); }

Error failure(Kind kind, std::string cause, const error_code& code) {
  std::vector<std::string> causes{std::move(cause)};
  if (code.category() == asio::error::get_system_category() && code.value() != 0) {
    causes.push_back(Error::io(std::error_code(code.value(), std::system_category())).payload());
  }
  return http::from({kind, std::move(causes)});
}

bool says_close(const http::Headers& headers) {
  return std::ranges::any_of(headers, [](const auto& header) {
    if (!text::equals_ignore_ascii_case(header.first, "connection")) return false;
    const std::string value = text::ascii_lower(header.second);
    return value.find("close") != std::string::npos;
  });
}

// What one answer's head and body say, read without keeping either: only the fields a sample
// or the next request needs, so parsing an answer allocates nothing.
class Answer : public beast::http::basic_parser<false> {
 public:
  // Its Set-Cookie values go to `cookies`, emptied first: an interim answer's are dropped
  // with it, as libcurl forgets an interim head.
  Answer(std::uint64_t max_body, std::vector<std::string>* cookies)
      : max_body_(max_body), cookies_(cookies) {
    if (cookies_) cookies_->clear();
  }

  std::uint16_t status = 0;
  bool stream = false;     // the first content type announces an event stream
  bool too_large = false;  // the body passed the client's cap
  // The answer asks for more than reading it as it comes (a body libcurl decodes, a framing
  // or a status libcurl treats its own way): libcurl has to read it. Parsing stops there.
  bool unmatched = false;
  std::optional<std::string> location;

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, beast::string_view, int version, error_code& ec) override {
    if (version != 10 && version != 11) ec = beast::http::error::bad_version;
    status = static_cast<std::uint16_t>(code);
    // Below 100 libcurl reads no status; a 101 it was not asked for ends its exchange its way.
    if (code < 100 || code == 101) unmatch(ec);
  }
  void on_field_impl(beast::http::field name, beast::string_view, beast::string_view value,
                     error_code&) override {
    const std::string_view text(value.data(), value.size());
    switch (name) {
      case beast::http::field::location:
        if (!location) location = text::lossy_utf8(text);
        break;
      case beast::http::field::set_cookie:
        if (cookies_) cookies_->push_back(text::lossy_utf8(text));
        break;
      case beast::http::field::content_type:
        if (seen_type_) break;
        seen_type_ = true;
        stream = http::type_says_stream(text);
        break;
      case beast::http::field::content_encoding:
        coding_ = http::with_coding(coding_, text);
        break;
      case beast::http::field::transfer_encoding:
        // Chunks alone are read here; libcurl decodes other codings or refuses them.
        ++transfer_codings_;
        chunked_ = text::equals_ignore_ascii_case(text::trim(text), "chunked");
        break;
      default:
        break;
    }
  }
  void on_header_impl(error_code& ec) override {
    if (coding_ == http::Coding::Decoded) unmatch(ec);
    if (transfer_codings_ > 1 || (transfer_codings_ == 1 && !chunked_)) unmatch(ec);
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return count(body.size(), ec);
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, error_code& ec) override {
    if (size > kMaxChunkBytes) unmatch(ec);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 error_code& ec) override {
    return count(body.size(), ec);
  }
  void on_finish_impl(error_code&) override {}

  void unmatch(error_code& ec) {
    unmatched = true;
    ec = beast::http::error::bad_value;
  }

  std::size_t count(std::size_t bytes, error_code& ec) {
    size_ += bytes;
    if (size_ > max_body_) {
      too_large = true;
      ec = beast::http::error::body_limit;
    }
    return bytes;
  }

  std::uint64_t max_body_;
  std::vector<std::string>* cookies_;
  std::uint64_t size_ = 0;
  bool seen_type_ = false;
  http::Coding coding_ = http::Coding::None;
  int transfer_codings_ = 0;  // Transfer-Encoding lines
  bool chunked_ = false;      // the last one says "chunked" alone
};

// Reads one answer from what arrives, interim answers included, and says how it ended. Plain
// code between the reads of the one coroutine that sends, so a request costs no more frames.
class Reading {
 public:
  enum class Step { More, Done, Failed };

  Reading(bool head_only, std::vector<std::string>* cookies, std::uint64_t max_body)
      : head_only_(head_only), cookies_(cookies), max_body_(max_body) {
    start();
  }

  // Parses what `buffer` holds, taking what it used.
  Step feed(beast::flat_buffer& buffer) {
    if (buffer.size() != 0) any_ = true;
    for (;;) {
      while (buffer.size() != 0 && !answer_->is_done()) {
        error_code code;
        const std::size_t used = answer_->put(buffer.data(), code);
        buffer.consume(used);
        taken_ += used;
        if (code == beast::http::error::need_more) break;
        if (code) return refused();
        if (used == 0) break;
      }
      if (!answer_->is_done()) return Step::More;
      // An interim answer: the final one follows on the same connection.
      const std::uint16_t status = answer_->status;
      if (status / 100 == 1) {
        if (++interim_ > kMaxInterimAnswers || taken_ >= kMaxHeadBytes) return hand_over();
        start();
        continue;
      }
      head_done = true;
      this->status = status;
      location = std::move(answer_->location);
      // Bytes past the answer are no answer to anything sent: the connection is in doubt.
      keep = answer_->keep_alive() && buffer.size() == 0;
      return Step::Done;
    }
  }

  // What a read that ended with `code` (and no bytes) means for the answer.
  Step ended(const error_code& code, bool timed_out) {
    head_done = answer_->is_header_done();
    const Kind kind = head_done ? Kind::Body : Kind::Send;
    if (timed_out) {
      error = head_done && answer_->stream ? Error::message(std::string(http::kStreamTimedOut))
                                           : failure(kind, "operation timed out");
      return Step::Failed;
    }
    const bool eof = code == asio::error::eof || code == ssl::error::stream_truncated;
    if (eof && head_done && answer_->need_eof()) {
      error_code finished;
      answer_->put_eof(finished);
      if (!finished) {
        status = answer_->status;
        location = std::move(answer_->location);
        return Step::Done;  // keep stays false: the connection is over
      }
    }
    nothing = !any_;
    // Bytes that end before a final head (an interim answer alone, a reply in no version of
    // HTTP) mean what libcurl makes of them.
    if (eof && any_ && !head_done) return hand_over();
    if (eof && !any_) {
      error = failure(Kind::Send, "server returned nothing (no headers, no data)");
    } else if (eof) {
      error = failure(kind, "transferred a partial file");
    } else {
      error = failure(kind, "failure when receiving data from the peer", code);
    }
    return Step::Failed;
  }

  std::optional<Error> error;
  bool nothing = false;  // the connection ended before a byte of an answer arrived
  // The answer is not one this client reads exactly as libcurl does: Beast reads HTTP/1.1's
  // rules stricter than libcurl (bare line feeds, a second Content-Length), libcurl decodes
  // bodies and takes odd statuses, framings and endings its own way. The sample is libcurl's.
  bool handed_over = false;
  bool keep = false;     // the connection can carry the next request
  bool head_done = false;
  std::uint16_t status = 0;
  std::optional<std::string> location;

 private:
  void start() {
    answer_.emplace(max_body_, cookies_);
    answer_->eager(true);
    answer_->skip(head_only_);
    answer_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes - taken_));
    answer_->body_limit(boost::none);  // counted by the answer, against the client's cap
  }

  Step hand_over() {
    handed_over = true;
    return Step::Failed;
  }

  Step refused() {
    head_done = answer_->is_header_done();
    if (!answer_->too_large) return hand_over();
    error = failure(Kind::Body, http::body_too_large(max_body_));
    return Step::Failed;
  }

  bool head_only_;
  std::vector<std::string>* cookies_;
  std::uint64_t max_body_;
  std::optional<Answer> answer_;
  int interim_ = 0;
  std::uint64_t taken_ = 0;  // bytes of this answer parsed so far, its interim answers' too
  bool any_ = false;  // a byte of an answer arrived
};

}  // namespace

Result<std::uint16_t> status_of(Result<http::Response> response) {
  if (!response) return fail(std::move(response).error());
  return response->status;
}

struct Road::Impl {
  bool insecure = false;
  mutable std::atomic<bool> given_up{false};  // set from any user's thread
  // Only for https. Connections are made from it on every user's thread; OpenSSL allows that,
  // but Asio asks for a context it may change.
  mutable std::optional<ssl::context> tls;
};

Road::Road(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Road::~Road() = default;

std::shared_ptr<const Road> Road::open(const http::BuiltRequest& first, const Bytes& bytes) {
  auto impl = std::make_unique<Impl>();
  impl->insecure = first.client.insecure;
  if (bytes.wire.url.scheme == "https") {
    try {
      ssl::context context(ssl::context::tls_client);
      // The roots libcurl loads, and only those: a send and a load test trust the same servers.
      const http::Roots roots = http::default_roots();
      if (!impl->insecure) {
        if (!roots.file.empty()) context.load_verify_file(roots.file);
        if (!roots.folder.empty()) context.add_verify_path(roots.folder);
        context.set_verify_mode(ssl::verify_peer);
      } else {
        context.set_verify_mode(ssl::verify_none);
      }
      // HTTP/1.1 is all this client speaks, so it is all it offers.
      static constexpr unsigned char kAlpn[] = "\x08http/1.1";
      SSL_CTX_set_alpn_protos(context.native_handle(), kAlpn, sizeof kAlpn - 1);
      impl->tls.emplace(std::move(context));
    } catch (const boost::system::system_error&) {
      return nullptr;
    }
  }
  return std::shared_ptr<const Road>(new Road(std::move(impl)));
}

bool Road::takes(const Bytes& bytes) const {
  return (bytes.wire.url.scheme == "https") == impl_->tls.has_value() &&
         !impl_->given_up.load(std::memory_order_relaxed);
}

void Road::give_up() const { impl_->given_up.store(true, std::memory_order_relaxed); }

Result<std::optional<Bytes>> bytes_of(const http::BuiltRequest& prepared) {
  auto wire = http::wire(prepared);
  if (!wire) return fail(std::move(wire).error());
  if (!*wire) return std::optional<Bytes>();
  Bytes bytes;
  bytes.whole.reserve((*wire)->head.size() + (*wire)->tail.size());
  bytes.whole.append((*wire)->head).append((*wire)->tail);
  bytes.closes = says_close(prepared.headers);
  bytes.wire = std::move(**wire);
  bytes.host = bytes.wire.url.hostname();
  bytes.port = bytes.wire.url.port_or_default().value_or(0);
  return std::optional<Bytes>(std::move(bytes));
}

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  Impl(asio::any_io_executor executor, std::shared_ptr<const Road> road, bool crowded)
      : executor(executor), road(std::move(road)), crowded(crowded), resolver(executor),
        timer(executor) {}

  asio::any_io_executor executor;
  std::shared_ptr<const Road> road;
  const bool crowded;
  // One of the two while a connection is open or opening.
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> secure;
  bool open = false;
  std::string host;  // where the open connection goes
  std::uint16_t port = 0;

  tcp::resolver resolver;
  std::vector<tcp::endpoint> addresses;  // of `resolved_host`
  std::string resolved_host;
  std::uint16_t resolved_port = 0;
  Clock::time_point resolved_at;

  beast::flat_buffer buffer;
  std::optional<Reading> reading;    // of the answer to the request on its way
  std::string out;                   // a request with the jar's line, written here
  std::vector<std::string> cookies;  // the Set-Cookie values of the answer being read

  // The time limit: a wait kept in place from one request to the next, moved on only when it
  // ends before the request it now watches has run out of time, so a request costs it nothing.
  asio::steady_timer timer;
  Clock::time_point deadline;
  bool watching = false;
  bool armed = false;
  bool timed_out = false;

  tcp::socket& lowest() { return secure ? secure->next_layer() : *plain; }

  void close() {
    if (secure || plain) {
      error_code ignored;
      lowest().close(ignored);
    }
    secure.reset();
    plain.reset();
    open = false;
    buffer.clear();
  }

  bool goes_to(const Bytes& bytes) const {
    return open && port == bytes.port && host == bytes.host;
  }

  void watch(Clock::time_point start, std::optional<std::chrono::milliseconds> limit) {
    timed_out = false;
    watching = limit.has_value();
    if (!watching) return;
    deadline = start + *limit;
    if (!armed) arm();
  }
  void unwatch() { watching = false; }

  void arm() {
    armed = true;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this()](error_code code) { self->expired(code); });
  }

  void expired(error_code code) {
    armed = false;
    if (code || !watching) return;
    if (Clock::now() < deadline) {
      arm();
      return;
    }
    timed_out = true;
    resolver.cancel();
    if (secure || plain) {
      error_code ignored;
      lowest().cancel(ignored);
    }
  }

  asio::awaitable<error_code> resolve(const std::string& name, std::uint16_t number);
  asio::awaitable<error_code> connect(const Bytes& bytes);
};

asio::awaitable<error_code> Connection::Impl::resolve(const std::string& name,
                                                      std::uint16_t number) {
  error_code literal;
  const auto address = asio::ip::make_address(name, literal);
  if (!literal) {
    addresses.assign(1, tcp::endpoint(address, number));
    co_return error_code{};
  }
  if (!addresses.empty() && resolved_host == name && resolved_port == number &&
      Clock::now() - resolved_at < kAddressLife) {
    co_return error_code{};
  }
  addresses.clear();
  auto [code, results] = co_await resolver.async_resolve(name, std::to_string(number), kTuple);
  if (code) co_return code;
  for (const auto& entry : results) addresses.push_back(entry.endpoint());
  resolved_host = name;
  resolved_port = number;
  resolved_at = Clock::now();
  co_return error_code{};
}

asio::awaitable<error_code> Connection::Impl::connect(const Bytes& bytes) {
  close();
  host = bytes.host;
  port = bytes.port;
  if (auto code = co_await resolve(host, port); code) co_return code;
  if (timed_out) co_return asio::error::operation_aborted;
  plain.emplace(executor);
  auto [code, endpoint] = co_await asio::async_connect(*plain, addresses, kTuple);
  if (code) co_return code;
  if (timed_out) co_return asio::error::operation_aborted;
  error_code ignored;
  // Connecting left the socket watched for writing too, and with edge-triggered waits every
  // ACK then woke the thread and made the next read try the socket once in vain: registered
  // again, it is watched for reading alone (writes that wait register themselves).
  const int descriptor = plain->release(ignored);
  plain.emplace(executor, endpoint.protocol(), descriptor);
  if (road->impl().tls) {
    secure.emplace(std::move(*plain), *road->impl().tls);
    plain.reset();
  }
  // As libcurl does: a request written in one piece goes out at once, not after an ACK.
  lowest().set_option(tcp::no_delay(true), ignored);
  // Writes that would wait return at once, and the rest is awaited.
  lowest().non_blocking(true, ignored);
  if (secure) {
    SSL* handle = secure->native_handle();
    error_code not_literal;
    asio::ip::make_address(host, not_literal);
    // SNI carries names only; an address is checked against the certificate's addresses.
    if (not_literal && !SSL_set_tlsext_host_name(handle, host.c_str())) {
      co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    }
    if (!road->impl().insecure) secure->set_verify_callback(ssl::host_name_verification(host));
    auto [shaken] = co_await secure->async_handshake(ssl::stream_base::client, kTuple);
    if (shaken) co_return shaken;
    if (timed_out) co_return asio::error::operation_aborted;
  }
  open = true;
  co_return error_code{};
}

namespace {

// The ways on through libcurl, as coroutines of their own: their answers, held across a wait,
// would make the frame of every request larger than the thread's cache of frames keeps.
asio::awaitable<Result<std::uint16_t>> by_libcurl(const http::BuiltRequest& prepared) {
  co_return status_of(co_await http::send_prepared(prepared));
}

asio::awaitable<Result<std::uint16_t>> followed(const http::BuiltRequest& prepared,
                                                std::uint16_t status,
                                                std::optional<std::string> location,
                                                Clock::time_point start) {
  // Named, not a braced temporary: g++ 12 frees such an argument of a coroutine twice.
  http::Answered answered{status, std::move(location), start};
  co_return status_of(co_await http::send_answered(prepared, std::move(answered)));
}

}  // namespace

Connection::Connection(asio::any_io_executor executor, std::shared_ptr<const Road> road,
                       bool crowded)
    : impl_(std::make_shared<Impl>(executor, std::move(road), crowded)) {}

Connection::~Connection() {
  impl_->unwatch();
  impl_->timer.cancel();
  impl_->close();
}

asio::awaitable<Result<std::uint16_t>> Connection::exchange(const http::BuiltRequest& prepared,
                                                            const Bytes& bytes,
                                                            Clock::time_point start) {
  // The one coroutine of a request on a kept connection: writes and reads are awaited here,
  // not in helpers of their own, so a request allocates no frame the last one did not free.
  Impl& c = *impl_;
  const http::Client& client = prepared.client;
  const http::Wire& wire = bytes.wire;
  c.watch(start, client.timeout);
  std::string_view out = bytes.whole;
  if (wire.asks_jar) {
    if (auto cookie = client.jar->cookies(wire.url)) {
      // Where libcurl puts the jar's line: after every header of the request's own.
      c.out.assign(wire.head).append("Cookie: ").append(*cookie).append("\r\n").append(wire.tail);
      out = c.out;
    }
  }
  const auto out_of_time = [&c] {
    c.close();
    c.unwatch();
    return fail(failure(Kind::Send, "operation timed out"));
  };
  for (int attempt = 0;; ++attempt) {
    const bool reused = c.goes_to(bytes);
    if (!reused) {
      const error_code opened = co_await c.connect(bytes);
      if (c.timed_out) co_return out_of_time();
      if (opened) {
        // Nothing was sent: libcurl tries the same and says why it failed in its own words.
        c.close();
        c.unwatch();
        co_return co_await by_libcurl(prepared);
      }
    }
    // A request fits the socket's buffer nearly always: written at once, it costs no wait and
    // no frame. Only what is left waits (awaited in statements of their own: g++ 12
    // mishandles co_await in a conditional).
    error_code wrote;
    std::size_t sent = 0;
    if (c.plain) sent = c.plain->write_some(asio::buffer(out.data(), out.size()), wrote);
    if (wrote == asio::error::would_block) wrote.clear();
    const auto rest = asio::buffer(out.data() + sent, out.size() - sent);
    if (!wrote && c.secure) {
      std::tie(wrote, std::ignore) = co_await asio::async_write(*c.secure, rest, kTuple);
    } else if (!wrote && sent < out.size()) {
      std::tie(wrote, std::ignore) = co_await asio::async_write(*c.plain, rest, kTuple);
    }
    if (c.timed_out) co_return out_of_time();
    if (wrote) {
      c.close();
      // A kept connection the server has closed meanwhile: libcurl, too, sends again once.
      if (reused && attempt == 0) continue;
      c.unwatch();
      co_return fail(failure(Kind::Send, "failed sending data to the peer", wrote));
    }
    if (c.crowded) {
      // Other users' answers are there to read meanwhile, and by the time this one reads its
      // own has mostly arrived: the read then neither tries the socket in vain nor waits.
      co_await asio::post(c.executor, asio::use_awaitable);
    }
    Reading& reading =
        c.reading.emplace(wire.head_only, client.jar ? &c.cookies : nullptr, client.max_body);
    auto step = reading.feed(c.buffer);
    while (step == Reading::Step::More) {
      const auto space = c.buffer.prepare(kReadBytes);
      error_code code;
      std::size_t got = 0;
      if (c.secure) {
        std::tie(code, got) = co_await c.secure->async_read_some(space, kTuple);
      } else {
        std::tie(code, got) = co_await c.plain->async_read_some(space, kTuple);
      }
      c.buffer.commit(got);
      if (c.timed_out || (code && got == 0)) {
        step = reading.ended(code, c.timed_out);
        break;
      }
      step = reading.feed(c.buffer);
    }
    // An answer handed to libcurl sets its cookies when libcurl reads it.
    if (reading.head_done && !reading.handed_over && client.jar && !c.cookies.empty()) {
      client.jar->set_cookies(c.cookies, wire.url);
    }
    if (step == Reading::Step::Failed) {
      c.close();
      if (reading.nothing && reused && attempt == 0 && !c.timed_out) continue;
      c.unwatch();
      if (reading.handed_over) {
        // This sample is sent again, by libcurl, and so is the rest of the test: one request
        // more in all, against a server whose answers libcurl alone may read.
        c.road->give_up();
        co_return co_await by_libcurl(prepared);
      }
      co_return fail(std::move(*reading.error));
    }
    if (!reading.keep || bytes.closes) c.close();
    c.unwatch();
    if (client.follow_redirects && reading.status / 100 == 3 && reading.location) {
      co_return co_await followed(prepared, reading.status, std::move(reading.location), start);
    }
    co_return reading.status;
  }
}

}  // namespace kestov::load
