/*
 * Turns a command line into words in one pass over its code points. Each character either ends the
 * current word, opens one of three kinds of quotes, escapes its successor or joins the word as it
 * is. Each quote branch runs to its closing mark and leaves the index on it, so the outer loop
 * steps past it and the same word goes on.
 */
#include "base/shell_words.hpp"

#include <optional>

#include "base/text.hpp"

namespace kestov::curl {
namespace {

// Unicode White_Space, which is what separates words.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_hex(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character is_hex accepts: whatever is not a digit or a lower-case letter is taken for
// A to F.
unsigned hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

Error unclosed() { return Error::parse("the command has an unclosed quote"); }

}  // namespace

Result<std::vector<std::string>> words(std::string_view command) {
  const std::u32string text = text::to_code_points(command);
  std::vector<std::string> out;
  // Empty means that no word has begun, which differs from a word without characters: '' yields an
  // empty word, while a run of spaces yields none.
  std::optional<std::u32string> word;
  const auto append = [&word](char32_t c) {
    if (!word) word.emplace();
    word->push_back(c);
  };
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = text[i];
    if (is_space(c)) {
      if (word) out.push_back(text::from_code_points(*word));
      word.reset();
    } else if (c == '\'') {
      if (!word) word.emplace();
      const std::size_t close = text.find(U'\'', i + 1);
      if (close == std::u32string::npos) return fail(unclosed());
      word->append(text, i + 1, close - i - 1);
      i = close;
    } else if (c == '"') {
      if (!word) word.emplace();
      for (++i;; ++i) {
        if (i >= n) return fail(unclosed());
        if (text[i] == '"') break;
        if (text[i] != '\\') {
          word->push_back(text[i]);
          continue;
        }
        // A backslash as the last character has nothing to escape, and the closing quote cannot
        // follow it either.
        if (i + 1 >= n) return fail(unclosed());
        const char32_t next = text[++i];
        if (next == '"' || next == '$' || next == '\\' || next == '`') {
          word->push_back(next);
        } else if (next != '\n') {
          // Before any other character the backslash is kept, so "\d" gives both characters. A
          // line feed fails the test above, and then neither it nor its backslash is written.
          word->push_back('\\');
          word->push_back(next);
        }
      }
    } else if (c == '$' && i + 1 < n && text[i + 1] == '\'') {
      if (!word) word.emplace();
      for (i += 2;; ++i) {
        if (i >= n) return fail(unclosed());
        if (text[i] == '\'') break;
        if (text[i] != '\\') {
          word->push_back(text[i]);
          continue;
        }
        if (i + 1 >= n) return fail(unclosed());
        const char32_t next = text[++i];
        if (next == 'n') {
          word->push_back('\n');
        } else if (next == 'r') {
          word->push_back('\r');
        } else if (next == 't') {
          word->push_back('\t');
        } else if (next == 'u') {
          unsigned code = 0;
          std::size_t digits = 0;
          while (digits < 4 && i + 1 < n && is_hex(text[i + 1])) {
            code = code * 16 + hex_value(text[++i]);
            ++digits;
          }
          // Without digits, or for a surrogate, which is no character by itself, the escape adds
          // nothing.
          if (digits > 0 && !(code >= 0xD800 && code <= 0xDFFF)) word->push_back(code);
        } else {
          word->push_back(next);
        }
      }
    } else if (c == '\\') {
      if (i + 1 >= n) continue;  // a lone backslash at the very end is dropped
      const char32_t next = text[++i];
      // Skipped without touching the word, so a name broken over two lines stays whole; a carriage
      // return, with or without a line feed after it, counts as a line end too.
      if (next == '\n') continue;
      if (next == '\r') {
        if (i + 1 < n && text[i + 1] == '\n') ++i;
        continue;
      }
      append(next);
    } else {
      append(c);
    }
  }
  if (word) out.push_back(text::from_code_points(*word));
  return out;
}

}  // namespace kestov::curl
