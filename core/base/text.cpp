/*
 * Works on UTF-8 text through two private helpers: next decodes a code point and append encodes
 * one, both putting U+FFFD in place of what is invalid. Trimming, conversion to and from code
 * points and repair are built on them, while character classes and case beyond ASCII come from
 * ICU. Work that needs only ASCII, or only a look at lead and continuation bytes, goes over the
 * bytes directly.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kestov::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `offset`, advancing it; invalid input yields U+FFFD and one byte.
char32_t next(std::string_view text, std::size_t& offset) {
  UChar32 c = 0;
  auto i = static_cast<int32_t>(offset);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  offset = static_cast<std::size_t>(i);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

void append(std::string& out, char32_t c) {
  uint8_t buffer[4];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer, length, 4, static_cast<UChar32>(c), error);
  if (error) {
    // Surrogates and values above U+10FFFF cannot be encoded. U+FFFD can, so this call goes only
    // one level deep.
    append(out, kReplacement);
    return;
  }
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t after = begin;
    // Text that is all white space moves begin to the end; the second loop then does not run and
    // the result is empty.
    if (!u_isUWhiteSpace(static_cast<UChar32>(next(text, after)))) break;
    begin = after;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t after = start;
    const char32_t c = next(text, after);
    // Decoding from the start found must finish exactly at end, or the tail is broken UTF-8 and
    // stays. A final U+3000 is E3 80 80: the step back stops at E3, decoding covers all three
    // bytes, and they are cut off.
    if (after != end || !u_isUWhiteSpace(static_cast<UChar32>(c))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_white_space(char32_t code_point) {
  return u_isUWhiteSpace(static_cast<UChar32>(code_point));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside A to Z, so UTF-8 passes through whole, and the C
    // locale plays no part.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // ASCII case never changes the length, so different sizes settle it. Letters beyond ASCII must
  // match byte for byte.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  // Nearly always ASCII (header and field names), which lower-cases alike without ICU.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return ascii_lower(text);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string upper(std::string_view text) {
  // Nearly always ASCII (methods), which upper-cases alike without ICU's conversions.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return ascii_upper(text);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Full mapping can change the length: ß becomes SS.
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

bool is_alphanumeric(char32_t code_point) {
  const auto c = static_cast<UChar32>(code_point);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t category = u_charType(c);
  // Numbers that are not decimal digits count as well, such as the superscript two, U+00B2.
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Eight ASCII bytes at a time: most text is ASCII.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // An ASCII byte has its top bit clear, so one set bit among the eight sends the text to the
      // decoder below, which takes a single code point before the fast loop is tried again.
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    // The fast loop may have reached the end exactly, and U8_NEXT reads its first byte without
    // checking the length.
    if (i >= bytes.size()) break;
    UChar32 c = 0;
    auto offset = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), offset,
            static_cast<int32_t>(bytes.size()), c);
    if (c < 0) return false;
    i = static_cast<std::size_t>(offset);
  }
  return true;
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  // Enough in all cases, since each code point uses up at least one byte.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) out.push_back(next(text, i));
  return out;
}

std::string from_code_points(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append(out, c);
  return out;
}

std::string printable(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Tested before the control range below, which would escape both. A carriage return is still
    // escaped here, as \x0d.
    if ((b == '\n' || b == '\t') && keep_line_feeds) {
      out += text[i];
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\x{:02x}", b);
    } else if (b == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F: terminals take some of them as control sequence introducers.
      out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  // Repaired straight into the text, without a list of code points four times its size.
  std::string out;
  // U+FFFD takes three bytes and may stand for a single bad one, so repaired text can outgrow its
  // source; the extra eighth leaves room for some of that.
  out.reserve(bytes.size() + bytes.size() / 8);
  std::size_t i = 0;
  while (i < bytes.size()) append(out, next(bytes, i));
  return out;
}

std::string lossy_utf8_taken(std::string bytes) {
  // Returning the parameter itself moves it, so the buffer passes to the caller.
  if (is_valid_utf8(bytes)) return bytes;
  return lossy_utf8(bytes);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // One pass over the source never looks at its own output, so the & of an entity just written
    // is not escaped again, while &lt; in the source becomes &amp;lt;.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The text is longer than max_bytes, so text[end] exists. For "aé" (61 C3 A9) and 2 bytes, end
  // falls on A9 and steps back to C3, leaving "a". The note comes on top of the limit and names
  // the limit, not the bytes kept.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += fmt::format("\u2026 (cut to {} bytes)", max_bytes);
  return out;
}

}  // namespace kestov::text
