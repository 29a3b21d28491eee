#include "base/json_string.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace kestov::json {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes must be escaped: below 0x20, a quotation mark or a reverse
// solidus. Bytes from 0x80 up (UTF-8 beyond ASCII) go as they are.
bool any_escaped(std::uint64_t word) {
  const std::uint64_t below = (word - kOnes * 0x20) & ~word;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t solidus = word ^ (kOnes * '\\');
  return ((below | ((quote - kOnes) & ~quote) | ((solidus - kOnes) & ~solidus)) & kHighs) != 0;
}

bool escaped(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

// The bytes an escaped character takes beyond its own.
std::size_t extra(char c) {
  switch (c) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 1;
    default: return 5;
  }
}

}  // namespace

std::size_t next_escaped(std::string_view text, std::size_t from) {
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (any_escaped(word)) break;
  }
  for (; i < text.size(); ++i) {
    if (escaped(text[i])) return i;
  }
  return text.size();
}

std::size_t string_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  for (std::size_t i = next_escaped(text, 0); i < text.size(); i = next_escaped(text, i + 1)) {
    size += extra(text[i]);
  }
  return size;
}

void write_string(std::string& out, std::string_view text) {
  write_string(out, text, string_size(text));
}

void write_string(std::string& out, std::string_view text, std::size_t size) {
  // Measured first, so the text grows once, to its size, whatever it holds; a little room
  // stays for what a message writes after it. A text that has the room already is not grown:
  // asked for a little more than it holds, a string doubles, and a file's message would
  // hold twice its bytes.
  if (out.capacity() - out.size() < size) out.reserve(out.size() + size + 32);
  out += '"';
  // Runs of characters that stand for themselves go in whole; a file of text is mostly that.
  std::size_t plain = 0;
  for (std::size_t i = next_escaped(text, 0); i < text.size(); i = next_escaped(text, i + 1)) {
    const char c = text[i];
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    }
  }
  out.append(text, plain, text.size() - plain);
  out += '"';
}

}  // namespace kestov::json
