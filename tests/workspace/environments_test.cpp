/*
 * Tests environments kept as YAML files in a collection's `environments` folder, with secret
 * values held apart in a store. The tests put files on disk, call the functions under test, then
 * compare the folder, the file text and the in-memory store. The store records its calls, so a
 * test can also prove that a refused operation never reached it. Two rules run through the tests:
 * secrets are filed under the name a file holds, and `save` checks paths and names before it
 * touches secrets, and secrets before it writes the file.
 */
#include "workspace/environments.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/request.hpp"
#include "support/scratch.hpp"
#include "workspace/secrets.hpp"

namespace kestov::environments {
namespace {
namespace stdfs = std::filesystem;

class Environments : public testing::Scratch {  // a collection root per test, always removed
 protected:
  void SetUp() override {
    Scratch::SetUp();
    stdfs::create_directories(root_ / kFolder);
  }

  // Replaces the text when the file is already there, which the table tests and later steps of a
  // test rely on.
  stdfs::path put(std::string_view file_name, std::string_view text) {
    return write_file(root_ / kFolder / file_name, text);
  }
  std::vector<std::string> files() const { return names(root_ / kFolder); }
  // The key under which the store holds a secret. Tests use it to plant values, to break single
  // entries and to state what must remain.
  std::string account_of(std::string_view name, std::string_view key) const {
    return account(root_, name, key);
  }

  secrets::MemoryStore store_;
};

// Scalars are kept as text, so `8080` comes back as a string. Unknown fields are ignored at both
// levels, while a repeated `name`, a missing `name` or `key`, and a second document are errors.
TEST_F(Environments, ReadsFilesAndNamesThePathInParseErrors) {
  struct Case { std::string_view text; EnvFile expected; std::string_view error; };
  const Case cases[] = {
      {"name: dev\nvariables:\n  - key: a\n    value: 8080\n  - key: s\n    secret: true\n"
       "    other: ignored\n",
       {"dev", {{"a", "8080", false}, {"s", "", true}}}, ""},
      {"name: dev\n", {"dev", {}}, ""},
      {"name: dev\nvariables: []\nextra: [1]\n", {"dev", {}}, ""},
      {"", {}, "EOF while parsing a value"},
      {"- a\n", {}, "invalid type: sequence, expected struct EnvFile at line 1 column 1"},
      {"name: a\nname: b\n", {}, "duplicate field `name` at line 2 column 1"},
      {"variables: []\n", {}, "missing field `name` at line 1 column 1"},
      {"name: a\nvariables:\n  - value: x\n", {}, "missing field `key` at line 3 column 5"},
      {"name: a\n---\nname: b\n", {},
       "deserializing from YAML containing more than one document is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case overwrites the same file, so the path in the expected message is the one just
    // written.
    const stdfs::path path = put("case.env.yaml", c.text);
    auto got = read(path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << to_string(got.error());
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(to_string(got.error()), fmt::format("parse error: {}: {}", path.string(), c.error));
    }
  }
}

TEST_F(Environments, UnreadableFilesAreIoErrors) {
  // The byte 0xFF cannot occur in UTF-8. It is reported as a failed read, not as a parse error,
  // and without the path.
  put("bad.env.yaml", "name: \xff\n");
  auto bad = load(root_, "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(to_string(bad.error()), "io error: stream did not contain valid UTF-8");
  // A missing environment is the error of reading the file named after it.
  put("other.env.yaml", "name: other\n");
  // A collection without such a file and a collection that does not exist give the same error. The
  // first still contains the unreadable `bad.env.yaml`, which must not get in the way of the
  // search.
  for (const stdfs::path& root : {root_, root_ / "elsewhere"}) {
    SCOPED_TRACE(root.string());
    auto missing = load(root, "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(to_string(missing.error()), "io error: No such file or directory (os error 2)");
  }
}

// The name a file holds is the environment's name, whatever the file is called: what `list`
// offers is what loading, sending, saving and deleting find. The file's own name still finds
// it too, as `--env` always has.
TEST_F(Environments, AFileRenamedByHandIsKnownByTheNameItHolds) {
  put("staging.env.yaml",
      "name: prod\nvariables:\n- key: host\n  value: p1\n- key: token\n  secret: true\n");
  // Filed under `prod`, the name in the file. Looking it up under `staging`, the file's own name,
  // would find nothing.
  store_.items.emplace(account_of("prod", "token"), "t0k");
  auto listed = list(root_);
  ASSERT_TRUE(listed) << to_string(listed.error());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "prod");
  for (std::string_view name : {"prod", "staging"}) {
    SCOPED_TRACE(name);
    // The URL mentions both variables, so the secret is needed too; `nullptr` means that the
    // caller supplies no values of its own.
    auto got = values(root_, name, model::Request::make("GET", "https://{{host}}/{{token}}"),
                      nullptr, store_);
    ASSERT_TRUE(got) << to_string(got.error());
    EXPECT_EQ(*got, (std::map<std::string, std::string>{{"host", "p1"}, {"token", "t0k"}}));
  }

  // An edit keeps the file where it is; another environment may not take the name.
  ASSERT_TRUE(save(root_, {"prod", {{"host", "p2", false}, {"token", "", true}}}, "prod", store_));
  EXPECT_EQ(files(), std::vector<std::string>{"staging.env.yaml"});
  EXPECT_EQ(load(root_, "prod"), (EnvFile{"prod", {{"host", "p2", false}, {"token", "", true}}}));
  // The edit passed an empty value for the secret, which means keep what is stored and not clear
  // it.
  EXPECT_EQ(store_.items.at(account_of("prod", "token")), "t0k");
  // Without a previous name this is a new environment. No file is called `prod.env.yaml`, so the
  // clash can only be found by the name inside `staging.env.yaml`.
  auto twice = save(root_, {"prod", {}}, std::nullopt, store_);
  ASSERT_FALSE(twice);
  EXPECT_EQ(to_string(twice.error()), "an environment called `prod` already exists");
  EXPECT_EQ(files(), std::vector<std::string>{"staging.env.yaml"});

  // A new name is a rename to the file named after it, the secret moving along.
  ASSERT_TRUE(save(root_, {"live", {{"token", "", true}}}, "prod", store_));
  EXPECT_EQ(files(), std::vector<std::string>{"live.env.yaml"});
  EXPECT_EQ(store_.items, (decltype(store_.items){{account_of("live", "token"), "t0k"}}));
  // Sets up the renamed file once more to show that removal by the held name finds
  // `staging.env.yaml` and deletes its secret, leaving the one of `live` alone.
  put("staging.env.yaml", "name: prod\nvariables:\n- key: token\n  secret: true\n");
  store_.items.emplace(account_of("prod", "token"), "t1");
  ASSERT_TRUE(remove(root_, "prod", store_));
  EXPECT_EQ(files(), std::vector<std::string>{"live.env.yaml"});
  EXPECT_EQ(store_.items, (decltype(store_.items){{account_of("live", "token"), "t0k"}}));
}

// The file named after a name (its slug) is that environment's file, whatever name it holds;
// only a name that no file is named after is looked for in what the files hold, and a broken
// file holds no name there.
TEST_F(Environments, TheFileNamedAfterANameComesBeforeTheNameAnotherFileHolds) {
  put("Prod.env.yaml", "name: Other\nvariables:\n- key: at\n  value: prod-file\n");
  put("x.env.yaml", "name: Prod\nvariables:\n- key: at\n  value: x-file\n");
  put("broken.env.yaml", "name: [\n");
  put("z.env.yaml", "name: late\nvariables:\n- key: at\n  value: z-file\n");
  struct Case { std::string_view name; std::optional<EnvFile> loaded; std::string error; };
  // `Prod` opens `Prod.env.yaml` although `x.env.yaml` holds that name. `Other` and `late` have no
  // file named after them and are found by content, with the search passing over the broken file.
  // Asking for `broken` goes straight to that file, so there its parse error does come out.
  const Case cases[] = {
      {"Prod", EnvFile{"Other", {{"at", "prod-file", false}}}, ""},
      {"Other", EnvFile{"Other", {{"at", "prod-file", false}}}, ""},
      {"x", EnvFile{"Prod", {{"at", "x-file", false}}}, ""},
      {"late", EnvFile{"late", {{"at", "z-file", false}}}, ""},
      {"gone", std::nullopt, "io error: No such file or directory (os error 2)"},
      {"broken", std::nullopt, "parse error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = load(root_, c.name);
    if (c.loaded) {
      EXPECT_EQ(got, *c.loaded);
      continue;
    }
    ASSERT_FALSE(got);
    // The rest of the message holds the path and the parser's own words, so only its start is
    // compared.
    if (c.error == "parse error: ") {
      EXPECT_TRUE(to_string(got.error()).starts_with(c.error)) << to_string(got.error());
    } else {
      EXPECT_EQ(to_string(got.error()), c.error);
    }
  }
  // The values of a send come from the same file, its secrets from the name it holds.
  put("Prod.env.yaml", "name: Other\nvariables:\n- key: token\n  secret: true\n");
  // Both possible accounts are filled, so a lookup under the wrong name returns a visibly wrong
  // value and not merely an error.
  store_.items.emplace(account_of("Other", "token"), "other-secret");
  store_.items.emplace(account_of("Prod", "token"), "prod-secret");
  auto got = values(root_, "Prod", model::Request::make("GET", "https://h/{{token}}"), nullptr,
                    store_);
  ASSERT_TRUE(got) << to_string(got.error());
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"token", "other-secret"}}));
}

TEST_F(Environments, WrittenFilesReadBackAndNeverHoldSecretValues) {
  // The values are chosen to be easily changed by YAML: braces, a colon, the word `true`, an empty
  // text and a line break must all come back as the same strings.
  const EnvFile environments[] = {
      {"dev", {{"url", "http://x:8080/{{p}}", false}, {"token", "", true}, {"n", "true", false},
               {"empty", "", false}, {"multi", "a\nb", false}}},
      {"no variables", {}},
  };
  for (const EnvFile& environment : environments) {
    SCOPED_TRACE(environment.name);
    auto text = to_yaml(environment);
    ASSERT_TRUE(text);
    // The `variables` key is written even when the list is empty.
    EXPECT_TRUE(text->starts_with(fmt::format("name: {}\nvariables:", environment.name)));
    // The flag appears only on secrets; leaving it out reads back as false.
    EXPECT_EQ(text->find("secret: false"), std::string::npos);
    auto back = from_yaml(*text);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, environment);
  }
}

// Variables whose key is empty after trimming are dropped, while repeated keys are both kept, in
// order. The secret's value goes to the store under the trimmed name and leaves an empty value in
// what is loaded back.
TEST_F(Environments, SaveTrimsNamesAndKeysAndStoresSecretsAside) {
  const EnvFile edited{"  Staging  ",
                       {{" host ", "h", false}, {"", "x", false}, {" \t", "y", false},
                        {"token", "t0k", true}, {"dup", "1", false}, {"dup", "2", false}}};
  ASSERT_TRUE(save(root_, edited, std::nullopt, store_));
  EXPECT_EQ(files(), std::vector<std::string>{"Staging.env.yaml"});
  auto saved = load(root_, "Staging");
  ASSERT_TRUE(saved);
  const EnvFile expected{"Staging",
                         {{"host", "h", false}, {"token", "", true}, {"dup", "1", false},
                          {"dup", "2", false}}};
  EXPECT_EQ(*saved, expected);
  // Searches the raw text of the file, since the loaded structure alone would not show a value
  // left elsewhere in it.
  EXPECT_EQ(content(file(root_, "Staging")).find("t0k"), std::string::npos);
  EXPECT_EQ(store_.items, (decltype(store_.items){{account_of("Staging", "token"), "t0k"}}));
}

TEST_F(Environments, SavingThroughALinkWritesItsTargetWhenItStaysInside) {
  // A sibling of the test's folder, hence outside the collection. It is not covered by the
  // folder's own cleanup, so the test removes it at the end.
  const stdfs::path outside = folder_ / ".." / fmt::format("{}.outside", folder_.filename().string());
  write_file(root_ / "shared" / "dev.env.yaml", "name: dev\nvariables: []\n");
  write_file(outside, "name: away\nvariables: []\n");
  // A relative link target is resolved from the folder holding the link, so `..` here is the
  // collection root.
  stdfs::create_symlink("../shared/dev.env.yaml", root_ / kFolder / "dev.env.yaml");
  stdfs::create_symlink(outside, root_ / kFolder / "away.env.yaml");
  const EnvFile dev{"dev", {{"a", "1", false}}};
  ASSERT_TRUE(save(root_, dev, "dev", store_));
  // Replacing the link with a regular file would also make the content right, but would cut the
  // tie to the shared file.
  EXPECT_TRUE(stdfs::is_symlink(root_ / kFolder / "dev.env.yaml"));
  EXPECT_EQ(read(root_ / "shared" / "dev.env.yaml"), dev);
  // A link that leads out of the collection is left alone: the file outside is not read as the
  // edited environment, nor written.
  const EnvFile away{"away", {{"b", "2", false}}};
  auto refused = save(root_, away, "away", store_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()),
            "parse error: path escapes the collection: environments/away.env.yaml");
  EXPECT_TRUE(stdfs::is_symlink(root_ / kFolder / "away.env.yaml"));
  // The file outside must still have no variables: `b` would show that the save went through the
  // link.
  EXPECT_EQ(read(outside), (EnvFile{"away", {}}));
  stdfs::remove(outside);
}

// The folder of environments is a path of the collection like any other: a link that leads out
// of it, or into a hidden folder of it, is left alone, so nothing there is listed, read,
// written or deleted, and no secret is stored or removed for it.
TEST_F(Environments, AFolderLeadingOutOfTheCollectionOrIntoAHiddenOneIsLeftAlone) {
  // Placed beside the collection, so it has to be removed by hand after the loop.
  const stdfs::path away = root_.parent_path() / fmt::format("{}.away", root_.filename().string());
  const std::string old_text = "name: old\nvariables:\n- key: token\n  secret: true\n";
  struct Case {
    std::string_view what;
    stdfs::path target;  // what the folder's link leads to
    stdfs::path holds;   // where the environment files are
  };
  // The second target is relative and resolves from the root, where the link lies; `holds` gives
  // the full path to the same folder for the test's own reads and writes.
  const Case cases[] = {
      {"out of the collection", away, away},
      {"into a hidden folder", ".envs", root_ / ".envs"},
  };
  const auto refused = [](std::string_view relative) {
    return fmt::format("parse error: path escapes the collection: {}", relative);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the way for the link, which cannot be created over an existing entry. In the second
    // round this removes only the link of the first, as `remove_all` does not follow links.
    stdfs::remove_all(root_ / kFolder);
    write_file(c.holds / "old.env.yaml", old_text);
    stdfs::create_directory_symlink(c.target, root_ / kFolder);
    auto listed = list(root_);
    ASSERT_TRUE(listed) << to_string(listed.error());
    // Listing treats such a folder as having no environments, while the calls that name one
    // environment fail.
    EXPECT_TRUE(listed->empty());
    auto loaded = load(root_, "old");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(to_string(loaded.error()), refused("environments/old.env.yaml"));
    // Carries a typed secret, so a path check made after the store step would leave a call in the
    // record examined below.
    auto saved = save(root_, {"e", {{"token", "typed", true}}}, std::nullopt, store_);
    ASSERT_FALSE(saved);
    EXPECT_EQ(to_string(saved.error()), refused("environments"));
    auto renamed = save(root_, {"new", {}}, "old", store_);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(to_string(renamed.error()), refused("environments"));
    auto removed = remove(root_, "old", store_);
    ASSERT_FALSE(removed);
    EXPECT_EQ(to_string(removed.error()), refused("environments/old.env.yaml"));
    // Shows that the rename and the removal changed nothing behind the link, neither the set of
    // files nor their bytes.
    EXPECT_EQ(names(c.holds), std::vector<std::string>{"old.env.yaml"});
    EXPECT_EQ(content(c.holds / "old.env.yaml"), old_text);
    EXPECT_TRUE(store_.calls.empty());
  }
  stdfs::remove_all(away);
}

TEST_F(Environments, SaveRefusesWhatWouldLoseOrOverwrite) {
  put("Dev.env.yaml", "name: Dev\n");
  put("Other.env.yaml", "name: Other\n");
  put("DEV2.env.yaml", "name: DEV2\n");
  put("dev2.env.yaml", "name: dev2\n");
  struct Case {
    std::string_view name;
    std::optional<std::string_view> previous;
    std::string error;
  };
  // The name is trimmed before it is judged, so three spaces count as none and ` Dev ` clashes
  // with `Dev`. Renaming onto another environment is refused like creating a second one, and a
  // previous name that cannot be found gives the error of reading its file.
  const Case cases[] = {
      {"   ", std::nullopt, "the environment needs a name"},
      {" Dev ", std::nullopt, "an environment called `Dev` already exists"},
      {"Dev", "Other", "an environment called `Dev` already exists"},
      // Two files that differ only in letter case are two environments here.
      {"DEV2", "dev2", "an environment called `DEV2` already exists"},
      {"New", "Gone", "io error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The secret in each attempt makes an early write to the store visible in the recorded calls.
    auto saved = save(root_, {std::string(c.name), {{"s", "v", true}}}, c.previous, store_);
    ASSERT_FALSE(saved);
    EXPECT_EQ(to_string(saved.error()), c.error);
  }
  EXPECT_TRUE(store_.calls.empty());
  // The names come in byte order, where capitals sort before small letters.
  EXPECT_EQ(files(), (std::vector<std::string>{"DEV2.env.yaml", "Dev.env.yaml", "Other.env.yaml",
                                               "dev2.env.yaml"}));
  EXPECT_EQ(content(root_ / kFolder / "dev2.env.yaml"), "name: dev2\n");
}

// The second save covers each fate of a secret. `token` comes with no value, so `v` moves from the
// `Dev` account to the `Prod` one. `gone` is no longer listed and `flip` has become plain, so
// their accounts are deleted. `fresh` has no value anywhere, so nothing is stored for it. One
// account is left.
TEST_F(Environments, RenameMovesSecretsAndDropsStaleAccounts) {
  ASSERT_TRUE(save(root_,
                   {"Dev", {{"token", "v", true}, {"gone", "g", true}, {"flip", "f", true},
                            {"plain", "p", false}}},
                   std::nullopt, store_));
  ASSERT_TRUE(save(root_,
                   {"Prod", {{"token", "", true}, {"flip", "now plain", false},
                             {"plain", "p", false}, {"fresh", "", true}}},
                   "Dev", store_));
  EXPECT_EQ(files(), std::vector<std::string>{"Prod.env.yaml"});
  EXPECT_EQ(store_.items, (decltype(store_.items){{account_of("Prod", "token"), "v"}}));
  auto saved = load(root_, "Prod");
  ASSERT_TRUE(saved);
  // The typed text of a variable that stopped being a secret is now kept in the file.
  EXPECT_EQ(saved->variables[1], (Variable{"flip", "now plain", false}));
  EXPECT_EQ(saved->variables[3], (Variable{"fresh", "", true}));  // nothing stored, still secret
}

// `Dev` and `DEV` give different file names and different accounts, so the old ones have to go,
// yet the environment being renamed must not count as a clash with itself.
TEST_F(Environments, CaseOnlyRenameRewritesTheFile) {
  ASSERT_TRUE(save(root_, {"Dev", {{"token", "v", true}}}, std::nullopt, store_));
  ASSERT_TRUE(save(root_, {"DEV", {{"token", "", true}}}, "Dev", store_));
  EXPECT_EQ(files(), std::vector<std::string>{"DEV.env.yaml"});
  EXPECT_EQ(load(root_, "DEV")->name, "DEV");
  EXPECT_EQ(store_.items, (decltype(store_.items){{account_of("DEV", "token"), "v"}}));
  // Saving under the same name again keeps the one file and the secret.
  ASSERT_TRUE(save(root_, {"DEV", {{"token", "", true}}}, "DEV", store_));
  EXPECT_EQ(files(), std::vector<std::string>{"DEV.env.yaml"});
  EXPECT_EQ(store_.items, (decltype(store_.items){{account_of("DEV", "token"), "v"}}));
}

// With no value typed, the store is asked for one under the new environment's own account. The
// value found is then set again, hence one `get` followed by one `set`.
TEST_F(Environments, ANewEnvironmentTakesOverASecretAlreadyStored) {
  store_.items.emplace(account_of("Dev", "token"), "kept");
  ASSERT_TRUE(save(root_, {"Dev", {{"token", "", true}}}, std::nullopt, store_));
  EXPECT_EQ(store_.items, (decltype(store_.items){{account_of("Dev", "token"), "kept"}}));
  EXPECT_EQ(store_.calls, (std::vector<std::string>{"get " + account_of("Dev", "token"),
                                                    "set " + account_of("Dev", "token")}));
}

// The account contains the root's path. It is worked out before the folder exists when saving, and
// after it exists when reading, so both must reduce `a/../not-yet` to the same path or the secret
// would be lost.
TEST_F(Environments, SecretsSavedIntoANewRootAreFoundThroughIt) {
  // Not canonical as written, as a relative OUTPUT_DIR is not.
  stdfs::create_directories(root_ / "a");
  const stdfs::path fresh = root_ / "a" / ".." / "not-yet";
  ASSERT_TRUE(save(fresh, {"Dev", {{"token", "t0k", true}}}, std::nullopt, store_));
  auto request = model::Request::make("GET", "https://x/?t={{token}}");
  auto found = values(fresh, "Dev", request, nullptr, store_);
  ASSERT_TRUE(found) << to_string(found.error());
  EXPECT_EQ(*found, (std::map<std::string, std::string>{{"token", "t0k"}}));
}

// Secrets are stored before the file is written, so a failure leaves no file that promises a
// secret the store does not have. `a` is set before `b` fails and is not taken back.
TEST_F(Environments, AStoreFailureWritesNoFile) {
  store_.broken.insert(account_of("Dev", "b"));
  auto saved = save(root_, {"Dev", {{"a", "1", true}, {"b", "2", true}}}, std::nullopt, store_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(to_string(saved.error()), secrets::MemoryStore::kFailure);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(store_.items.size(), 1u);  // what was set before the failure stays
}

TEST_F(Environments, AStoreFailureCreatesNoFolder) {
  const stdfs::path fresh = root_ / "not-yet";
  // Built from the canonical parent because the folder itself does not exist yet. It must equal
  // the account that `save` works out, or the store would not fail at all.
  store_.broken.insert(account(stdfs::canonical(root_) / "not-yet", "Dev", "token"));
  auto saved = save(fresh, {"Dev", {{"token", "t0k", true}}}, std::nullopt, store_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(to_string(saved.error()), secrets::MemoryStore::kFailure);
  EXPECT_FALSE(stdfs::exists(fresh));
}

TEST_F(Environments, AFailedWriteKeepsTheOldFile) {
  const std::string old_text = "name: Dev\nvariables:\n- key: a\n  value: '1'\n";
  put("Dev.env.yaml", old_text);
  struct Case { std::string_view name; };
  // Three ways to write: to a new file by a rename, over the same file, and to a name that differs
  // only in case. In each, the old file may go only once the new text is completely written.
  for (const Case& c : {Case{"Prod"}, Case{"Dev"}, Case{"DEV"}}) {
    SCOPED_TRACE(c.name);
    // Files may not grow past 8 bytes while saving: every write of the new text fails.
    auto saved = [&] {
      // The limit lasts only for this lambda, so the checks that follow run without it.
      testing::SizeLimit limit(8);
      return save(root_, {std::string(c.name), {{"a", "a value long enough", false}}}, "Dev",
                  store_);
    }();
    ASSERT_FALSE(saved);
    EXPECT_EQ(to_string(saved.error()), "io error: File too large (os error 27)");
    // Also shows that no partly written file is left in the folder.
    EXPECT_EQ(files(), std::vector<std::string>{"Dev.env.yaml"});
    EXPECT_EQ(content(root_ / kFolder / "Dev.env.yaml"), old_text);
  }
}

TEST_F(Environments, APathThatCannotBeInspectedIsAnError) {
  // The folder is still empty here, so a plain `remove` is enough to free its name for the link.
  stdfs::remove(root_ / kFolder);
  stdfs::create_directory_symlink(kFolder, root_ / kFolder);  // a link to itself
  auto saved = save(root_, {"Dev", {{"token", "v", true}}}, std::nullopt, store_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(to_string(saved.error()), "io error: Too many levels of symbolic links (os error 40)");
  // The path is examined before the store, so the typed secret was not saved for an environment
  // that has no place.
  EXPECT_TRUE(store_.calls.empty());
}

TEST_F(Environments, ValuesReadOnlyTheSecretsARequestUses) {
  // `host` appears twice and the later value, `h2`, wins. `unused` has nothing stored, so any case
  // that tried to read it would fail.
  put("Dev.env.yaml",
      "name: Dev\nvariables:\n- key: host\n  value: h1\n- key: token\n  secret: true\n"
      "- key: host\n  value: h2\n- key: unused\n  secret: true\n");
  store_.items.emplace(account_of("Dev", "token"), "t0k");
  struct Case {
    std::string_view what;
    std::string url;
    std::optional<std::string> tests;
    bool caller_has_token;
    std::map<std::string, std::string> expected;
  };
  const std::map<std::string, std::string> plain{{"host", "h2"}};
  const std::map<std::string, std::string> with_token{{"host", "h2"}, {"token", "t0k"}};
  // A secret counts as used when it stands in braces in the request or in quotes in a script.
  // `const token = 1;` has the word without quotes and does not count. In the last case the URL
  // uses it, but the caller already has a value, so the store is left alone.
  const Case cases[] = {
      {"not mentioned", "https://{{host}}/", std::nullopt, false, plain},
      {"spaces in braces", "https://{{host}}/?t={{ token }}", std::nullopt, false, with_token},
      {"double quotes", "https://x/", "pm.environment.get(\"token\")", false, with_token},
      {"single quotes", "https://x/", "pm.environment.get('token')", false, with_token},
      {"backticks", "https://x/", "pm.environment.get(`token`)", false, with_token},
      {"bare name", "https://x/", "const token = 1;", false, plain},
      {"caller has it", "https://{{token}}/", std::nullopt, true, plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_.calls.clear();
    auto request = model::Request::make("GET", c.url);
    request.tests = c.tests;
    const HasValue has = [&](std::string_view name) {
      return c.caller_has_token && name == "token";
    };
    auto got = values(root_, "Dev", request, has, store_);
    ASSERT_TRUE(got) << to_string(got.error());
    EXPECT_EQ(*got, c.expected);
    // Only `token` can come from the store, so its presence in the expected result tells whether
    // one read or none is due.
    const bool read_store = c.expected.contains("token");
    EXPECT_EQ(store_.calls.size(), read_store ? 1u : 0u);
  }
}

TEST_F(Environments, AUsedSecretWithoutValueNamesTheEnvironment) {
  put("dev.env.yaml", "name: dev\nvariables:\n- key: token\n  secret: true\n");
  auto request = model::Request::make("GET", "https://x/{{token}}");
  request.pre_request = "pm.variables.get('token')";
  // An empty `HasValue` acts like `nullptr` in the other tests: nothing is supplied by the caller.
  auto missing = values(root_, "dev", request, {}, store_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()),
            "secret `token` has no value on this machine: set it in the `dev` environment");
  // A store that fails is told apart from a store without the value: its own message is passed on,
  // not the advice to set the secret.
  store_.broken.insert(account_of("dev", "token"));
  auto broken = values(root_, "dev", request, {}, store_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(to_string(broken.error()), secrets::MemoryStore::kFailure);
}

// Every stored secret of an environment found through a file name it does not hold, in file
// order, without those the caller supplies or those with no value here; a store failure fails.
TEST_F(Environments, SecretValuesAreEveryStoredSecretTheCallerLacks) {
  // `b` stands before `a` so that file order and sorted order differ. `none` gets no stored value
  // and is skipped without an error, unlike a used secret in `values`.
  put("staging.env.yaml",
      "name: prod\nvariables:\n- key: b\n  secret: true\n- key: host\n  value: h\n"
      "- key: a\n  secret: true\n- key: none\n  secret: true\n- key: given\n  secret: true\n");
  for (const auto& [key, value] : {std::pair{"b", "v-b"}, {"a", "v-a"}, {"given", "v-g"}}) {
    store_.items.emplace(account_of("prod", key), value);
  }
  const HasValue given = [](std::string_view name) { return name == "given"; };
  auto got = secret_values(root_, "staging", given, store_);
  ASSERT_TRUE(got) << to_string(got.error());
  EXPECT_EQ(*got, (std::vector<std::string>{"v-b", "v-a"}));
  store_.broken.insert(account_of("prod", "a"));
  // Looks the environment up by its held name this time. The failure at `a` discards the value
  // already read for `b`.
  auto broken = secret_values(root_, "prod", given, store_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(to_string(broken.error()), secrets::MemoryStore::kFailure);
}

// The account is the root, the slug of the name and the key, joined by line breaks. The root's
// links are resolved, so both ways into a collection share their secrets, and a root that does not
// exist is used as given. The name is trimmed and its space becomes a dash, but the key is taken
// exactly as passed, spaces included.
TEST_F(Environments, AccountsFollowTheCanonicalRootAndTheSlug) {
  stdfs::create_directory_symlink(root_, root_.string() + "-link");
  EXPECT_EQ(account(root_.string() + "-link", "My env", " k "),
            fmt::format("{}\nMy-env\n k ", root_.string()));
  stdfs::remove(root_.string() + "-link");
  EXPECT_EQ(account("/nonexistent/kestov", " My env ", "k"), "/nonexistent/kestov\nMy-env\nk");
  EXPECT_EQ(file(root_, "My env"), root_ / "environments" / "My-env.env.yaml");
}

TEST_F(Environments, RootOfFindsTheNearestAncestorWithEnvironments) {
  stdfs::create_directories(root_ / "a" / "b");
  std::ofstream(root_ / "a" / "b" / "r.kv.yaml") << "name: r\n";
  std::ofstream(root_ / "top.kv.yaml") << "name: t\n";
  struct Case { stdfs::path path; std::optional<stdfs::path> root; };
  // The path may be a file or a folder and is resolved first, so `a/../top.kv.yaml` works. A path
  // that does not exist has no root, even though its parent would qualify.
  const Case cases[] = {
      {root_ / "top.kv.yaml", root_},
      {root_ / "a" / "b" / "r.kv.yaml", root_},
      {root_ / "a" / "b", root_},
      {root_ / "a" / ".." / "top.kv.yaml", root_},
      {root_ / "missing.kv.yaml", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(root_of(c.path), c.root);
  }
  // The root itself is never tested: only an ancestor above it would do.
  EXPECT_NE(root_of(root_), std::optional(root_));
}

TEST_F(Environments, ListSortsByNameSkipsOtherFilesAndFailsOnABrokenOne) {
  // The file names are in the opposite order to the names they hold, so sorting by file would put
  // `beta` first.
  put("b.env.yaml", "name: alpha\nvariables:\n  - key: k\n    secret: true\n");
  put("a.env.yaml", "name: beta\n");
  put("notes.txt", "name: ignored\n");
  // A folder with the right ending is not an environment, and the link below must not make `beta`
  // appear twice.
  stdfs::create_directories(root_ / kFolder / "dir.env.yaml");
  stdfs::create_symlink(root_ / kFolder / "a.env.yaml", root_ / kFolder / "link.env.yaml");
  auto listed = list(root_);
  ASSERT_TRUE(listed) << to_string(listed.error());
  const std::vector<EnvFile> expected = {{"alpha", {{"k", "", true}}}, {"beta", {}}};
  EXPECT_EQ(*listed, expected);
  // `alpha` has a secret, but listing only reports that and does not fetch it.
  EXPECT_TRUE(store_.calls.empty());

  // One broken file fails the whole list and is named in the error, whereas a lookup by name
  // passes over it.
  put("c.env.yaml", "name: [\n");
  auto broken = list(root_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(to_string(broken.error())
                  .starts_with("parse error: " + (root_ / kFolder / "c.env.yaml").string() + ": "));

  // A collection without the folder is simply one without environments, not an error.
  auto none = list(root_ / "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A file where the folder would be holds no environments either.
  write_file(root_ / "plain" / kFolder, "not a folder\n");
  auto beside = list(root_ / "plain");
  ASSERT_TRUE(beside) << to_string(beside.error());
  EXPECT_TRUE(beside->empty());
}

TEST_F(Environments, AnAncestorOfAnotherUserIsNeverTheRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  constexpr uid_t kOther = 65534;  // nobody
  const stdfs::path shared = folder_ / "shared";
  stdfs::create_directories(shared / "environments");
  stdfs::create_directories(shared / "mine" / "api");
  std::ofstream(shared / "mine" / "api" / "r.kv.yaml") << "name: r\n";
  // The test folder above holds `environments` too: a refused ancestor is passed over.
  struct Case { std::string owned_by_other; stdfs::path root; };
  // Either the ancestor or its `environments` folder belonging to someone else is enough to pass
  // it over, and the search then goes on to the next folder up.
  const Case cases[] = {
      {"", shared},
      {"shared", folder_},
      {"shared/environments", folder_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owned_by_other);
    for (const char* path : {"shared", "shared/environments"}) {
      // Sets both owners every time, so the case before leaves nothing behind. The comparison is
      // done first: the path named by the case goes to the other user, and the rest go to root,
      // who runs the test.
      ASSERT_EQ(::chown((folder_ / path).c_str(), path == c.owned_by_other ? kOther : 0, 0), 0);
    }
    EXPECT_EQ(root_of(shared / "mine" / "api" / "r.kv.yaml"), c.root);
  }
}

// Any of the three quote marks will do, but the quoted text must be the exact name: a different
// case or a longer word such as `apix` is no use of it.
TEST(EnvironmentsUses, NeedsTheNameInQuotes) {
  struct Case { std::string_view script; bool used; };
  const Case cases[] = {
      {"get(\"api\")", true}, {"get('api')", true}, {"get(`api`)", true},
      {"get(api)", false},    {"get('API')", false}, {"get('apix')", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(uses("api", c.script), c.used);
  }
}

}  // namespace
}  // namespace kestov::environments
