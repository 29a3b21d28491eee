/*
 * Pins the JSON reader and writers with tables of input and expected output. `parse` turns text
 * into a tree whose nodes keep their text and position; `to_value` and `to_ordered` turn that tree
 * into nlohmann values, and `from_value` goes the other way. `parse_value` and `parse_ordered` go
 * straight from text to such values under the same nesting cap. On the way out, `dump` writes a
 * whole value and replaces bad UTF-8, while `write_string` appends one quoted string and changes
 * only what JSON makes it escape.
 */
#include "base/json.hpp"
#include "base/json_string.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestov::json {
namespace {

using tree::Node;
using tree::Type;

TEST(JsonParse, TypesScalarsAndDecodesStrings) {
  struct Case { std::string_view json; Type type; std::string_view text; };
  // Numbers keep the spelling of the source, so `-1E+3` stays as written. The type turns on range
  // as well as form: 18446744073709551615 is the largest unsigned 64-bit value and still an
  // Integer, while one more makes it a Float.
  const Case cases[] = {
      {"null", Type::Null, "null"},
      {"true", Type::Bool, "true"},
      {" false ", Type::Bool, "false"},
      {"0", Type::Integer, "0"},
      {"-12", Type::Integer, "-12"},
      {"18446744073709551615", Type::Integer, "18446744073709551615"},
      {"-9223372036854775808", Type::Integer, "-9223372036854775808"},
      {"18446744073709551616", Type::Float, "18446744073709551616"},
      {"1.5", Type::Float, "1.5"},
      {"-1E+3", Type::Float, "-1E+3"},
      {R"("a\"\\\/\b\f\n\r\t")", Type::String, "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\ud83d\ude00\u0000")", Type::String, std::string_view("\xc3\xa9\xf0\x9f\x98\x80\0", 7)},
      {"\"Zürich\"", Type::String, "Zürich"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto node = parse(c.json);
    ASSERT_TRUE(node) << to_string(node.error());
    EXPECT_EQ(node->type, c.type);
    EXPECT_EQ(node->text, c.text);
    EXPECT_EQ(node->origin, tree::Origin::Json);
  }
}

TEST(JsonParse, RefusesWhatIsNotStrictJsonWithItsPlace) {
  struct Case { std::string_view json; std::string_view message; };
  // Columns start at 1 and count characters, not bytes: in the long string case é, € and the emoji
  // take one column each, the closing quote is column 23 and the stray `x` column 25. Input that
  // ends too soon is reported one past its last character, so `[1` fails at column 3 and empty
  // input at column 1. A newline starts the count again.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"\"a\u00e9b\u20acc\U0001F600defghijklmnop\\n\" x", "trailing characters at line 1 column 25"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a value at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 14"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 3"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"nul!", "expected ident at line 1 column 4"},
      {"'a'", "expected value at line 1 column 1"},
      {"{\n  \"ä\": tx}", "expected ident at line 2 column 9"},
      {"NaN", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto node = parse(c.json);
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error(), Error::parse(std::string(c.message)));
  }
}

// What a browser wrote may escape half a surrogate pair: the replacing reader takes each lone
// half for U+FFFD and reads on, where the strict reader refuses it (above).
TEST(JsonParse, ALoneSurrogateCanReadAsTheReplacementCharacter) {
  struct Case { std::string_view json, text; };
  const Case cases[] = {
      {R"("\ud800")", "\uFFFD"},
      {R"("\udc00")", "\uFFFD"},
      {R"("a\ud800b")", "a\uFFFDb"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
      {R"("\udc00\ud800")", "\uFFFD\uFFFD"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud800\\u")", "\uFFFD\\u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto node = parse(c.json, LoneSurrogate::Replace);
    ASSERT_TRUE(node) << to_string(node.error());
    EXPECT_EQ(node->text, c.text);
  }
  // Only the surrogate is forgiven: a bad escape after it is still refused where it stands.
  auto bad = parse(R"("\ud800\u12g4")", LoneSurrogate::Replace);
  // The quote is column 1, the first escape fills columns 2 to 7 and the second starts at 8, which
  // puts its bad digit `g` at 12.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Error::parse("invalid escape at line 1 column 12"));
}

TEST(JsonParse, CapsNesting) {
  // The brackets are left unclosed, yet the error must name the cap and not the end of input: the
  // last bracket is refused as soon as it is read. One level fewer, properly closed, parses.
  std::string deep(kMaxDepth, '[');
  EXPECT_EQ(parse(deep).error(),
            Error::parse("recursion limit exceeded at line 1 column 128"));
  std::string fits = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  EXPECT_TRUE(parse(fits));
}

// nlohmann's reader behind the same cap, for free-form values that are written back later.
TEST(JsonParseValue, CapsNestingLikeTheStrictReader) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']'), ""},
      {std::string(kMaxDepth, '['), "recursion limit exceeded at line 1 column 128"},
      // Brackets inside strings do not count; the position counts characters.
      {"{\"[[\": \n \"\u00e9\", \"x\": " + std::string(70'000, '['),
       "recursion limit exceeded at line 2 column 138"},
      {"[1,]", "parse error at line 1, column 4: syntax error while parsing value"},
  };
  for (const Case& c : cases) {
    // One text holds 70,000 brackets, so the trace shows just its beginning.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto plain = parse_value(c.text);
    auto ordered = parse_ordered(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(plain);
      EXPECT_TRUE(ordered);
      continue;
    }
    ASSERT_FALSE(plain);
    ASSERT_FALSE(ordered);
    // Only the start is compared, because nlohmann's own message goes on after the part listed
    // here. The next check still holds both readers to the same full error.
    EXPECT_TRUE(plain.error().payload().starts_with(c.error)) << plain.error().payload();
    EXPECT_EQ(plain.error(), ordered.error());
  }
}

TEST(JsonParse, KeepsDuplicateKeysInOrderWithPositions) {
  auto node = parse("{\"a\": 1,\n \"b\": [true],\n \"a\": \"x\"}");
  ASSERT_TRUE(node);
  // The tree keeps both `a` entries; repeated keys are merged only on conversion to a value.
  ASSERT_EQ(node->entries.size(), 3u);
  EXPECT_EQ(node->entries[2].key.text, "a");
  EXPECT_EQ(node->entries[2].key.position, (tree::Position{3, 2}));
  EXPECT_EQ(node->entries[2].value.position, (tree::Position{3, 7}));
  EXPECT_EQ(node->entries[1].value.items.at(0).type, Type::Bool);
}

TEST(JsonValues, ConvertTreesBothWaysAndDumpWithoutThrowing) {
  auto node = parse(R"({"b": 1, "a": [null, -2, 1.5, "s", false], "b": 3})");
  ASSERT_TRUE(node);
  // `nlohmann::json` sorts its keys, so `a` comes first here. The ordered form keeps `b` at its
  // first place, but with 3, the value of its last occurrence.
  EXPECT_EQ(dump(to_value(*node)), R"({"a":[null,-2,1.5,"s",false],"b":3})");
  EXPECT_EQ(dump(to_ordered(*node)), R"({"b":3,"a":[null,-2,1.5,"s",false]})");

  nlohmann::ordered_json value = {{"z", 1}, {"y", {{"k", "v"}}}};
  Node back = from_value(value);
  ASSERT_TRUE(back.is_mapping());
  EXPECT_EQ(back.entries[0].key.text, "z");
  EXPECT_EQ(back.entries[0].value.type, Type::Integer);
  EXPECT_EQ(dump(to_ordered(back)), R"({"z":1,"y":{"k":"v"}})");

  // The byte 0xff can't occur in UTF-8; it comes out as the three bytes of U+FFFD instead of
  // making `dump` throw.
  EXPECT_EQ(dump(nlohmann::json("a\xff")), "\"a\xef\xbf\xbd\"");

  auto yaml_like = Node::mapping();
  // JSON has no infinity, so a Float node spelled the YAML way must end as null.
  yaml_like.add("inf", Node{.kind = tree::Kind::Scalar, .text = ".inf", .type = Type::Float});
  EXPECT_EQ(dump(to_value(yaml_like)), R"({"inf":null})");
}

// A long mapping is built apart from a short one; both keep the first place of a repeated key
// and its last value, and keep every other key where it stands.
TEST(JsonValues, LongMappingsKeepTheirOrderAndTheirLastRepeatedValue) {
  for (const int keys : {3, 33, 2000}) {
    SCOPED_TRACE(keys);
    std::string text = "{";
    nlohmann::ordered_json expected = nlohmann::ordered_json::object();
    // Keys run downwards so that source order differs from sorted order; a conversion that sorted
    // them would fail the comparison.
    for (int i = keys - 1; i >= 0; --i) {
      text += fmt::format("\"k{}\": {}, ", i, i);
      expected[fmt::format("k{}", i)] = i;
    }
    // The repeated key also closes the text after the last comma. With 3 keys the source order is
    // k2, k1, k0, k1, and the result must be k2, k1, k0 with k1 holding "again": three entries,
    // not four.
    text += fmt::format("\"k{}\": \"again\"}}", keys / 2);
    expected[fmt::format("k{}", keys / 2)] = "again";
    auto node = parse(text);
    ASSERT_TRUE(node);
    EXPECT_EQ(dump(to_ordered(*node)), dump(expected));
    EXPECT_EQ(to_ordered(*node).size(), std::size_t(keys));
  }
}

// Answers, files and hashes were written by nlohmann's writer, whose bytes every reader of them
// has met: the faster writer gives those bytes exactly, bad UTF-8 replaced as it replaced it.
TEST(JsonWrite, DumpIsNlohmannsCompactFormByteForByte) {
  std::string controls;
  // Built in a loop because the first of these bytes is NUL, which would end a plain literal.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  const nlohmann::json values[] = {
      nullptr, true, false, 0, -1, 42u, std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(), 1.0, -0.0, 1.5e300, 0.1, std::nan(""),
      "", "plain", controls, "\"quoted\" \\ back/slash \x7f", "Zürich \xf0\x9f\x98\x80",
      "bad \xff\xc3 end", "\xed\xa0\x80 surrogate", nlohmann::json::array(),
      nlohmann::json::object(), nlohmann::json::binary({1, 2, 3}),
      {{"b", {1, "two", nullptr}}, {"a\n\xff", {{"x", {{"y", 1.25}}}}}, {"", true}},
      nlohmann::json::array({nlohmann::json::object(), nlohmann::json::array(), "x"}),
  };
  for (const nlohmann::json& value : values) {
    // The arguments ask for no indentation, for non-ASCII characters left unescaped, and for bad
    // UTF-8 to be replaced; nlohmann's default handler would throw on the bad strings above.
    const std::string expected = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    SCOPED_TRACE(expected);
    EXPECT_EQ(dump(value), expected);
    // The ordered type stores its objects differently, so `dump` is checked against nlohmann's
    // writer for it as well.
    const nlohmann::ordered_json ordered = value;
    EXPECT_EQ(dump(ordered),
              ordered.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
}

// The hashes of uploads and the live wire's bytes rest on this exact form.
TEST(JsonWriteString, EscapesOnlyWhatJsonRequiresAndKeepsEveryOtherByte) {
  struct Case { std::string_view text, written; };
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {" \x7f~", "\" \x7f~\""},
      {"Zürich \xf0\x9f\x98\x80", "\"Zürich \xf0\x9f\x98\x80\""},
      {"bad \xff\xc3", "\"bad \xff\xc3\""},  // not valid UTF-8, yet kept as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    // Starting with a bracket shows that `write_string` appends and leaves what the buffer already
    // holds.
    std::string out = "[";
    write_string(out, c.text);
    EXPECT_EQ(out, "[" + std::string(c.written));
    // The strict reader refuses invalid UTF-8, so that case can't be read back.
    if (c.text.find('\xff') != std::string_view::npos) continue;
    auto read = parse(out.substr(1));
    ASSERT_TRUE(read) << to_string(read.error());
    EXPECT_EQ(read->text, c.text);
  }
}

// Long texts are scanned eight bytes at a time: a character to escape at any place of a word,
// at its edges, and a byte above 0x7f beside it, comes out as in a short text.
TEST(JsonWriteString, EscapesAtEveryPlaceOfALongText) {
  for (std::string_view special : {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9"}) {
    // With words of eight bytes, offsets 0 to 19 cover two whole words and part of a third. At 7
    // the two bytes of é lie on both sides of a word edge.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(24, 'a');
      text.insert(at, special);
      std::string expected = "\"";
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == at) {
          std::string alone;
          write_string(alone, special);
          // The expected form is what the same character gives when written alone, without its two
          // quotes; the table in the test above fixes those short forms for most of these
          // characters.
          expected += alone.substr(1, alone.size() - 2);
          // Skips the remaining bytes of a longer character, such as the second byte of é, which
          // would otherwise be added twice.
          i += special.size() - 1;
        } else {
          expected += text[i];
        }
      }
      expected += '"';
      std::string out;
      write_string(out, text);
      EXPECT_EQ(out, expected) << "at " << at;
    }
  }
}

}  // namespace
}  // namespace kestov::json
