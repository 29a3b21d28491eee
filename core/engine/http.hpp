#pragma once
// The HTTP road of a send: the client settings of one request, its preparation (method,
// address, headers, auth, one body) and the exchange that records the response. Transfers run
// on one libcurl multi handle shared by the whole process, so connections and TLS sessions are
// reused across sends; a `Client` here is only the settings one send asks of it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/url.hpp"
#include "engine/response.hpp"

namespace kestov::cookies { class Jar; }
namespace kestov::env { struct Environment; }
namespace kestov::model {
struct Request;
struct GraphQl;
}
namespace kestov::model::auth { struct OAuth2; }

namespace kestov::http {

namespace asio = boost::asio;

inline constexpr std::string_view kUserAgent = "Kestov/0.1.0";
// Time limits when the request sets none; uploads may take long on slow links.
inline constexpr std::chrono::milliseconds kPlainTimeLimit{60'000};
inline constexpr std::chrono::milliseconds kUploadTimeLimit{600'000};
// Longer limits are held here rather than wrapped: libcurl keeps milliseconds in an int, and
// this is more than 24 days anyway.
inline constexpr std::chrono::milliseconds kMaxTimeLimit{2'147'483'647};
inline constexpr int kMaxRedirects = 10;
// What a send says when an answer's body stops arriving and the answer is an event stream.
inline constexpr std::string_view kStreamTimedOut =
    "this is a live event stream: add the header `Accept: text/event-stream` to read it as it "
    "arrives";
// Bodies are held in memory whole; this bounds one response.
inline constexpr std::uint64_t kMaxBodyBytes = 1ull << 30;  // 1 GB
// A body sent with a content coding is held as it decodes, and a megabyte of gzip can decode
// to a gigabyte: what a coded body may grow to is bounded far below kMaxBodyBytes. A body
// that needs more can be asked for without a coding (`Accept-Encoding: identity`).
inline constexpr std::uint64_t kMaxDecodedBytes = 100ull << 20;  // 100 MB

// A failure of the HTTP client: what it was doing, and the chain of causes, outermost first.
// Causes never hold the request's URL.
struct Failure {
  enum class Kind { Builder, Send, Redirect, Body, Decode };
  Kind kind;
  std::vector<std::string> causes;
};
// The cause of a failure whose answer's body passed the client's `max_body`.
std::string body_too_large(std::uint64_t max_body);

// "request failed: " text: the kind's description, then ": " and each cause.
Error from(const Failure& failure);

// Takes a body as it arrives instead of holding it whole. `head` sees the final response's
// status and headers before any of its body, `chunk` each decoded piece in order (the body of a
// redirect that is followed reaches neither). Either answers false once it has read enough:
// the exchange then ends at once as complete, its connection closed; an error ends the
// exchange with that error. The client's body cap still counts every byte. The callbacks run
// on whichever thread drives the transport, while it is held: they only look at the bytes.
struct Consumer {
  std::function<Result<bool>(std::uint16_t status, const Headers& headers)> head;
  std::function<Result<bool>(std::string_view bytes)> chunk;
};

// What one send asks of the shared transport.
struct Client {
  std::string user_agent = std::string(kUserAgent);  // a request's own User-Agent wins
  std::shared_ptr<cookies::Jar> jar;                 // null: no Cookie header, Set-Cookie dropped
  bool insecure = false;                             // no server certificate verification
  std::optional<std::string> proxy;                  // proxy URL for every scheme
  std::optional<std::string> identity;               // PEM client certificate and key
  bool follow_redirects = true;                      // at most kMaxRedirects
  std::optional<std::chrono::milliseconds> timeout;  // whole exchange; absent: none
  // A longer body fails the exchange; a coded one also fails past max_decoded.
  std::uint64_t max_body = kMaxBodyBytes;
  std::uint64_t max_decoded = kMaxDecodedBytes;  // more counts as kMaxDecodedBytes
  bool accept_any = true;  // libcurl's "Accept: */*" when the request sends no Accept
  // Connecting alone (name lookup, TCP, TLS); absent: only the whole exchange's limit.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Null: the body is held whole in the response. Set: the response's body stays empty and
  // its size counts what the consumer was given.
  std::shared_ptr<const Consumer> consumer;
};

// A request ready to go: nothing is sent while preparing, except an OAuth 2 token request.
struct BuiltRequest {
  Client client;
  std::string method;   // upper-cased token
  std::string address;  // interpolated; a bad address fails when sent
  Headers headers;      // as written, in order
  std::optional<std::string> body;
  // The name of the header the request's auth produced, dropped with the user's credentials
  // when a redirect leaves the origin.
  std::optional<std::string> auth_header;
  std::optional<url::Url> url = std::nullopt;  // `address` parsed, when the builder did it already
};

// A fresh client with the product's user agent.
Client builder();
// User agent, the context's cookie jar and network settings; `address` picks the certificate.
[[nodiscard]] Result<Client> configured(const env::Environment& context,
                                        std::string_view address);
// The client of one saved request: its time limit and redirect rule on top of `configured`.
[[nodiscard]] Result<Client> client(const env::Environment& context,
                                    const model::Request& request);

// The request's enabled headers (interpolated) and its auth pair, last.
[[nodiscard]] asio::awaitable<Result<Headers>> header_list(const model::Request& request,
                                                           const env::Environment& context);
// A client-credentials token, fetched afresh for every call.
[[nodiscard]] asio::awaitable<Result<std::string>> fetch_token(const model::auth::OAuth2& auth,
                                                               const env::Environment& context);
// Method, address, headers, auth and body of `request` on `client`; changes nothing given.
[[nodiscard]] asio::awaitable<Result<BuiltRequest>> build(Client client,
                                                          const model::Request& request,
                                                          const env::Environment& context);

// A multipart/form-data body and the content type that names its boundary.
struct Form {
  std::string content_type;
  std::string body;
};
// `address` is the interpolated address as parsed (null: it is no URL); only its origin is
// asked, for file parts.
[[nodiscard]] Result<Form> form(const model::Request& request, const url::Url* address,
                                const env::Environment& context);
// {"query": …, "variables": …} as compact JSON.
[[nodiscard]] Result<std::string> graphql_body(const model::GraphQl& graphql,
                                               const env::Environment& context);
// Whether the first content-type announces an event stream.
bool headers_say_stream(const Headers& headers);
// Whether a content-type value announces an event stream.
bool type_says_stream(std::string_view value);

// Refuses what would let a variable inject headers: a name that is no HTTP token, a value
// with a control character (CR, LF and NUL above all; tab is allowed).
[[nodiscard]] Result<void> check_header(std::string_view name, std::string_view value);

// One exchange on the shared transport: redirects by the client's rule, the jar asked on
// every hop. The caller's executor resumes it; the transport thread never runs caller code.
[[nodiscard]] asio::awaitable<Result<Response>> send_with(BuiltRequest prepared);
// The same exchange of a request that is sent again and again (a load test's users): reads
// `prepared` where it is, copying only what a hop changes. It must outlive the send.
[[nodiscard]] asio::awaitable<Result<Response>> send_prepared(const BuiltRequest& prepared);

// The bytes libcurl writes for the first hop of `prepared` over HTTP/1.1 without a proxy, for
// the load test's own client, which writes them itself (a test compares the two on a socket).
// The jar's Cookie line changes as the jar does, so it goes between `head` and `tail`.
struct Wire {
  url::Url url;         // where they go; its host and port are the connection's
  std::string head;     // request line and headers, up to where the jar's Cookie line goes
  std::string tail;     // Content-Length when a body is sent, the blank line, the body
  bool asks_jar = false;   // the client has a jar and the request no Cookie header of its own
  bool head_only = false;  // a HEAD, whose answer has no body
};

// Absent when libcurl does more than write bytes to a connection to the address's host and
// read the answer (a proxy, a client certificate, credentials in the address, a wait for
// "100 Continue", a separate limit on connecting); fails as `send_prepared` fails before it
// sends anything.
[[nodiscard]] Result<std::optional<Wire>> wire(const BuiltRequest& prepared);

// What libcurl does with a response body by its content codings: nothing to decode, decodes
// them, or keeps the body as it came (a coding this libcurl cannot decode is named).
enum class Coding { None, Decoded, Undecodable };
// What one more Content-Encoding header value makes of the codings read `so_far`.
Coding with_coding(Coding so_far, std::string_view value);

// Where libcurl finds the roots it trusts when a send verifies the server: a bundle file and a
// folder of certificates, as this libcurl was built (either may be empty).
struct Roots {
  std::string file;
  std::string folder;
};
Roots default_roots();

// The first answer of an exchange that another client had (the load test's own client): the
// exchange goes on from it as `send_prepared` would have, the answer's cookies already stored.
struct Answered {
  std::uint16_t status = 0;
  std::optional<std::string> location;
  std::chrono::steady_clock::time_point start;  // when the exchange began, for its time limit
};
// Follows `answered` when it is a redirect the client follows; otherwise it is the response,
// with no headers and an empty body. `prepared` must outlive the send.
[[nodiscard]] asio::awaitable<Result<Response>> send_answered(const BuiltRequest& prepared,
                                                              Answered answered);

// Sends a saved request the way its kind's row in `protocols` says: "GRPC" to the gRPC engine
// under its time limit, "MCP" to the MCP client, a GraphQL subscription refused, any other
// method over HTTP.
[[nodiscard]] asio::awaitable<Result<Response>> send(const model::Request& request,
                                                     const env::Environment& context);

}  // namespace kestov::http
