/*
 * Checks how `{{name}}` references in a text are filled in and how they are listed. `interpolate`
 * looks a trimmed name up in the context's values first, then among the dynamic names, and copies
 * the reference unchanged when neither knows it. `references` only collects names and needs no
 * context.
 */
#include "workspace/env.hpp"

#include <regex>
#include <string>
#include <string_view>
#include <unordered_set>

#include <gtest/gtest.h>

namespace kestov::env {
namespace {

// A reference runs from its opening to the first `}}`. In `{{a{{host}} {{host}}` the first name is
// therefore `a{{host`, which is unknown and copied whole, and scanning resumes after its closing
// braces, where the second reference is filled.
TEST(EnvInterpolate, FillsKnownNamesInOnePass) {
  Environment context = Environment::make();
  context.values = {{"host", "example.com"}, {"ref", "{{host}}"}, {"$guid", "fixed"},
                    {"", "empty-name"}};
  struct Case { std::string_view in, out; };
  const Case cases[] = {
      {"no references", "no references"},
      {"", ""},
      {"https://{{host}}/a", "https://example.com/a"},
      {"https://{{ host }}/a", "https://example.com/a"},
      {"{{\u00a0host\u3000}}", "example.com"},              // Unicode white space trimmed
      {"{{unknown}} {{ unknown }}", "{{unknown}} {{ unknown }}"},
      {"{{ref}}", "{{host}}"},                               // inserted values are not rescanned
      {"{{a{{host}} {{host}}", "{{a{{host}} example.com"},   // no nesting; scanning goes on
      {"{{{host}}}", "{{{host}}}"},
      {"{{host}} and {{host", "example.com and {{host"},     // unclosed: copied to the end
      {"{{host", "{{host"},
      {"{{$guid}}", "fixed"},                                // a variable hides a dynamic name
      {"{{$GUID}}", "{{$GUID}}"},
      {"}}{{host}}}}", "}}example.com}}"},
      {"{{ }}", "empty-name"},                               // the empty name is a name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(context.interpolate(c.in), c.out);
  }
}

TEST(EnvInterpolate, EmptyBracesStayWhenNoVariableIsNamedSo) {
  const Environment context = Environment::make();
  EXPECT_EQ(context.interpolate("a{{}}b{{ }}c"), "a{{}}b{{ }}c");
}

// The first two references trim to the same name, so equal parts would mean that one value was
// made per name and reused.
TEST(EnvInterpolate, DynamicNamesAreMadeAfreshForEachReference) {
  const Environment context = Environment::make();
  const std::string text = context.interpolate("{{$guid}}|{{ $guid }}|{{$timestamp}}");
  const std::regex form("([0-9a-f-]{36})\\|([0-9a-f-]{36})\\|[0-9]+");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(text, parts, form)) << text;
  EXPECT_NE(parts[1].str(), parts[2].str());
}

// The result is a set, so a repeated name appears once. Unlike `interpolate`, an opening met
// before the closing braces starts the reference again: `{{a {{b}}` lists `b`, where `interpolate`
// would take `a {{b` as the name.
TEST(EnvReferences, ListsTrimmedNamesOfClosedReferences) {
  using Names = std::unordered_set<std::string>;
  struct Case { std::string_view text; Names names; };
  const Case cases[] = {
      {"{{a}} and {{ b }}", {"a", "b"}},
      {"{{a}}{{a}}", {"a"}},
      {"{{a", {}},
      {"", {}},
      {"{{}}", {""}},
      {"{{a {{b}}", {"b"}},  // an opening unclosed before the next one names nothing
      {"x}} {{c}}}}", {"c"}},
      {"{{\tkey\n}}", {"key"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(references(c.text), c.names);
  }
}

}  // namespace
}  // namespace kestov::env
