#pragma once
// SHA-256, hex, Base64 and random bytes over OpenSSL. Byte strings travel as std::string.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestov::crypto {

// The 32-byte SHA-256 digest of `bytes`.
std::string sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Lower-case hexadecimal, two digits per byte.
std::string hex(std::string_view bytes);
// Accepts either letter case; an odd length or a non-digit is an error.
[[nodiscard]] Result<std::string> from_hex(std::string_view text);

// Standard alphabet with "=" padding.
std::string base64(std::string_view bytes);
// URL-safe alphabet ("-" and "_") without padding, as JWTs and PKCE use it.
std::string base64url(std::string_view bytes);
// Standard alphabet; padding is required where the length needs it. No white space.
[[nodiscard]] Result<std::string> from_base64(std::string_view text);
// URL-safe alphabet; padding is optional.
[[nodiscard]] Result<std::string> from_base64url(std::string_view text);

// `count` bytes from the system's cryptographic generator. A generator failure is an error,
// never a run of zeros.
[[nodiscard]] Result<std::string> random_bytes(std::size_t count);

}  // namespace kestov::crypto
