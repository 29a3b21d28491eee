#include "base/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestov {

Error Error::last_os_error() { return io(std::error_code(errno, std::system_category())); }

std::string Error::payload() const {
  if (kind_ != Kind::Io || !code_) return text_;
  // The operating system's words for the code, then the code itself, so a missing file reads
  // "No such file or directory (os error 2)".
  char buffer[256];
  const char* words = strerror_r(code_.value(), buffer, sizeof buffer);
  return fmt::format("{} (os error {})", words, code_.value());
}

std::string to_string(const Error& error) {
  switch (error.kind_) {
    case Error::Kind::Method: return "invalid method: " + error.payload();
    case Error::Kind::Request: return "request failed: " + error.payload();
    case Error::Kind::Io: return "io error: " + error.payload();
    case Error::Kind::Parse: return "parse error: " + error.payload();
    case Error::Kind::Message: return error.payload();
  }
  return error.payload();
}

}  // namespace kestov
