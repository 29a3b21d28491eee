#pragma once
// The one error type of the core, and Result, the value-or-error every fallible call returns.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace kestov {

class Error {
 public:
  enum class Kind { Method, Request, Io, Parse, Message };

  // The method exactly as the request holds it: not upper-cased, not interpolated.
  static Error method(std::string method) { return {Kind::Method, std::move(method), {}}; }
  // An HTTP client failure, already flattened: description, then ": " and each cause.
  static Error request(std::string text) { return {Kind::Request, std::move(text), {}}; }
  // An operating-system failure, passed up unchanged; its text is made when shown.
  static Error io(std::error_code code) { return {Kind::Io, {}, code}; }
  // An I/O failure that carries a message of its own instead of an OS code.
  static Error io(std::string message) { return {Kind::Io, std::move(message), {}}; }
  // The io error of the current errno.
  static Error last_os_error();
  static Error parse(std::string text) { return {Kind::Parse, std::move(text), {}}; }
  static Error message(std::string text) { return {Kind::Message, std::move(text), {}}; }

  Kind kind() const { return kind_; }
  // The payload: the text after the kind's prefix (for Io, the I/O error's own text).
  std::string payload() const;
  // The OS error of an Io error (empty for the other kinds and for message-only Io).
  std::error_code code() const { return code_; }

  friend std::string to_string(const Error& error);
  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string text, std::error_code code)
      : kind_(kind), text_(std::move(text)), code_(code) {}

  Kind kind_;
  std::string text_;
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, Error>;

// `return fail(Error::parse("..."));` reads better than spelling out std::unexpected.
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace kestov
