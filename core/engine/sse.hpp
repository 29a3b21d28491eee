#pragma once
// Server-sent event streams: which saved requests ask for one, and an incremental parser that
// turns the bytes of a stream into events as their blank lines arrive.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "engine/ws.hpp"

namespace kestov::env { struct Environment; }

namespace kestov::model { struct Request; }

namespace kestov::sse {

// A stream may run for hours; the parser keeps only the line being read and the event being
// built, and refuses either beyond these sizes, so memory stays bounded however long it runs.
inline constexpr std::size_t kMaxLineBytes = 1'000'000;   // line feed excluded, CR included
inline constexpr std::size_t kMaxEventBytes = 1'000'000;  // sum of data values, plus one each

// One stream's parser, used by one task at a time. Only a line feed ends a line (a carriage
// return just before it is dropped); "id" and "retry" are ignored; a named event comes back as
// "name: data". An unfinished event at the end of a stream is never returned.
class Parser {
 public:
  // The events this chunk completes, in order. On an error the events completed earlier in the
  // same chunk are dropped and the rest of the chunk is not read. The parser is not reset: a
  // line that was too long is not kept, an event that grew too large keeps what it had.
  [[nodiscard]] Result<std::vector<std::string>> push(std::string_view bytes);

 private:
  [[nodiscard]] Result<void> end_line(std::vector<std::string>& events);

  std::string line_;
  std::string event_;
  std::vector<std::string> data_;
  std::size_t size_ = 0;
};

// Whether the request asks for an event stream: not "GRPC", "MCP" or "WS", and an enabled
// Accept header (name trimmed, any ASCII case) whose value as written names text/event-stream.
bool is_stream(const model::Request& request);

// --- live sessions of an event stream ---

// Connecting and the response head must come within this time; the body then streams for as
// long as the session lives.
inline constexpr std::chrono::milliseconds kHeadTimeLimit{30'000};
// Of an error answer's body, this many characters go into the error text.
inline constexpr std::size_t kShownErrorChars = 500;

// An answered event-stream request whose body is not read yet. Move-only; dropping it closes
// the connection.
class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  struct Impl;

 private:
  friend boost::asio::awaitable<Result<Stream>> open(const model::Request& request,
                                                     const env::Environment& context,
                                                     std::chrono::milliseconds limit);
  friend boost::asio::awaitable<void> session(Stream stream, ws::Receiver outgoing,
                                              ws::OnEvent on_event);
  explicit Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Sends the request over HTTP/1.1 (https:// verified against the system's roots unless the
// context is insecure) with its headers, auth, body and the jar's cookies, and reads the
// response head within `limit`. A status outside 200-299 fails with "the server answered
// {status}: {the first 500 characters of the body}". The cookies the head sets go to the jar.
[[nodiscard]] boost::asio::awaitable<Result<Stream>> open(
    const model::Request& request, const env::Environment& context,
    std::chrono::milliseconds limit = kHeadTimeLimit);

// "open" "Connected", then one "in" per complete event, until the body ends ("closed" "The
// server ended the stream"), reading or parsing fails ("error"), or the last sender is gone
// ("closed" "Disconnected"). Queued messages are taken and dropped. Never reconnects.
boost::asio::awaitable<void> session(Stream stream, ws::Receiver outgoing, ws::OnEvent on_event);

}  // namespace kestov::sse
