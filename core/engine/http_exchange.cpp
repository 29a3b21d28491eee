// One HTTP exchange on the process's libcurl transport, with our own redirect loop so
// the cookie jar is asked on every hop and credentials never leave their origin.
#include "engine/http.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "engine/cookies.hpp"
#include "engine/transport_detail.hpp"

namespace kestov::http {
namespace {

using detail::Binding;
using detail::binding_of;
using detail::Clock;
using detail::drop;
using detail::failure_of;
using detail::first;
using detail::make_transfer;
using detail::redirect_status;
using detail::Transfer;

// Runs one transfer on its multi handle, which belongs to the awaiting coroutine's context;
// resumes on that coroutine's executor. A cancellation (a time limit raced with `||`, say)
// ends the transfer at once.
template <class Token>
auto async_perform(Transfer& transfer, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&transfer](auto handler) {
        const asio::any_io_executor executor =
            asio::get_associated_executor(handler, asio::system_executor());
        transfer.binding = &binding_of(executor);
        // Keeps the awaiting side's context from running out of work while the transfer runs.
        auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([&transfer](asio::cancellation_type) {
            if (transfer.transport != nullptr) transfer.transport->cancel(transfer);
          });
        }
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Once posted, the handler may end the awaiting side's context at once, so the
        // transport keeps nothing that points into it: the tracked executor and the handler
        // move into the posted function.
        transfer.done = [executor, work = std::move(work), shared = std::move(shared),
                         slot]() mutable {
          // The slot is cleared on the executor that emits into it, before the handler runs.
          asio::post(executor, [work = std::move(work), shared = std::move(shared),
                                slot]() mutable {
            if (slot.is_connected()) slot.clear();
            (*shared)();
          });
        };
        transfer.transport->start(transfer, executor);
      },
      token);
}

std::vector<std::string> all(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n == name) out.push_back(v);
  }
  return out;
}

// What a hop changes of the prepared request: copied from it at the first change only, so a
// request sent again and again is read where it is.
struct Changed {
  std::string method;
  std::optional<std::string> body;
  Headers headers;
};

// Where an exchange is: the request as the next hop sends it, and that hop's address.
class Hops {
 public:
  explicit Hops(const BuiltRequest& prepared) : prepared_(prepared) {}
  Hops(const Hops&) = delete;
  Hops& operator=(const Hops&) = delete;

  // The checks made before anything is sent.
  Result<void> start() {
    auto ready = detail::ready(prepared_);
    if (!ready) return fail(std::move(ready).error());
    if (ready->url) hop_url_ = std::move(*ready->url);
    current_ = hop_url_ ? &*hop_url_ : &*prepared_.url;
    if (ready->drop_framing) drop(change().headers, {"content-length", "transfer-encoding"});
    return {};
  }

  const url::Url& url() const { return *current_; }
  const std::string& method() const { return changed_ ? changed_->method : prepared_.method; }
  const std::optional<std::string>& body() const {
    return changed_ ? changed_->body : prepared_.body;
  }
  const Headers& headers() const { return changed_ ? changed_->headers : prepared_.headers; }

  // Moves on to where a redirect answer points when the client follows it; false when the
  // answer is the response.
  Result<bool> follow(std::uint16_t status, const std::optional<std::string>& location) {
    if (!prepared_.client.follow_redirects || !redirect_status(status) || !location) {
      return false;
    }
    auto next = url::parse(*location, current_);
    if (!next) return false;
    if (next->scheme != "http" && next->scheme != "https") {
      return fail(from({Failure::Kind::Redirect, {"URL scheme is not allowed"}}));
    }
    if (redirects_ >= kMaxRedirects) {
      return fail(from({Failure::Kind::Redirect, {"too many redirects"}}));
    }
    ++redirects_;
    const std::string& method = this->method();
    const bool to_get = (status == 303 && method != "HEAD") ||
                        ((status == 301 || status == 302) && method == "POST");
    if (to_get) {
      Changed& hop = change();
      hop.method = "GET";
      hop.body.reset();
      drop(hop.headers, {"content-type", "content-length", "content-encoding",
                         "transfer-encoding"});
    }
    // Credentials the user set belong to the origin they were written for.
    const bool leaves = next->origin() != current_->origin() ||
                        (current_->scheme == "https" && next->scheme == "http");
    if (leaves) {
      Changed& hop = change();
      drop(hop.headers, {"authorization", "cookie", "proxy-authorization"});
      if (prepared_.auth_header) drop(hop.headers, {*prepared_.auth_header});
    }
    hop_url_ = std::move(*next);
    current_ = &*hop_url_;
    return true;
  }

 private:
  Changed& change() {
    if (!changed_) changed_ = Changed{prepared_.method, prepared_.body, prepared_.headers};
    return *changed_;
  }

  const BuiltRequest& prepared_;
  std::optional<url::Url> hop_url_;  // the address parsed here, or a redirect's target
  const url::Url* current_ = nullptr;
  std::optional<Changed> changed_;
  int redirects_ = 0;
};

// The exchange from its first hop, or from the hop after `answered` when another client had
// the first.
asio::awaitable<Result<Response>> exchange(const BuiltRequest& prepared,
                                           const Answered* answered = nullptr) {
  const auto start = answered ? answered->start : Clock::now();
  Binding& lane = binding_of(co_await asio::this_coro::executor);
  Hops hops(prepared);
  if (auto started = hops.start(); !started) co_return fail(std::move(started).error());
  const Client& client = prepared.client;
  if (answered) {
    auto followed = hops.follow(answered->status, answered->location);
    if (!followed) co_return fail(std::move(followed).error());
    if (!*followed) {
      Response response;
      response.status = answered->status;
      response.status_text = std::string(reason_phrase(answered->status));
      co_return response;
    }
  }
  for (;;) {
    std::optional<std::chrono::milliseconds> remaining;
    if (client.timeout) {
      remaining = *client.timeout -
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (remaining->count() <= 0) {
        co_return fail(from({Failure::Kind::Send, {"operation timed out"}}));
      }
    }
    auto transfer = make_transfer(
        {client, hops.url(), hops.method(), hops.body(), hops.headers(), remaining},
        lane.transport());
    co_await async_perform(*transfer, asio::use_awaitable);
    const Headers& received = transfer->received;
    if (transfer->head_done && client.jar) {
      client.jar->set_cookies(all(received, "set-cookie"), hops.url());
    }
    if (transfer->refused) co_return fail(std::move(*transfer->refused));
    if (transfer->code != CURLE_OK && !transfer->stopped) {
      Failure failure = failure_of(*transfer);
      if (failure.kind == Failure::Kind::Body && transfer->code == CURLE_OPERATION_TIMEDOUT &&
          headers_say_stream(received)) {
        co_return fail(Error::message(std::string(kStreamTimedOut)));
      }
      co_return fail(from(failure));
    }
    // libcurl ends a transfer whose answer stopped inside its head without an error, and
    // without a status: the answer was never whole.
    if (!transfer->head_done) {
      co_return fail(from({Failure::Kind::Send, {"transferred a partial file"}}));
    }
    const auto status = static_cast<std::uint16_t>(transfer->status);
    auto followed = hops.follow(status, first(received, "location"));
    if (!followed) co_return fail(std::move(followed).error());
    if (*followed) continue;
    Response response;
    response.status = status;
    response.status_text = std::string(reason_phrase(status));
    response.headers = std::move(transfer->received);
    response.size_bytes = transfer->size;
    // Held once: a body of a gigabyte is not copied to be checked.
    response.body = text::lossy_utf8_taken(transfer->data.take());
    response.time_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    co_return response;
  }
}

}  // namespace

namespace detail {

// Framing is the transport's job: a hand-written Content-Length that disagrees with the body
// would leave bytes on a reused connection for the next request to read as its answer.
// A matching one and any Transfer-Encoding are left out, since libcurl frames the body itself.
Result<Ready> ready(const BuiltRequest& prepared) {
  Ready out;
  if (!prepared.url) {
    auto parsed = url::parse(prepared.address);
    if (!parsed) return fail(from({Failure::Kind::Builder, {parsed.error().payload()}}));
    out.url = std::move(*parsed);
  }
  const url::Url& target = out.url ? *out.url : *prepared.url;
  if (target.scheme != "http" && target.scheme != "https") {
    return fail(from({Failure::Kind::Builder, {"URL scheme is not allowed"}}));
  }
  for (const auto& [name, value] : prepared.headers) {
    auto checked = check_header(name, value);
    if (!checked) return fail(std::move(checked).error());
  }
  const std::size_t size = prepared.body ? prepared.body->size() : 0;
  for (const auto& [name, value] : prepared.headers) {
    if (text::equals_ignore_ascii_case(name, "transfer-encoding")) out.drop_framing = true;
    if (!text::equals_ignore_ascii_case(name, "content-length")) continue;
    out.drop_framing = true;
    const auto said = text::trim(value);
    if (said == std::to_string(size)) continue;
    return fail(from({Failure::Kind::Builder,
                      {fmt::format("the Content-Length header says {} bytes but the body has "
                                       "{}: remove the header, the length is taken from the body",
                                       said, size)}}));
  }
  return out;
}

void drop(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) {
      return text::equals_ignore_ascii_case(h.first, n);
    });
  });
}

}  // namespace detail

asio::awaitable<Result<Response>> send_with(BuiltRequest prepared) {
  co_return co_await exchange(prepared);
}

asio::awaitable<Result<Response>> send_prepared(const BuiltRequest& prepared) {
  co_return co_await exchange(prepared);
}

asio::awaitable<Result<Response>> send_answered(const BuiltRequest& prepared, Answered answered) {
  co_return co_await exchange(prepared, &answered);
}

}  // namespace kestov::http
