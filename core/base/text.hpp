#pragma once
// Text helpers over UTF-8: Unicode white space, ASCII case, Unicode character classes (ICU).

#include <cstddef>
#include <string>
#include <string_view>

namespace kestov::text {

// `text` without Unicode white space (the White_Space property) at either end.
std::string_view trim(std::string_view text);

// Whether the code point has the White_Space property.
bool is_white_space(char32_t code_point);

// ASCII letters lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Unicode lower and upper case of the whole text (ICU's full case mapping, root locale).
std::string lower(std::string_view text);
std::string upper(std::string_view text);

// Whether the code point has the Alphabetic property or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t code_point);

bool is_valid_utf8(std::string_view bytes);

// Splits UTF-8 into code points; invalid sequences become U+FFFD, one per bad byte.
std::u32string to_code_points(std::string_view text);
std::string from_code_points(std::u32string_view code_points);

// The bytes as text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The same, taking the bytes: valid text is handed back as it is, never copied, so a body of
// a gigabyte is held once.
std::string lossy_utf8_taken(std::string bytes);

// `text` safe to show on a terminal line: C0 controls, DEL and the C1 controls written as
// "\xHH" or "\u{HH}" escapes (tab as "\t"): a file name cannot move the cursor or split a line.
// With `keep_line_feeds`, line feeds and tabs stay: multi-line text (errors, bodies) keeps shape.
std::string printable(std::string_view text, bool keep_line_feeds = false);
// `text` when it has at most `max_bytes` bytes; otherwise its first bytes up to that many, cut
// before a UTF-8 lead byte so no character is split, then "… (cut to {max_bytes} bytes)". For
// texts that come from outside and are kept or shown.
std::string cut(std::string_view text, std::size_t max_bytes);

// `text` for HTML text and double-quoted attributes: & < > and " as entities.
std::string html_escape(std::string_view text);

}  // namespace kestov::text
