#pragma once
// Large answers for HTTP peers without holding them: the body is written in pieces as the
// client reads it, and cpp-httplib compresses it on the way when the request asks for gzip. A
// client that stops reading ends the writing, so a few hundred kilobytes of gzip that would
// decode to a gigabyte cost the peer only what the client took.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include <httplib.h>

namespace kestov::testing {

// Answers with `count` bytes of `byte`, chunked, as `type`.
inline void stream_bytes(httplib::Response& response, std::size_t count, char byte,
                         const char* type = "text/plain") {
  auto piece = std::make_shared<std::string>(std::size_t(1) << 20, byte);
  response.set_chunked_content_provider(
      type, [count, piece](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= count) {
          sink.done();
          return true;
        }
        const std::size_t size = std::min(piece->size(), count - offset);
        return sink.write(piece->data(), size);
      });
}

}  // namespace kestov::testing
