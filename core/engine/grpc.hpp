#pragma once
// gRPC requests: a saved request whose method is "GRPC" calls one method of a server, described
// by a .proto file of the collection or by the server's reflection service, in any of the four
// call shapes, and comes back as an ordinary response record. The gRPC and protobuf libraries
// stay behind this header: it speaks only our own types.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "engine/response.hpp"

namespace kestov::env { struct Environment; }
namespace kestov::model { struct Request; }

namespace kestov::grpc {

namespace asio = boost::asio;

// The whole send, channel set-up and descriptor loading included; tests pass a shorter one.
inline constexpr std::chrono::milliseconds kCallTimeLimit{60'000};
// Opening the channel: connecting and the TLS handshake. The library is given the same limit
// for its own connection attempt, which it would otherwise end at 20 seconds.
inline constexpr std::chrono::milliseconds kConnectTimeLimit{30'000};
// A server that streams forever ends here; what was read so far is the answer.
inline constexpr std::size_t kMaxMessages = 1000;
// The gRPC library's default limit on one incoming message.
inline constexpr std::size_t kMaxMessageBytes = 4'194'304;
// The answer is held in memory as the response body; like an HTTP body it may not grow past
// this (its JSON text, all messages together). A longer one fails the send.
inline constexpr std::uint64_t kMaxAnswerBytes = 1ull << 30;  // 1 GB
// A .proto file of a collection, or one it imports, is read whole; this bounds it.
inline constexpr std::size_t kMaxProtoBytes = 4 << 20;
// Compiling takes many times the source's size in memory, so what one send may compile in all
// (the file and everything it imports, the well-known files aside) is bounded too.
inline constexpr std::size_t kMaxProtoSourceBytes = 2 * kMaxProtoBytes;
// Set on a response whose stream was cut at kMaxMessages, with that count as its value: the
// body alone cannot tell a cut stream from a complete one.
inline constexpr std::string_view kTruncatedHeader = "kestov-truncated";

// A gRPC status as a server or the client library reported it.
struct Status {
  int code = 0;
  std::string message;
  std::vector<std::string> causes;  // outermost first
};

// "Ok", "NotFound"...; a number outside 0-16 is named as Unknown.
std::string_view code_name(int code);
// The HTTP status a gRPC code stands for (Unknown's 500 outside 0-16).
std::uint16_t http_status(int code);
// "gRPC: " + `text`.
Error fail(std::string_view text);
// "gRPC: <name>: <message>", then ": <cause>" for each cause.
Error status_error(const Status& status);

// Call metadata from header pairs: keys lower-cased, "te", "host" and "content-type" skipped,
// repeated keys kept. A key that is no header name or ends in "-bin", or a value with a byte
// outside tab and 0x20-0x7E, fails.
[[nodiscard]] Result<http::Headers> metadata(const http::Headers& pairs);

// The names of every file `proto` compiles from below `root` (itself and all it imports,
// directly or not), the well-known google/protobuf/ files included. Blocks on the file system.
[[nodiscard]] Result<std::vector<std::string>> compiled_files(const std::filesystem::path& root,
                                                              std::string_view proto);

// Sends one "GRPC" request: prepares the channel, method and metadata, sends the body's
// message(s) and gathers the answer. Every gRPC status becomes a response; errors are for what
// stopped the call from being made or read. The blocking library work runs on a thread of its
// own, so the caller's executor is never held; past `limit` the call is cancelled and the
// result is the time-limit error.
// Tests shorten the connection limit and the answer's size cap through `limits`.
struct Limits {
  std::chrono::milliseconds connect = kConnectTimeLimit;
  std::uint64_t answer_bytes = kMaxAnswerBytes;
};
[[nodiscard]] asio::awaitable<Result<http::Response>> run(
    const model::Request& request, const env::Environment& context,
    std::chrono::milliseconds limit = kCallTimeLimit, Limits limits = {});

}  // namespace kestov::grpc
