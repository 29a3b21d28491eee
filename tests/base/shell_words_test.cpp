#include "base/shell_words.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestov::curl {
namespace {

using Words = std::vector<std::string>;

TEST(CurlWords, SplitsLikeAShellWithoutExpanding) {
  const struct {
    std::string text;
    Words words;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"curl -d '' x", {"curl", "-d", "", "x"}},
      {"a'b c'd", {"ab cd"}},
      {"echo $HOME `id` *", {"echo", "$HOME", "`id`", "*"}},
      {"curl \\\n  -H 'A: b' \\\r\n  url", {"curl", "-H", "A: b", "url"}},
      {R"("a \" \$ \\ \` \x" z)", {R"(a " $ \ ` \x)", "z"}},
      {"\"line\\\njoined\"", {"linejoined"}},
      {R"($'a\tb')", {"a\tb"}},
      {R"($'\u00e9')", {"\u00e9"}},
      {R"($'\uD800')", {""}},
      {R"($'\u41z')", {"Az"}},
      {R"($'it\'s \"q\" \\')", {R"(it's "q" \)"}},
      {"$ $x a$", {"$", "$x", "a$"}},
      {"\\ a\\b c\\", {" ab", "c"}},
      {"a\u00a0b\u3000c", {"a", "b", "c"}},
      {"\"\"", {""}},
  };
  for (const auto& row : cases) {
    auto got = words(row.text);
    ASSERT_TRUE(got) << row.text;
    EXPECT_EQ(*got, row.words) << row.text;
  }
}

TEST(CurlWords, UnclosedQuotesAreTheOnlyError) {
  for (const char* text : {"'abc", "\"abc", "\"abc\\", "$'abc", "$'abc\\", "a 'b' \"c"}) {
    auto got = words(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(to_string(got.error()), "parse error: the command has an unclosed quote");
  }
}

// The words of `text` as /bin/sh splits them (the text goes in as shell source, so the table
// holds nothing that expands).
Words shell_words(const std::string& text) {
  const std::string script = "for w in " + text + "; do printf '%s\\0' \"$w\"; done";
  std::string command = "sh -c '";
  for (char c : script) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
  command += "'";
  Words out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::string current;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c == '\0') {
      out.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(c);
    }
  }
  ::pclose(pipe);
  return out;
}

TEST(CurlWords, AgreesWithPosixShOnQuoting) {
  for (const char* text : {
           "plain words here",
           "'single quoted' and\" double quoted\"",
           "a'b c'd\"e f\"g",
           R"("esc \" \\ \` in double")",
           R"("keep \x and \n as they are")",
           R"(back\ slash\ space)",
           "'' \"\" x",
           "multi\\\nline \\\n  words",
           "\"it's\" 'say \"hi\"'",
       }) {
    auto got = words(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, shell_words(text)) << text;
  }
}

}  // namespace
}  // namespace kestov::curl
