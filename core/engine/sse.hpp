#pragma once
// Server-sent event streams: which saved requests ask for one, and an incremental parser that
// turns the bytes of a stream into events as their blank lines arrive.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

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

}  // namespace kestov::sse
