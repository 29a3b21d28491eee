/*
 * Pins how imported text is recognised, decoded, limited and cleaned before it becomes a
 * collection or an environment. The format tests reduce the result of `read_text` to one short
 * string through `kind_of`, so a wrong format, a wrong name and a wrong error text all show up in
 * the same comparison. The file tests write into a scratch folder and go through `read`, which
 * adds the checks on size, file type and nesting. The other tests call one step at a time: the
 * content-type header and the folder cleanup change their argument in place, while the environment
 * reader returns a new value.
 */
#include "interchange/importers.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "interchange/source.hpp"
#include "model/request.hpp"
#include "support/scratch.hpp"

namespace kestov::importers {
namespace {
namespace stdfs = std::filesystem;

// What the text imports as: "collection NAME" or "environment NAME", or the error text.
std::string kind_of(std::string_view text) {
  auto imported = read_text(text);
  if (!imported) return to_string(imported.error());
  if (auto* collection = std::get_if<Collection>(&*imported)) {
    return "collection " + collection->name;
  }
  // A third alternative in the variant would make this `std::get` throw, so it would need a branch
  // of its own above.
  return "environment " + std::get<environments::EnvFile>(*imported).name;
}

// The near misses matter as much as the hits. A type one letter short of `collection.insomnia`, a
// numeric `_type`, or an environment scope whose `values` is no array falls through to the Postman
// rule, whose error names the missing `item`. With both `values` and `item` present, the
// collection wins.
TEST(ImportersRead, RecognisesEachFormatByItsMembers) {
  struct Case {
    std::string_view text, kind;
  };
  const Case cases[] = {
      {"log:\n  entries: []\n", "collection HAR"},
      {R"({"_type": "export", "resources": []})", "collection Insomnia"},
      {"type: collection.insomnia.rest/5.0\nname: Shop\n", "collection Shop"},
      {R"({"type": "collection.insomni", "name": "Shop"})",
       "parse error: not a Postman v2.x collection (no `item`)"},
      {R"({"_postman_variable_scope": "environment", "name": "Dev", "values": []})",
       "environment Dev"},
      {R"({"_postman_variable_scope": "environment", "values": {}})",
       "parse error: not a Postman v2.x collection (no `item`)"},
      {R"({"_type": 4, "item": []})", "collection Imported"},
      {R"({"info": {"name": "Shop"}, "item": []})", "collection Shop"},
      // Older exports without the scope member, and the bare-array globals file.
      {R"({"values": [{"key": "a", "value": "1"}]})", "environment imported"},
      {R"([{"key": "a", "value": "1"}])", "environment globals"},
      {R"({"values": [], "item": []})", "collection Imported"},
      {"[1, 2]", "parse error: not a Postman v2.x collection (no `item`)"},
      {"name: [unclosed\n", "parse error: this file is neither JSON nor YAML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kind_of(c.text), c.kind);
  }
}

TEST(ImportersRead, YamlThatMatchesNoRuleFailsWithTheJsonReadersText) {
  // The same member would be accepted as a collection in JSON. In YAML it matches no rule, so the
  // error must be the JSON reader's own and not the one about a missing `item`.
  auto imported = read_text("item: []\n");
  ASSERT_FALSE(imported);
  EXPECT_TRUE(to_string(imported.error()).starts_with("parse error: "));
  EXPECT_NE(to_string(imported.error()), "parse error: not a Postman v2.x collection (no `item`)");
}

TEST(SourceDecode, ReadsUtf8AndUtf16WithAByteOrderMark) {
  const std::string json = R"({"info": {"name": "Zoë"}, "item": []})";
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  // Zoë in UTF-16: every ASCII byte widened, and ë as U+00EB.
  const std::u16string wide = u"\uFEFF{\"info\": {\"name\": \"Zo\u00EB\"}, \"item\": []}";
  // Both strings already start with their byte order mark, so the U+FEFF at index 0 is skipped.
  // `{` is 0x7B and becomes 7B 00 in `le` and 00 7B in `be`.
  for (char16_t unit : wide.substr(1)) {
    le += char(unit & 0xff);
    le += char(unit >> 8);
    be += char(unit >> 8);
    be += char(unit & 0xff);
  }
  struct Case {
    std::string name, bytes;
  };
  const Case cases[] = {
      {"plain", json},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + json},
      {"UTF-16 LE", le},
      {"UTF-16 BE", be},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = source::decode(c.bytes);
    ASSERT_TRUE(text) << to_string(text.error());
    // C3 AB is ë in UTF-8, so every encoding has to end in the same bytes. A byte order mark left
    // in the text would upset the parser before the name is reached.
    EXPECT_EQ(kind_of(*text), "collection Zo\xC3\xAB");
  }
  // One byte follows the mark, which is half a UTF-16 unit.
  EXPECT_EQ(to_string(source::decode("\xFF\xFE{").error()),
            "io error: stream did not contain valid UTF-16");
  // C3 opens a two-byte sequence, but a quote follows where the continuation byte belongs.
  EXPECT_EQ(to_string(source::decode("{\"a\": \"\xC3\"}").error()),
            "io error: stream did not contain valid UTF-8");
}

class ImportersFiles : public testing::Scratch {};

TEST_F(ImportersFiles, RefusesFilesOverTheCapAndFilesThatAreNotRegular) {
  // The file holds 2 MiB of spaces against a cap of 1 MiB (1u << 20), and the message gives the
  // cap in MiB. Spaces alone would not parse either, so the size has to be refused first.
  const auto big = write("big.json", std::string(2u << 20, ' '));
  EXPECT_EQ(to_string(source::read(big, 1u << 20).error()),
            fmt::format("io error: {} is larger than the 1 MiB an import reads", big.string()));
  // A plain blocking open of a FIFO waits for a writer. A reader that opened it without looking at
  // the file type would hang here instead of failing.
  const auto fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(to_string(read(fifo).error()),
            fmt::format("io error: {} is not a regular file", fifo.string()));
  EXPECT_TRUE(to_string(read(root_ / "missing.json").error()).starts_with("io error: "));
}

TEST_F(ImportersFiles, DeepNestingEndsWithAClearError) {
  // The limit strikes at column 128 of 200,000, so the depth is bounded while reading and not
  // after a tree has been built.
  const std::string deep_json = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_EQ(to_string(read(write("deep.json", deep_json)).error()),
            "parse error: the file nests too deeply or repeats too much to import: recursion "
            "limit exceeded at line 1 column 128");
  // An alias bomb: each level doubles the one before; fully expanded it would not fit memory.
  std::string bomb = "a0: &a0 [x, x]\n";
  // a0 holds 2 leaves, a1 holds 4, and a39 would hold 2^40. The text itself stays tiny, so only a
  // limit on repetition can catch it, not the size cap.
  for (int i = 1; i < 40; ++i) bomb += fmt::format("a{}: &a{} [*a{}, *a{}]\n", i, i, i - 1, i - 1);
  EXPECT_TRUE(to_string(read(write("bomb.yaml", bomb)).error())
                  .starts_with("parse error: the file nests too deeply or repeats too much to "
                               "import: repetition limit exceeded at line "));
}

TEST(ImportersContentType, AddsOneOnlyWithoutAnyContentTypeHeader) {
  auto request = model::Request::make("POST", "http://x");
  // An empty type adds no header at all.
  content_type(request, "");
  EXPECT_TRUE(request.headers.empty());
  content_type(request, "text/plain");
  // The header from the call before is already there, so this type is dropped and `text/plain`
  // stays.
  content_type(request, "application/json");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0], (model::Header{"Content-Type", "text/plain", true}));

  auto disabled = model::Request::make("POST", "http://x");
  // A header that is switched off still counts as present, and its name is compared without regard
  // to case.
  disabled.headers.push_back({"CONTENT-TYPE", "a/b", false});
  content_type(disabled, "text/plain");
  EXPECT_EQ(disabled.headers.size(), 1u);
  auto spaced = model::Request::make("POST", "http://x");
  // The leading space makes this a different name, so a real Content-Type is added beside it.
  spaced.headers.push_back({" content-type", "a/b", true});
  content_type(spaced, "text/plain");
  EXPECT_EQ(spaced.headers.size(), 2u);
}

// The text must be valid JSON: the check does not stop the function, and the result is
// dereferenced right after it. ASSERT_TRUE cannot be used here because it needs a function that
// returns void.
environments::EnvFile environment_of(std::string_view json) {
  auto document = json::parse(json);
  EXPECT_TRUE(document);
  return environment(*document);
}

TEST(ImportersEnvironment, CleansTheName) {
  const std::string sixty(60, 'a');
  // 47 letters and three spaces fill the 50 characters that are kept. The cut therefore ends in
  // spaces, and trimming has to come after it to leave the 47 letters.
  const std::string spaces_at_50 = std::string(47, 'b') + "   tail";
  struct Case {
    std::string name, expected;
  };
  const Case cases[] = {
      {sixty, std::string(50, 'a')},
      {"Prod/EU.beta", "Prod-EU-beta"},
      {"   ", "imported"},
      {"Entwicklung ä ö", "Entwicklung ä ö"},
      {spaces_at_50, std::string(47, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Doubled braces are fmt's escape for a single one. The name goes in as it is, so a case must
    // not contain quotes or backslashes.
    EXPECT_EQ(environment_of(fmt::format(R"({{"name": "{}", "values": []}})", c.name)).name,
              c.expected);
  }
  EXPECT_EQ(environment_of(R"({"name": 5, "values": []})").name, "imported");
}

TEST(ImportersEnvironment, KeepsEnabledKeyedValuesAndMarksSecrets) {
  // Only the boolean false drops an entry; the string "false" does not. Entries with an empty or
  // missing key are dropped, numbers and objects become JSON text with sorted keys, and null
  // becomes an empty value.
  const auto env = environment_of(R"({"name": "e", "values": [
      {"key": "off", "value": "1", "enabled": false},
      {"key": "on", "value": "1", "enabled": "false"},
      {"key": "", "value": "1"},
      {"value": "1"},
      {"key": "n", "value": 3},
      {"key": "o", "value": {"b": 1, "a": [true]}},
      {"key": "nothing", "value": null},
      {"key": "api_key", "value": "k"},
      {"key": "host", "value": "h", "type": "secret"}]})");
  // The last field marks a secret. `api_key` gets it from its name and `host` from its declared
  // type.
  const std::vector<environments::Variable> expected = {
      {"on", "1", false},     {"n", "3", false},      {"o", R"({"a":[true],"b":1})", false},
      {"nothing", "", false}, {"api_key", "k", true}, {"host", "h", true}};
  EXPECT_EQ(env.variables, expected);
}

TEST(ImportersSafeNames, ReplacesHostileFolderAndFileNamesWithAWarning) {
  struct Case {
    std::string folder, name, written_folder;
    bool warned;
  };
  // Each path segment is judged alone: in `a/../../b` both `..` segments become `request`, while
  // `.git` only loses its dot. The NUL case passes its length of 5, since the string would
  // otherwise end at the NUL. Where the folder is empty, the request name alone causes the
  // warning.
  const Case cases[] = {
      {"Users/Admin", "list", "Users/Admin", false},
      {"..", "up", "request", true},
      {"a/../../b", "up", "a/request/request/b", true},
      {".", "dot", "request", true},
      {".git/hooks", "x", "git/hooks", true},
      {"/etc/passwd", "abs", "etc/passwd", true},
      {"a\nb", "ctl", "a-b", true},
      {std::string("nul\0x", 5), "nul", "nul-x", true},
      {"", "..", "", true},
      {"", "\x1b[2J", "", true},
      {"", "plain name", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " | " + c.name);
    Collection collection;
    auto request = model::Request::make("GET", "http://x");
    request.name = c.name;
    collection.requests.emplace_back(c.folder, request);
    safe_names(collection);
    EXPECT_EQ(collection.requests[0].first, c.written_folder);
    EXPECT_EQ(collection.warnings.size(), c.warned ? 1u : 0u);
  }
}

TEST(ImportersSafeNames, WarnsOncePerFolderPath) {
  Collection collection;
  auto request = model::Request::make("GET", "http://x");
  request.name = "r";
  // Two requests share the bad path, so a warning per request would give two entries instead of
  // one.
  collection.requests = {{"../x", request}, {"../x", request}, {"ok", request}};
  safe_names(collection);
  EXPECT_EQ(collection.warnings,
            std::vector<std::string>{"../x: not a safe folder path; written as `request/x`"});
}

}  // namespace
}  // namespace kestov::importers
