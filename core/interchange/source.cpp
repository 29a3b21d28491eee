/*
 * Loads an import file under a byte cap and turns its content into UTF-8 text. Bytes go from the
 * capped read to a decoder that picks the encoding from the first two bytes. Both steps report
 * failure through the Result, so text is returned only when each succeeds.
 */
#include "interchange/source.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace kestov::source {
namespace {

std::string not_regular(const std::filesystem::path& path) {
  return fmt::format("{} is not a regular file", path.string());
}

std::string too_large(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Shifting by 20 turns bytes into whole MiB, rounding down: 67108864 gives 64.
  return fmt::format("{} is larger than the {} MiB an import reads", path.string(),
                     max_bytes >> 20);
}

// UTF-16 of one byte order to UTF-8; nullopt when the bytes are no valid UTF-16 (an odd
// length, a lone surrogate).
std::optional<std::string> from_utf16(std::string_view bytes, const char* encoding) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(encoding, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // ICU's default callback would put U+FFFD in place of malformed input; stopping makes it a
  // failure status instead.
  ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  // Two bytes make one unit, plus one for the terminator: 6 bytes give room for 4.
  std::u16string units(bytes.size() / 2 + 1, u'\0');
  const int32_t length = ucnv_toUChars(converter, units.data(), int32_t(units.size()), bytes.data(),
                                       int32_t(bytes.size()), &status);
  ucnv_close(converter);
  if (U_FAILURE(status)) return std::nullopt;
  int32_t needed = 0;
  status = U_ZERO_ERROR;
  // Measures only: with no buffer, the overflow status is the expected result and `needed`
  // receives the length.
  u_strToUTF8(nullptr, 0, &needed, units.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(std::size_t(needed), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), needed, nullptr, units.data(), length, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
}

}  // namespace

Result<std::string> read(const std::filesystem::path& path, std::size_t max_bytes) {
  return fs::read_bytes(path, max_bytes, fs::Refusals{&not_regular, &too_large});
}

Result<std::string> decode(std::string bytes) {
  std::string text;
  // Neither FF nor FE can occur in valid UTF-8, so this test never diverts a UTF-8 file.
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    const bool little = bytes[0] == '\xFF';
    auto decoded = from_utf16(bytes, little ? "UTF-16LE" : "UTF-16BE");
    if (!decoded) return fail(Error::io("stream did not contain valid UTF-16"));
    text = std::move(*decoded);
  } else {
    if (!text::is_valid_utf8(bytes)) return fail(Error::io("stream did not contain valid UTF-8"));
    text = std::move(bytes);
  }
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::size_t start = 0;
  while (std::string_view(text).substr(start).starts_with(kBom)) start += kBom.size();
  // A UTF-16 mark has become EF BB BF by now, so FF FE 41 00 ends as "A".
  text.erase(0, start);
  return text;
}

Result<std::string> read_text(const std::filesystem::path& path, std::size_t max_bytes) {
  auto bytes = read(path, max_bytes);
  if (!bytes) return bytes;
  return decode(std::move(*bytes));
}

}  // namespace kestov::source
