/*
 * Checks how settings in _folder.yaml files are read, saved, listed and merged into a request.
 * Merging follows the folders from the root down to the request's own: the nearest auth wins,
 * missing headers are added, and scripts are joined. The fixture's helper rebuilds the collection
 * for each call, so cases in a table do not affect one another. The remaining tests write files
 * directly and compare load, save and the YAML and JSON forms with what is on disk, including
 * links and paths that leave the collection.
 */
#include "workspace/folders.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/forms.hpp"
#include "model/request.hpp"
#include "support/cpu_time.hpp"
#include "support/scratch.hpp"

namespace kestov::folders {
namespace {
namespace stdfs = std::filesystem;

// One folder below the root, so two levels of settings apply. The request file itself is never
// created: apply needs only its path and the request passed in.
constexpr std::string_view kRequestPath = "sub/r.kv.yaml";

class FoldersTest : public testing::CollectionScratch {
 protected:
  // The root's and the sub-folder's settings, then the request through both.
  model::Request applied(std::string_view root_yaml, std::string_view sub_yaml,
                         const model::Request& request) {
    // Table tests call this repeatedly within one test; without the removal, a case with no
    // settings would inherit the files of the case before it.
    stdfs::remove_all(root_);
    // Empty text means no file, not an empty one: load rejects an empty _folder.yaml with a parse
    // error.
    if (!root_yaml.empty()) write("_folder.yaml", root_yaml);
    if (!sub_yaml.empty()) write("sub/_folder.yaml", sub_yaml);
    auto result = apply(root_, kRequestPath, request);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // the unchanged request is returned.
    EXPECT_TRUE(result) << to_string(result.error());
    return result.value_or(request);
  }
};

model::Request plain() { return model::Request::make("GET", "https://example.test"); }

TEST_F(FoldersTest, NearestAuthWinsAndNoneStopsTheClimb) {
  const std::string bearer = "auth:\n  type: bearer\n  token: T\n";
  const std::string basic = "auth:\n  type: basic\n  username: u\n";
  const std::string none = "auth:\n  type: none\n";
  model::Request own_none = plain();
  // An explicit None differs from an unset auth: None stops inheritance, while an unset auth takes
  // the nearest folder's.
  own_none.auth = model::auth::None{};
  struct Case {
    std::string_view label;
    std::string root, sub;
    model::Request request;
    std::optional<model::Auth> expected;
  };
  // Settings without an auth key, such as the description alone, let the root's auth through. A
  // basic auth without a password reads as an empty password.
  const Case cases[] = {
      {"root bearer reaches the request", bearer, "description: d\n", plain(),
       model::auth::Bearer{"T"}},
      {"sub-folder basic is nearer", bearer, basic, plain(), model::auth::Basic{"u", ""}},
      {"request none is kept", bearer, basic, own_none, model::auth::None{}},
      {"sub-folder none hides the root", bearer, none, plain(), model::auth::None{}},
      {"no auth anywhere", "", "", plain(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(applied(c.root, c.sub, c.request).auth, c.expected);
  }
}

TEST_F(FoldersTest, HeadersAreAddedOnlyWhenMissingByKey) {
  model::Request request = plain();
  request.headers = {{"X-Api-Key", "own", false}, {"x-ápi", "own", true}};
  // Keys are compared trimmed and with ASCII case folded. ' x-api-key ' matches the request's
  // X-Api-Key and is dropped; the first ' shared' is added with its blank kept, and then shuts out
  // both the second one and the root's Shared.
  const auto result = applied(
      "headers:\n"
      "  - {key: Root, value: r}\n"
      "  - {key: Shared, value: from-root}\n"
      "  - {key: Off, value: o, enabled: false}\n",
      "headers:\n"
      "  - {key: ' x-api-key ', value: folder}\n"
      "  - {key: X-Ápi, value: folder}\n"
      "  - {key: ' shared', value: from-sub}\n"
      "  - {key: ' shared', value: second}\n",
      request);
  // Off is absent because a folder's disabled header is not passed on, whereas the request's own
  // disabled header stays.
  const std::vector<model::Header> expected = {
      {"X-Api-Key", "own", false},  // even disabled, it keeps the folder's key out
      {"x-ápi", "own", true},
      {"X-Ápi", "folder", true},    // only ASCII letters fold
      {" shared", "from-sub", true},  // the deepest folder first, its first entry only
      {"Root", "r", true},
  };
  EXPECT_EQ(result.headers, expected);
}

// Keys are compared through a set: many headers in a folder and a request merge in linear time
// (comparing each with every other took minutes at 200,000).
TEST_F(FoldersTest, ManyHeadersMergeInLinearTime) {
  constexpr std::size_t kCount = 20'000;
  std::string folder = "headers:\n";
  model::Request request = plain();
  // The F and R keys are all distinct, so nothing is dropped and the result must hold 20,000 +
  // 20,000 = 40,000 headers.
  for (std::size_t i = 0; i < kCount; ++i) {
    folder += fmt::format("  - {{key: F{}, value: v}}\n", i);
    request.headers.push_back({fmt::format("R{}", i), "v", true});
  }
  // CPU time is measured rather than elapsed time, so a busy machine does not fail the test. The
  // span also covers writing and parsing the folder file.
  const auto start = testing::process_cpu_time();
  const auto result = applied(folder, "", request);
  // Quadratic merging of 20,000 headers takes minutes; linear, a fraction of a second.
  EXPECT_LT(testing::process_cpu_time() - start, std::chrono::seconds(4));
  EXPECT_EQ(result.headers.size(), 2 * kCount);
}

TEST_F(FoldersTest, ScriptsAreWrappedOnlyWhenSeveralRun) {
  // Each script gets its own function scope, so the same const in two scripts does not clash and a
  // return ends only its own script. Doubled braces are literal braces to fmt.
  const auto wrap = [](std::string_view s) { return fmt::format(";(function () {{\n{}\n}})();", s); };
  model::Request own = plain();
  own.pre_request = "B";
  own.tests = "T";
  struct Case {
    std::string_view label;
    std::string root, sub;
    model::Request request;
    std::optional<std::string> pre_request;
  };
  // Scripts run from the root inwards, with the request's last. A lone script stays unwrapped, and
  // an empty but present one still counts: '' at the root plus B makes two, so both are wrapped.
  const Case cases[] = {
      {"only the root", "pre_request: A\n", "", plain(), "A"},
      {"root and request", "pre_request: A\n", "", own, wrap("A") + "\n" + wrap("B")},
      {"empty root script counts", "pre_request: ''\n", "", own, wrap("") + "\n" + wrap("B")},
      {"root, sub, request", "pre_request: A\n", "pre_request: S\n", own,
       wrap("A") + "\n" + wrap("S") + "\n" + wrap("B")},
      {"none at all", "", "", plain(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(applied(c.root, c.sub, c.request).pre_request, c.pre_request);
  }
  EXPECT_EQ(applied("tests: R\n", "", own).tests, wrap("R") + "\n" + wrap("T"));
}

TEST_F(FoldersTest, ApplyWithoutSettingsLeavesTheRequestAlone) {
  model::Request request = plain();
  request.name = "n";
  request.body = "b";
  request.headers = {{"A", "1", true}};
  EXPECT_EQ(applied("", "", request), request);
}

TEST_F(FoldersTest, BrokenSettingsBlockOnlyTheRequestsBelowThem) {
  // The list is never closed, so this file cannot be parsed.
  write("sub/_folder.yaml", "headers: [\n");
  write("sub/deeper/_folder.yaml", "description: fine\n");
  // The nearer folder's settings are valid, but each folder on the way down is read, so the broken
  // one above still blocks the request.
  auto blocked = apply(root_, "sub/deeper/r.kv.yaml", plain());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(to_string(blocked.error())
                  .starts_with(fmt::format("parse error: {}: ",
                                           (root_ / "sub" / "_folder.yaml").string())));
  EXPECT_TRUE(apply(root_, "other/r.kv.yaml", plain()));
  EXPECT_TRUE(apply(root_, "r.kv.yaml", plain()));
}

// A run's plan applies settings to every request through one Applier, which reads each
// folder's settings once: each request must come out exactly as apply makes it, failures
// included, whatever came before it.
TEST_F(FoldersTest, OneApplierGivesEachRequestWhatApplyGives) {
  write("_folder.yaml", "auth:\n  type: bearer\n  token: root\n");
  write("sub/_folder.yaml", "headers:\n  - key: X-Sub\n    value: s\ntests: sub()\n");
  write("sub/deeper/_folder.yaml", "headers: [\n");
  write("sub/fine/_folder.yaml", "pre_request: fine()\n");
  std::ofstream(folder_ / "outside" / "_folder.yaml") << "description: out\n";
  stdfs::create_directories(root_ / "esc");
  stdfs::create_symlink(folder_ / "outside" / "_folder.yaml", root_ / "esc" / "_folder.yaml");
  // Order and repeats matter: sub and sub/deeper come up again after other folders, so a
  // remembered success and a remembered failure are both reused. The doubled slash, the climb out
  // of the root and the linked settings cover unusual paths.
  const std::string_view paths[] = {
      "sub/r.kv.yaml",        "sub/deeper/r.kv.yaml", "sub/fine/r.kv.yaml", "r.kv.yaml",
      "sub/deeper/r.kv.yaml", "esc/r.kv.yaml",        "sub//fine/x.kv.yaml", "other/r.kv.yaml",
      "../r.kv.yaml",         "sub/r.kv.yaml"};
  model::Request request = plain();
  request.tests = "own()";
  // Turns either outcome into text, the request's YAML or the error, so one comparison covers
  // successes and failures alike.
  const auto shown = [](const Result<model::Request>& result) {
    return result ? model::to_yaml(*result).value_or("?") : to_string(result.error());
  };
  // Must stay outside the loop: a new Applier for each path would have nothing remembered to
  // reuse.
  Applier applier(root_);
  for (std::string_view path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(shown(applier.apply(path, request)), shown(apply(root_, path, request)));
  }
  // Agreement alone would also hold if both sides ignored the settings, so these two checks pin
  // real outcomes.
  EXPECT_TRUE(shown(apply(root_, "sub/fine/r.kv.yaml", request)).find("fine()") !=
              std::string::npos);
  EXPECT_EQ(shown(apply(root_, "esc/r.kv.yaml", request)),
            "parse error: path escapes the collection: esc");
}

TEST_F(FoldersTest, LoadReadsTheFolderForm) {
  struct Case { std::string_view label, yaml, error; };  // error empty: reads fine
  // Unknown keys are ignored, but the document must be a mapping. The expected texts are only the
  // start of each message, since more may follow them.
  const Case cases[] = {
      {"unknown key only", "name: x\n", ""},
      {"empty file", "", "EOF while parsing a value"},
      {"a list", "- a\n", "invalid type: sequence, expected struct Folder"},
      {"a text", "hello\n", "invalid type: string \"hello\", expected struct Folder"},
      {"duplicate key", "tests: a\ntests: b\n", "duplicate field `tests`"},
      {"header without value", "headers:\n  - key: k\n", "missing field `value`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write("_folder.yaml", c.yaml);
    auto loaded = load(root_, "");
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << to_string(loaded.error());
      EXPECT_EQ(*loaded, Folder{});
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(to_string(loaded.error())
                    .starts_with(fmt::format("parse error: {}: {}",
                                             (root_ / "_folder.yaml").string(), c.error)))
        << to_string(loaded.error());
  }
  // A folder without a settings file loads as empty settings, unlike an existing file with nothing
  // in it, which is an error.
  EXPECT_EQ(load(root_, "missing").value(), Folder{});
  auto escaped = load(root_, "../x");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(to_string(escaped.error()), "parse error: path escapes the collection: ../x");
}

TEST_F(FoldersTest, SettingsLinkedFromOutsideAreRefused) {
  std::ofstream(folder_ / "outside" / "_folder.yaml") << "auth:\n  type: bearer\n  token: leak\n";
  stdfs::create_directories(root_ / "sub");
  stdfs::create_symlink(folder_ / "outside" / "_folder.yaml", root_ / "sub" / "_folder.yaml");
  auto loaded = load(root_, "sub");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(to_string(loaded.error()), "parse error: path escapes the collection: sub");
  Folder settings;
  settings.description = "mine";
  EXPECT_FALSE(save(root_, "sub", settings));
  // Proves that the refused save did not write through the link.
  EXPECT_EQ(content(folder_ / "outside" / "_folder.yaml"),
            "auth:\n  type: bearer\n  token: leak\n");
}

TEST_F(FoldersTest, SaveWritesOrRemovesAndReadsBack) {
  Folder full;
  full.description = "Users";
  full.auth = model::auth::Bearer{"{{token}}"};
  full.headers = {{"X-Trace", "1", false}};
  // Next to other settings, an empty script must come back as present and empty, not as missing.
  full.pre_request = "";
  full.tests = "pm.test('ok', () => {});\nconst x = 1;";
  stdfs::create_directories(root_ / "a");
  ASSERT_TRUE(save(root_, "a", full));
  EXPECT_EQ(load(root_, "a").value(), full);
  EXPECT_EQ(from_json(to_json(full)).value(), full);

  Folder blank;
  blank.pre_request = "";  // present but empty still counts as empty settings
  ASSERT_TRUE(save(root_, "a", blank));
  // Saving settings that count as empty removes the file instead of writing an empty one, which
  // load would reject.
  EXPECT_FALSE(stdfs::exists(root_ / "a" / "_folder.yaml"));
  EXPECT_EQ(load(root_, "a").value(), Folder{});
  EXPECT_TRUE(save(root_, "a", blank));  // already missing is fine
}

TEST_F(FoldersTest, SavePresentKeepsAnEmptyScript) {
  stdfs::create_directories(root_ / "a");
  Folder blank;
  blank.pre_request = "";
  // Differs from save, which would delete the file here: a present but empty script is kept, and
  // only an unset one leaves nothing to write.
  ASSERT_TRUE(save_present(root_, "a", blank));
  EXPECT_EQ(content(root_ / "a" / "_folder.yaml"), "pre_request: ''\n");
  EXPECT_EQ(load(root_, "a").value(), blank);
  Folder cleared;
  cleared.pre_request = std::nullopt;
  ASSERT_TRUE(save_present(root_, "a", cleared));
  EXPECT_FALSE(stdfs::exists(root_ / "a" / "_folder.yaml"));
  EXPECT_TRUE(save_present(root_, "a", cleared));  // already missing is fine
  EXPECT_EQ(to_string(save_present(root_, "../a", blank).error()),
            "parse error: path escapes the collection: ../a");
}

TEST(FoldersForms, WriteKeysInOrderAndLeaveOutEmptyOnes) {
  Folder full;
  full.tests = "pm.test('ok');\nconst x = 1;";
  full.pre_request = "";
  full.headers = {{"X-Trace", "1", false}};
  full.auth = model::auth::Bearer{"{{token}}"};
  full.description = "Users";
  // Keys come out in a fixed order. The quotes keep '1' a text rather than a number and stop the
  // token's braces from opening a YAML mapping; "|-" keeps the script's lines without adding a
  // final newline.
  EXPECT_EQ(to_yaml(full).value(),
            "description: Users\n"
            "auth:\n  type: bearer\n  token: '{{token}}'\n"
            "headers:\n- key: X-Trace\n  value: '1'\n  enabled: false\n"
            "pre_request: ''\n"
            "tests: |-\n  pm.test('ok');\n  const x = 1;\n");
  Folder folder;
  folder.tests = "";
  folder.description = "d";
  EXPECT_EQ(to_json(folder), R"({"description":"d","tests":""})");
  EXPECT_EQ(to_json(Folder{}), "{}");
  // A missing enabled reads as true and a null script as unset, but null headers are refused
  // below.
  auto json = from_json(R"({"headers":[{"key":"a","value":"b"}],"pre_request":null})");
  ASSERT_TRUE(json) << to_string(json.error());
  EXPECT_EQ(json->headers, (std::vector<model::Header>{{"a", "b", true}}));
  EXPECT_FALSE(json->pre_request);
  auto bad = from_json(R"({"headers":null})");
  EXPECT_FALSE(bad);
}

TEST_F(FoldersTest, FilesListsSettingsOfFoldersWithRequests) {
  write("_folder.yaml", "description: root\n");
  write("a/r.kv.yaml", "method: GET\nurl: x\n");
  write("a/_folder.yaml", "description: a\n");
  write("a-b/r.kv.yaml", "method: GET\nurl: x\n");
  write("a-b/_folder.yaml", "description: a-b\n");
  write("notes/_folder.yaml", "description: notes\n");
  write("deep/er/r.kv.yaml", "method: GET\nurl: x\n");
  write("deep/_folder.yaml", "description: deep\n");
  // notes is left out because it holds no request, while deep counts through the one in deep/er.
  // Folder a comes before a-b although '-' sorts before '/' as a byte, so paths are not ordered as
  // plain strings.
  auto found = files(root_);
  ASSERT_TRUE(found) << to_string(found.error());
  EXPECT_EQ(*found, (std::vector<std::string>{"_folder.yaml", "a/_folder.yaml",
                                              "a-b/_folder.yaml", "deep/_folder.yaml"}));
  // The root's own settings are listed even when the collection holds no request.
  stdfs::remove_all(root_);
  write("_folder.yaml", "description: root\n");
  EXPECT_EQ(files(root_).value(), std::vector<std::string>{"_folder.yaml"});
}

}  // namespace
}  // namespace kestov::folders
