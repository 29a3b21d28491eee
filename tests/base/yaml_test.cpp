#include "base/yaml.hpp"

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kestov::yaml {
namespace {

using tree::Node;
using tree::Style;
using tree::Type;

// The value of the single key `v` in `text`.
Node value_of(std::string_view text) {
  auto root = parse(text);
  EXPECT_TRUE(root) << to_string(root.error());
  if (!root || root->entries.size() != 1) return Node();
  return root->entries[0].value;
}

std::string error_of(std::string_view text) {
  auto root = parse(text);
  EXPECT_FALSE(root);
  return root ? std::string() : to_string(root.error());
}

TEST(YamlParse, ResolvesPlainScalarsByTheCoreSchema) {
  struct Case { std::string_view value; Type type; Style style; };
  const Case cases[] = {
      {"", Type::Null, Style::Plain},           {"~", Type::Null, Style::Plain},
      {"null", Type::Null, Style::Plain},       {"Null", Type::Null, Style::Plain},
      {"NULL", Type::Null, Style::Plain},       {"nULL", Type::String, Style::Plain},
      {"true", Type::Bool, Style::Plain},       {"True", Type::Bool, Style::Plain},
      {"FALSE", Type::Bool, Style::Plain},      {"tRUE", Type::String, Style::Plain},
      {"yes", Type::String, Style::Plain},      {"no", Type::String, Style::Plain},
      {"12", Type::Integer, Style::Plain},      {"-12", Type::Integer, Style::Plain},
      {"+12", Type::Integer, Style::Plain},     {"0o17", Type::Integer, Style::Plain},
      {"0x1F", Type::Integer, Style::Plain},    {"0x", Type::String, Style::Plain},
      {"0o8", Type::String, Style::Plain},      {"1.5", Type::Float, Style::Plain},
      {".5", Type::Float, Style::Plain},        {"1.", Type::Float, Style::Plain},
      {"-1e3", Type::Float, Style::Plain},      {"1e", Type::String, Style::Plain},
      {".", Type::String, Style::Plain},        {".inf", Type::Float, Style::Plain},
      {"-.Inf", Type::Float, Style::Plain},     {".NaN", Type::Float, Style::Plain},
      {"-.nan", Type::String, Style::Plain},    {"'12'", Type::String, Style::SingleQuoted},
      {"\"true\"", Type::String, Style::DoubleQuoted},
      {"|\n  x", Type::String, Style::Literal}, {">\n  x", Type::String, Style::Folded},
      {"!!str 12", Type::String, Style::Plain}, {"! 12", Type::String, Style::Plain},
      {"a b", Type::String, Style::Plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Node node = value_of("v: " + std::string(c.value) + "\n");
    EXPECT_EQ(node.type, c.type);
    EXPECT_EQ(node.style, c.style);
  }
}

TEST(YamlParse, KeepsTextsTagsDuplicatesAndPositions) {
  auto root = parse("a: 0x1F\nb: !thing x\na: 'q'\nc:\n  - 1\n");
  ASSERT_TRUE(root) << to_string(root.error());
  ASSERT_EQ(root->entries.size(), 4u);
  EXPECT_EQ(root->entries[0].value.text, "0x1F");
  EXPECT_TRUE(root->entries[1].value.has_local_tag());
  EXPECT_FALSE(root->entries[0].value.has_local_tag());
  EXPECT_EQ(root->entries[2].key.text, "a");
  EXPECT_EQ(root->entries[2].key.position, (tree::Position{3, 1}));
  EXPECT_EQ(root->entries[2].value.position, (tree::Position{3, 4}));
  EXPECT_EQ(root->entries[3].value.items.at(0).position, (tree::Position{5, 5}));
  EXPECT_TRUE(root->entries[3].value.is_sequence());
}

TEST(YamlParse, TakesExactlyOneDocument) {
  EXPECT_EQ(error_of(""), "parse error: EOF while parsing a value");
  EXPECT_EQ(error_of("# only a comment\n"), "parse error: EOF while parsing a value");
  EXPECT_EQ(error_of("a: 1\n---\nb: 2\n"),
            "parse error: deserializing from YAML containing more than one document is not "
            "supported");
  auto empty = parse("---\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_empty_value());
}

TEST(YamlParse, ResolvesAliasesWithinTheCaps) {
  Node b = parse("a: &x [1, {k: v}]\nb: *x\n")->entries.at(1).value;
  ASSERT_TRUE(b.is_sequence());
  ASSERT_EQ(b.items.size(), 2u);
  EXPECT_EQ(b.items[1].find("k")->text, "v");

  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += (j ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  EXPECT_TRUE(error_of(laughs).starts_with("parse error: repetition limit exceeded at line "));

  std::string deep(kMaxDepth + 1, '[');
  EXPECT_EQ(error_of(deep), "parse error: recursion limit exceeded at line 1 column 129");
  std::string fits = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(fits));
  EXPECT_EQ(error_of("a: *nope\n"), "parse error: unknown anchor at line 1 column 4");
}

// A few aliases of one large scalar copy as many bytes as a "billion laughs" copies nodes.
TEST(YamlParse, CapsTheBytesAliasesCopy) {
  const std::string big(64 * 1024, 'y');
  const auto aliases = [&](std::size_t count) {
    std::string text = "a: &x " + big + "\nb: [";
    for (std::size_t i = 0; i < count; ++i) text += i ? ", *x" : "*x";
    return text + "]\n";
  };
  const std::size_t fitting = kMaxAliasBytes / big.size();
  auto fits = parse(aliases(fitting));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->entries.at(1).value.items.size(), fitting);
  EXPECT_TRUE(error_of(aliases(fitting + 1))
                  .starts_with("parse error: repetition limit exceeded at line 2 column "));
}

TEST(YamlParse, SyntaxErrorsNameTheirPlace) {
  EXPECT_EQ(error_of("a: [1, 2\n"),
            "parse error: did not find expected ',' or ']' at line 2 column 1, while parsing "
            "a flow sequence at line 1 column 4");
  EXPECT_EQ(error_of("a: b\nc: \xff\n"),
            "parse error: invalid leading UTF-8 octet at line 2 column 4");
  EXPECT_EQ(error_of("a: b\n c: d\n"),
            "parse error: mapping values are not allowed in this context at line 2 column 3");
}

std::string written(const std::string& text) {
  Node root = Node::mapping();
  root.add("v", Node::string(text));
  auto out = write(root);
  EXPECT_TRUE(out) << to_string(out.error());
  return out ? *out : std::string();
}

TEST(YamlWrite, QuotesOnlyWhatWouldReadAsSomethingElse) {
  struct Case { std::string text; std::string_view yaml; };
  const Case cases[] = {
      {"plain text", "v: plain text\n"},      {"", "v: ''\n"},
      {"true", "v: 'true'\n"},                {"Null", "v: 'Null'\n"},
      {"~", "v: '~'\n"},                      {"123", "v: '123'\n"},
      {"0x1F", "v: '0x1F'\n"},                {"1.5", "v: '1.5'\n"},
      {"yes", "v: 'yes'\n"},                  {"{{token}}", "v: '{{token}}'\n"},
      {"- x", "v: '- x'\n"},                  {"a: b", "v: 'a: b'\n"},
      {"# x", "v: '# x'\n"},                  {" lead", "v: ' lead'\n"},
      {"it's", "v: it's\n"},                  {"a\nb", "v: |-\n  a\n  b\n"},
      {"a\nb\n", "v: |\n  a\n  b\n"},         {"tab\there", "v: \"tab\\there\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(written(c.text), c.yaml);
  }
}

TEST(YamlWrite, WritesBlockCollectionsAndTypedScalarsWithoutMarkers) {
  Node root = Node::mapping();
  root.add("count", Node::integer(std::uint64_t{42}));
  root.add("b", Node::boolean(false));
  root.add("empty", Node::mapping());
  root.add("none", Node::sequence());
  Node& list = root.add("list", Node::sequence());
  list.push(Node::mapping()).add("k", Node::string("v"));
  root.add("last", Node::string("kept\n\n"));
  auto out = write(root);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "count: 42\nb: false\nempty: {}\nnone: []\nlist:\n- k: v\nlast: |+\n  kept\n\n");
  EXPECT_EQ(write(Node::string("x\xff")).error(), Error::parse("text is not valid UTF-8"));
}

// Texts built from pieces that trouble YAML writers: every one must read back unchanged.
std::string random_text(std::mt19937& random) {
  static const std::vector<std::string> pieces = {
      "",   "true", "123", "{{x}}", "\n",  "\n\n", " ",    "  ",   "\t", "a",   "Zürich",
      "日本", "'",    "\"",  ": ",    "#",   " #",   "- ",   "---",  "...", "~",   "null",
      "\\", "[",    "]",   "{",     "}",   ",",    "&a",   "*a",   "!",   "|",   ">",
      "%",  "@",    "`",   "\r",    "\r\n", "0x1", "1e3",  ".inf", "no",  "\x01", "\xc2\x85",
      "\xe2\x80\xa8", "\xef\xbb\xbf", "\xf0\x9f\x98\x80", std::string(1, '\0'),
  };
  std::uniform_int_distribution<std::size_t> count(0, 6);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string out;
  for (std::size_t n = count(random); n > 0; --n) out += pieces[pick(random)];
  return out;
}

TEST(YamlWrite, EveryWrittenTextReadsBackEqual) {
  std::mt19937 random(20261215);
  for (int round = 0; round < 3000; ++round) {
    std::string key = random_text(random);
    std::string value = random_text(random);
    Node root = Node::mapping();
    root.add(key, Node::string(value));
    root.add("list", Node::sequence()).push(Node::string(value));
    auto out = write(root);
    ASSERT_TRUE(out) << to_string(out.error());
    SCOPED_TRACE(*out);
    auto back = parse(*out);
    ASSERT_TRUE(back) << to_string(back.error());
    ASSERT_EQ(back->entries.size(), 2u);
    EXPECT_EQ(back->entries[0].key.text, key);
    EXPECT_EQ(back->entries[0].key.type, Type::String);
    EXPECT_EQ(back->entries[0].value.text, value);
    EXPECT_EQ(back->entries[0].value.type, Type::String);
    EXPECT_EQ(back->entries[1].value.items.at(0).text, value);
    EXPECT_FALSE(out->starts_with("---"));
    EXPECT_FALSE(out->ends_with("\n...\n"));
  }
}

}  // namespace
}  // namespace kestov::yaml
