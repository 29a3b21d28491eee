/*
 * Checks how a parsed node is worded in error messages and how a map is read into a struct. YAML
 * and JSON text each pass through their own parser into a tree::Node; from there both take the
 * same path, through `found` for one node or `thing_from` for a whole map. The same reader is thus
 * expected to be lenient with plain YAML scalars and strict with JSON values. Failures are
 * compared as complete messages, line and column included, so any change of wording or position
 * shows here.
 */
#include "base/decode.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/yaml.hpp"

namespace kestov::decode {
namespace {

// Takes the value of the first entry, so the text must be a map such as `v: 5`. A parse failure is
// recorded with EXPECT, as ASSERT cannot be used in a function that returns a value; the empty
// node then lets the other cases run.
tree::Node yaml_value(std::string_view text) {
  auto root = yaml::parse(text);
  EXPECT_TRUE(root) << to_string(root.error());
  return root ? root->entries.at(0).value : tree::Node();
}

TEST(DecodeFound, DescribesTheNodeMet) {
  struct Case { std::string_view yaml; std::string_view found; };
  // The wording follows the parsed value, not its spelling: 0x1F is reported as 31 and 1e3 as
  // 1000.0, while quotes keep '12' a string. A tag outranks the shape beneath it, so `!thing {a:
  // 1}` is an enum, not a map.
  const Case cases[] = {
      {"v: abc", "string \"abc\""},
      {"v: 'say \"hi\"\\'", "string \"say \\\"hi\\\"\\\\\""},
      {"v: \"a\\tb\\x01\\n\"", "string \"a\\tb\\u{1}\\n\""},
      {"v: '12'", "string \"12\""},
      {"v: 5", "integer `5`"},
      {"v: +5", "integer `5`"},
      {"v: -0", "integer `0`"},
      {"v: 0x1F", "integer `31`"},
      {"v: 0o17", "integer `15`"},
      {"v: 1.5", "floating point `1.5`"},
      {"v: 1e3", "floating point `1000.0`"},
      {"v: -.inf", "floating point `-inf`"},
      {"v: .nan", "floating point `NaN`"},
      {"v: True", "boolean `true`"},
      {"v: FALSE", "boolean `false`"},
      {"v: ~", "unit value"},
      {"v:", "unit value"},
      {"v: [1]", "sequence"},
      {"v: {}", "map"},
      {"v: !thing 1", "enum"},
      {"v: !thing {a: 1}", "enum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(found(yaml_value(c.yaml)), c.found);
  }
  EXPECT_EQ(found(*json::parse("1e20")), "floating point `100000000000000000000.0`");
  // Past that, or below a millionth, the exponent keeps a message short.
  struct Short { std::string_view json, found; };
  // Both edges are pinned: 1e20 above is still written out and 1e21 is not, while 0.000001 is
  // still plain. Zero is smaller yet stays `0.0`.
  const Short shorts[] = {
      {"1e21", "floating point `1e+21`"},     {"1e308", "floating point `1e+308`"},
      {"-1.5e300", "floating point `-1.5e+300`"}, {"1e-300", "floating point `1e-300`"},
      {"0.000001", "floating point `0.000001`"}, {"0.0", "floating point `0.0`"},
  };
  for (const Short& c : shorts) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(found(*json::parse(c.json)), c.found);
  }
  EXPECT_EQ(found(*json::parse("null")), "unit value");
  EXPECT_EQ(found(*json::parse("-7")), "integer `-7`");
}

// One member per field reader under test. The expected values below rely on the declaration order,
// and the defaults are what an absent entry leaves.
struct Thing {
  std::string name;
  std::string token;
  std::optional<std::string> note;
  bool on = true;
  std::uint16_t status = 0;
  std::optional<std::uint32_t> seq;
  std::optional<std::uint64_t> big;
  std::vector<std::string> tags;
  friend bool operator==(const Thing&, const Thing&) = default;
};

Result<Thing> thing_from(const tree::Node& node) {
  Thing thing;
  Fields fields("struct Thing");
  // Only `name` must be present. It accepts the plain YAML scalar 123 as text, whereas `token`
  // refuses 12345 because strict_text wants a real string.
  fields.text("name", thing.name, kRequired)
      .strict_text("token", thing.token)
      .optional_text("note", thing.note)
      .boolean("on", thing.on)
      .u16("status", thing.status)
      .optional_u32("seq", thing.seq)
      .optional_u64("big", thing.big)
      .list("tags", thing.tags, text);
  // The calls above only register targets; this one fills them, and a fault discards the partly
  // filled value.
  if (auto read = fields.read(node); !read) return fail(std::move(read).error());
  return thing;
}

Result<Thing> from_yaml(std::string_view text) {
  auto root = yaml::parse(text);
  if (!root) return fail(std::move(root).error());
  return thing_from(*root);
}

Result<Thing> from_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return fail(std::move(root).error());
  return thing_from(*root);
}

TEST(DecodeFields, ReadsYamlLeniently) {
  // The numbers sit on the upper limits of u16 and u64, and 0x10 must arrive as 16. The unknown
  // key `extra` is skipped, and `yes` stays text in a list of strings.
  auto thing = from_yaml(
      "name: 123\nextra: [whatever, 1]\nnote: ~\non: False\nstatus: 65535\nseq: 0x10\n"
      "big: 18446744073709551615\ntags:\n  - yes\n  - 1.5\n");
  ASSERT_TRUE(thing) << to_string(thing.error());
  EXPECT_EQ(*thing, (Thing{"123", "", std::nullopt, false, 65535, 16,
                           18446744073709551615u, {"yes", "1.5"}}));
  // A bare `name:` counts as present and empty, and a bare `tags:` as an empty list. The quoted
  // empty note is a value, unlike `~`, which leaves the optional unset.
  auto empty_list = from_yaml("name:\ntags:\nnote: ''\n");
  ASSERT_TRUE(empty_list) << to_string(empty_list.error());
  EXPECT_EQ(*empty_list, (Thing{.note = "", .tags = {}}));
}

TEST(DecodeFields, ReadsJsonStrictly) {
  auto thing = from_json(
      R"({"name":"n","note":null,"on":true,"status":7,"seq":null,"tags":["a"],"x":{}})");
  ASSERT_TRUE(thing) << to_string(thing.error());
  EXPECT_EQ(*thing, (Thing{.name = "n", .on = true, .status = 7, .tags = {"a"}}));
}

TEST(DecodeFields, ReportsTheFirstFaultInEntryOrder) {
  struct Case { bool json; std::string_view text; std::string_view message; };
  // Entries are judged before absent fields: `seq: x` reports its type although `name` is missing
  // too. A wrong value is located at the value, a duplicate at the second key, a missing field at
  // the start of the map. For `tags: [1, [2]]` the 1 passes as text and the inner list fails at
  // column 11. The range cases lie just past the limit, such as 4294967296 for u32.
  const Case cases[] = {
      {false, "on: true\n", "missing field `name` at line 1 column 1"},
      {false, "", "EOF while parsing a value"},
      {false, "---\n", "missing field `name` at line 2 column 1"},
      {false, "- a\n", "invalid type: sequence, expected struct Thing at line 1 column 1"},
      {false, "name: a\nname: b\n", "duplicate field `name` at line 2 column 1"},
      {false, "name: [a]\n", "invalid type: sequence, expected a string at line 1 column 7"},
      {false, "name: a\ntoken: 12345\n",
       "invalid type: integer `12345`, expected a string at line 2 column 8"},
      {false, "name: a\ntoken:\n", "invalid type: unit value, expected a string at line 2 column 7"},
      {false, "name: a\ntoken: !x y\n", "invalid type: enum, expected a string at line 2 column 8"},
      {false, "name: a\non: yes\n", "invalid type: string \"yes\", expected a boolean at line 2 column 5"},
      {false, "name: a\non: 'true'\n",
       "invalid type: string \"true\", expected a boolean at line 2 column 5"},
      {false, "name: a\nstatus: 70000\n",
       "invalid value: integer `70000`, expected u16 at line 2 column 9"},
      {false, "name: a\nseq: -1\n", "invalid value: integer `-1`, expected u32 at line 2 column 6"},
      {false, "name: a\nseq: 4294967296\n",
       "invalid value: integer `4294967296`, expected u32 at line 2 column 6"},
      {false, "name: a\nseq: 1.0\n",
       "invalid type: floating point `1.0`, expected u32 at line 2 column 6"},
      {false, "name: a\nbig: 18446744073709551616\n",
       "invalid value: integer `18446744073709551616`, expected u64 at line 2 column 6"},
      {false, "name: a\ntags: ~\n", "invalid type: unit value, expected a sequence at line 2 column 7"},
      {false, "name: a\ntags: [1, [2]]\n",
       "invalid type: sequence, expected a string at line 2 column 11"},
      {false, "seq: x\n", "invalid type: string \"x\", expected u32 at line 1 column 6"},
      {true, R"({"on":true})", "missing field `name` at line 1 column 1"},
      {true, R"({"name":123})", "invalid type: integer `123`, expected a string at line 1 column 9"},
      {true, R"({"name":null})", "invalid type: unit value, expected a string at line 1 column 9"},
      {true, R"({"name":"a","on":1})", "invalid type: integer `1`, expected a boolean at line 1 column 18"},
      {true, R"({"name":"a","tags":null})",
       "invalid type: unit value, expected a sequence at line 1 column 20"},
      {true, R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 13"},
      {true, R"({"name":"a","seq":1e3})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 19"},
      {true, R"("x")", "invalid type: string \"x\", expected struct Thing at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto thing = c.json ? from_json(c.text) : from_yaml(c.text);
    ASSERT_FALSE(thing);
    EXPECT_EQ(to_string(thing.error()), "parse error: " + std::string(c.message));
  }
}

TEST(DecodeFields, BuiltTreesGetNoPosition) {
  // This tree comes from a value in memory, not from text, so the message must end without a line
  // and column.
  auto thing = thing_from(json::from_value(nlohmann::json::object()));
  ASSERT_FALSE(thing);
  EXPECT_EQ(thing.error(), Error::parse("missing field `name`"));
}

}  // namespace
}  // namespace kestov::decode
