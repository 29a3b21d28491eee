#include "base/text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestov::text {
namespace {

TEST(TextTrim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case { std::string_view in, out; };
  const Case cases[] = {
      {"", ""}, {"  a b  ", "a b"}, {"\t\n x\r\n", "x"},
      {"\u00a0name\u3000", "name"},   // no-break space and ideographic space
      {"\u200bx", "\u200bx"},         // zero-width space is not white space
      {"   ", ""}, {"ü ", "ü"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.out);
  }
}

TEST(TextCase, FoldsOnlyWhatItSays) {
  EXPECT_EQ(ascii_lower("X-Ápi"), "x-Ápi");
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equals_ignore_ascii_case("X-Ápi", "x-ápi"));
  EXPECT_EQ(lower("X-ÁPI Straße"), "x-ápi straße");
}

TEST(TextClasses, AlphanumericCoversEveryScript) {
  EXPECT_TRUE(is_alphanumeric(U'a'));
  EXPECT_TRUE(is_alphanumeric(U'ß'));
  EXPECT_TRUE(is_alphanumeric(U'٣'));  // Arabic-Indic digit, Nd
  EXPECT_TRUE(is_alphanumeric(U'Ⅻ'));  // Roman numeral, Nl
  EXPECT_TRUE(is_alphanumeric(U'½'));  // No
  EXPECT_FALSE(is_alphanumeric(U'_'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
  EXPECT_FALSE(is_alphanumeric(U' '));
}

TEST(TextUtf8, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_TRUE(is_valid_utf8("plain ü"));
  EXPECT_FALSE(is_valid_utf8("a\xff" "b"));
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\uFFFD" "b");
  // Plain ASCII is passed over eight bytes at a time: a bad byte anywhere is still found.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(24, 'a');
    EXPECT_TRUE(is_valid_utf8(text));
    text.insert(at, "\xc3");
    EXPECT_FALSE(is_valid_utf8(text)) << at;
    text.insert(at + 1, "\xa9");
    EXPECT_TRUE(is_valid_utf8(text)) << at;
  }
}

TEST(TextPrintable, EscapesControlsAndKeepsTheRest) {
  struct Case { std::string in; bool keep_line_feeds; std::string out; };
  const Case cases[] = {
      {"plain \u00e9 \U0001F600", false, "plain \u00e9 \U0001F600"},
      {"a\x1b[2Jb", false, "a\\x1b[2Jb"},
      {"one\ntwo\r", false, "one\\x0atwo\\x0d"},
      {"one\ntwo", true, "one\ntwo"},
      {"tab\there\x7f", false, "tab\\there\\x7f"},
      {"c1 \u009b31m", false, "c1 \\u{9b}31m"},
      // Multi-line text from a server: its shape stays, its escape sequences do not.
      {"col\tA\nrow\x1b]0;title\x07\r", true, "col\tA\nrow\\x1b]0;title\\x07\\x0d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(printable(c.in, c.keep_line_feeds), c.out);
  }
}

TEST(TextCut, KeepsWholeCharactersUpToTheCap) {
  struct Case { std::string_view text; std::size_t max; std::string_view out; };
  const Case cases[] = {
      {"short", 5, "short"},
      {"longer", 4, "long\u2026 (cut to 4 bytes)"},
      {"a\u00e9b", 2, "a\u2026 (cut to 2 bytes)"},  // é is two bytes: not split
      {"\u00e9\u00e9", 3, "\u00e9\u2026 (cut to 3 bytes)"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cut(c.text, c.max), c.out);
  }
}

}  // namespace
}  // namespace kestov::text
