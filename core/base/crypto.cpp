/*
 * Converts byte strings to and from hex and Base64, and gets SHA-256 digests and random bytes from
 * OpenSSL. Both Base64 variants share one encoder and one decoder, told apart by the alphabet and
 * a padding flag. Encoders take any bytes and return a plain string, while the decoders and the
 * random generator return a Result, since their input or source can fail. No state of its own is
 * kept between calls.
 */
#include "base/crypto.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kestov::crypto {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Answers -1 for a non-digit, which `from_hex` must test before it joins two digits into a byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Exact for padded output and slightly large otherwise: 4 bytes give (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte goes through uint8_t first: where char is signed, 0xFF would widen to all ones and
    // overwrite its neighbours' bits.
    const std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                            std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                            std::uint8_t(bytes[i + 2]);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One left-over byte gives two digits, two give three, with zeros in the unused low bits, as
  // `decode` demands. "Ma" is 0x4D6100, so the digits are 19, 22 and 4: "TWE", then "=" when
  // padded.
  std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
  if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
  out += alphabet[n >> 18 & 63];
  out += alphabet[n >> 12 & 63];
  if (rest == 2) out += alphabet[n >> 6 & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

// Strict decoding: unused low bits of the last digit must be zero, so every text has exactly
// one decoding and a changed character is never silently accepted.
Result<std::string> decode(std::string_view text, std::string_view alphabet, bool padding_required) {
  const auto invalid = [] { return fail(Error::message("invalid base64 text")); };
  // At most two "=" are taken off; a third stays in the body and fails the digit lookup, as "=" is
  // in neither alphabet.
  std::size_t padding = 0;
  while (padding < 2 && text.size() > padding && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  // A single digit left over holds 6 bits, too few for a byte.
  if (body.size() % 4 == 1) return invalid();
  const std::size_t padded = (body.size() + 3) / 4 * 4;
  // Padding that is present must be exact even where it is optional: "QQ=" has 2 + 1 characters,
  // not 4, and is refused.
  if (padding != 0 && body.size() + padding != padded) return invalid();
  if (padding_required && padding == 0 && body.size() != padded) return invalid();
  std::array<int, 256> value;
  value.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k) value[std::uint8_t(alphabet[k])] = int(k);
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  // Only the low `count` bits still wait for output. Older ones stay above them until they shift
  // out of the unsigned word, which is why each byte is masked with 0xff.
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : body) {
    const int v = value[std::uint8_t(c)];
    if (v < 0) return invalid();
    bits = bits << 6 | std::uint32_t(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += char(bits >> count & 0xff);
    }
  }
  // "TWF=" ends in digit 5 (000101) with two bits unused; they are 01, so it is refused, though
  // its whole bytes equal those of "TWE=".
  if ((bits & ((1u << count) - 1)) != 0) return invalid();
  return out;
}

}  // namespace

std::string sha256(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // EVP_Digest with a built-in digest only fails on allocation failure, which is fatal anyway.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // The unsigned cast keeps the index within 0 to 15; a negative char shifted right would stay
    // negative.
    out += kHexDigits[std::uint8_t(c) >> 4];
    out += kHexDigits[std::uint8_t(c) & 15];
  }
  return out;
}

Result<std::string> from_hex(std::string_view text) {
  // The even length is also what keeps `text[i + 1]` inside the text below.
  if (text.size() % 2 != 0) return fail(Error::message("invalid hex text"));
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return fail(Error::message("invalid hex text"));
    out += char(high << 4 | low);
  }
  return out;
}

std::string base64(std::string_view bytes) { return encode(bytes, kBase64, true); }
std::string base64url(std::string_view bytes) { return encode(bytes, kBase64Url, false); }

Result<std::string> from_base64(std::string_view text) { return decode(text, kBase64, true); }
Result<std::string> from_base64url(std::string_view text) {
  return decode(text, kBase64Url, false);
}

// A count of zero returns an empty string without asking the generator.
Result<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // RAND_bytes takes an int; ask in chunks so a large request cannot overflow it.
  constexpr std::size_t kChunk = std::numeric_limits<int>::max();
  for (std::size_t done = 0; done < count;) {
    const std::size_t size = std::min(kChunk, count - done);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), int(size)) != 1) {
      // An empty OpenSSL error queue gives code 0, and the default words below then stand in the
      // message.
      const unsigned long code = ERR_get_error();
      char words[256] = "no entropy available";
      if (code != 0) ERR_error_string_n(code, words, sizeof words);
      return fail(Error::message(std::string("random number generator failed: ") + words));
    }
    done += size;
  }
  return out;
}

}  // namespace kestov::crypto
