/*
 * Checks how a run works out the values a request sees: which layer wins, and how the changes of
 * earlier scripts are laid over stored values. The first tests work on maps in memory. The rest
 * share a fixture with a collection folder, one environment file and a secret store in memory that
 * records its calls, which lets a test tell whether a secret was read at all. Tests adjust the
 * session first and then call `scopes`, `variables` or `rooted`, which work from the session as it
 * stands.
 */
#include "runs/runner.hpp"

#include <filesystem>
#include <fstream>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/cookies.hpp"
#include "model/request.hpp"
#include "workspace/environments.hpp"
#include "workspace/secrets.hpp"

namespace kestov::runner {
namespace {
namespace fs = std::filesystem;

// A string loses its quotes, so `""` gives an empty text. Anything else is written as compact
// JSON, and the object's keys come out sorted because `nlohmann::json` stores them that way.
TEST(RunnerPlain, GivesStringsBareAndEverythingElseAsJson) {
  struct Case { std::string_view json, text; };
  const Case cases[] = {
      {R"("text")", "text"}, {"42", "42"},   {"true", "true"},         {"null", "null"},
      {"1.5", "1.5"},        {R"("")", ""},  {R"({"b":1,"a":[1,"x"]})", R"({"a":[1,"x"],"b":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(plain(nlohmann::json::parse(c.json)), c.text);
  }
}

TEST(RunnerApply, SetsAndRemovesByName) {
  script::Values map{{"keep", "1"}, {"gone", "2"}, {"changed", "3"}};
  // An entry without a value removes the name. For `absent`, which is not in the map, that does
  // nothing, and no empty entry is left behind.
  apply(map, {{"gone", std::nullopt}, {"changed", "new"}, {"added", "4"}, {"absent", std::nullopt}});
  EXPECT_EQ(map, (script::Values{{"keep", "1"}, {"changed", "new"}, {"added", "4"}}));
}

// An unset has to stay in the record as an entry of its own. If merging merely dropped `a`, its
// stored value would show again when the record is next applied. The reverse works too: `b` goes
// from unset to `2`, and `c`, not mentioned by the newer record, keeps its value.
TEST(RunnerChanges, NewerEntriesReplaceValuesAndUnsetsAlike) {
  script::Changes record{{{"a", "1"}, {"b", std::nullopt}, {"c", "3"}}, {{"g", "1"}}};
  record.merge({{{"a", std::nullopt}, {"b", "2"}}, {{"h", std::nullopt}}});
  EXPECT_EQ(record.environment, (script::ChangeMap{{"a", std::nullopt}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(record.globals, (script::ChangeMap{{"g", "1"}, {"h", std::nullopt}}));
}

// The name `all` is set in every layer. With overrides `cli` wins, without them `local` does, and
// with neither variables nor a data row `env` still beats `global`.
TEST(RunnerScopes, FlattenLetsEachLayerOverrideTheOnesBefore) {
  Scopes layers;
  layers.globals = {{"all", "global"}, {"g", "g"}};
  layers.environment = {{"all", "env"}, {"e", "e"}};
  layers.variables = {{"all", "local"}, {"v", "v"}};
  // Data values keep their JSON types until they are flattened, where `true` becomes the text
  // `true` and the object its compact JSON.
  const auto data = nlohmann::json::parse(R"({"all":"data","d":true,"o":{"k":[1]}})");
  const Map overrides{{"all", "cli"}, {"c", "c"}};
  struct Case { Map overrides; std::string_view name, value; };
  const Case cases[] = {
      {overrides, "all", "cli"}, {{}, "all", "local"}, {{}, "g", "g"},     {{}, "e", "e"},
      {{}, "d", "true"},         {{}, "o", R"({"k":[1]})"}, {overrides, "c", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const env::Environment flat = layers.flatten(data, c.overrides);
    ASSERT_TRUE(flat.values.contains(std::string(c.name)));
    EXPECT_EQ(flat.values.at(std::string(c.name)), c.value);
    // Flattening fills in values alone; the root and the cookie jar are left for the caller to
    // add.
    EXPECT_FALSE(flat.root);
    EXPECT_FALSE(flat.cookies);
  }
  Scopes no_data = layers;
  no_data.variables.clear();
  EXPECT_EQ(no_data.flatten(nlohmann::json::object(), {}).values.at("all"), "env");
}

class RunnerSession : public ::testing::Test {  // a collection root per test, always removed
 protected:
  void SetUp() override {
    // The folder is named after the running test, so tests running at the same time do not share
    // one. It is cleared first because an interrupted run may have left files in it.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(::testing::TempDir()) /
            fmt::format("{}.{}", test->test_suite_name(), test->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "environments");
    // `token` is marked secret and has no value in the file, so it has to come from elsewhere. The
    // stream is a temporary that closes at the end of the statement, so the file is complete
    // before any test reads it.
    std::ofstream(root_ / "environments" / "dev.env.yaml")
        << "name: dev\nvariables:\n- key: host\n  value: file.test\n- key: token\n"
           "  secret: true\n- key: spare\n  value: s\n";
    session_.environment = std::make_pair(root_, std::string("dev"));
  }
  void TearDown() override { fs::remove_all(root_); }

  // Files the value under the key built from root, environment and variable name. `emplace` does
  // not replace a value already stored there.
  void store_token(std::string value) {
    store_.items.emplace(environments::account(root_, "dev", "token"), std::move(value));
  }

  fs::path root_;
  secrets::MemoryStore store_;
  Session session_ = Session::make(store_);
  model::Request request_ = model::Request::make("GET", "https://{{host}}/?t={{token}}");
};

TEST_F(RunnerSession, MakeStartsEmptyWithItsOwnJar) {
  Session fresh = Session::make(store_);
  EXPECT_EQ(fresh.secrets, &store_);
  ASSERT_TRUE(fresh.cookies);
  // `fresh` still holds its jar during the comparison, so differing pointers do mean separate
  // jars.
  EXPECT_NE(fresh.cookies, Session::make(store_).cookies);
  EXPECT_FALSE(fresh.environment);
  EXPECT_FALSE(fresh.root);
  EXPECT_TRUE(fresh.changes.environment.empty());
  EXPECT_FALSE(fresh.allow_files || fresh.allow_commands);
}

// `token` is the value expected in the environment layer. For a command-line value that layer
// stays without the name, as overrides are kept apart from it, and a secret that a script unset is
// neither read nor reported as missing.
TEST_F(RunnerSession, SecretsAreReadOnlyWhenNothingElseSuppliesThem) {
  store_token("from-store");
  struct Case {
    std::string_view what;
    Map overrides;
    script::ChangeMap changed;
    std::optional<std::string> token;
    std::size_t store_reads;
  };
  const Case cases[] = {
      {"read from the store", {}, {}, "from-store", 1},
      {"given on the command line", {{"token", "cli"}}, {}, std::nullopt, 0},
      {"set by an earlier script", {}, {{"token", "script"}}, "script", 0},
      {"unset by an earlier script", {}, {{"token", std::nullopt}}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The store is shared by all rows, so its record of calls must start empty for each count.
    store_.calls.clear();
    session_.overrides = c.overrides;
    session_.changes.environment = c.changed;
    auto layers = scopes(session_, request_);
    ASSERT_TRUE(layers) << to_string(layers.error());
    EXPECT_EQ(store_.calls.size(), c.store_reads);
    EXPECT_EQ(layers->environment.at("host"), "file.test");
    const auto token = layers->environment.find("token");
    EXPECT_EQ(token == layers->environment.end() ? std::nullopt
                                                 : std::optional<std::string>(token->second),
              c.token);
    EXPECT_TRUE(layers->variables.empty());
  }
}

// The store is left empty here, so the lookup finds nothing and the whole call fails with a text
// naming the variable and its environment.
TEST_F(RunnerSession, AMissingSecretFailsTheRequest) {
  auto layers = scopes(session_, request_);
  ASSERT_FALSE(layers);
  EXPECT_EQ(to_string(layers.error()),
            "secret `token` has no value on this machine: set it in the `dev` environment");
}

TEST_F(RunnerSession, GlobalsCarryTheSessionChanges) {
  // Without an environment there is no secret to look up, which is why the store must see no call
  // at all.
  session_.environment.reset();
  session_.globals = {{"g", "1"}, {"h", "2"}};
  session_.changes.globals = {{"g", std::nullopt}, {"new", "3"}};
  auto layers = scopes(session_, request_);
  ASSERT_TRUE(layers) << to_string(layers.error());
  EXPECT_TRUE(layers->environment.empty());
  EXPECT_EQ(layers->globals, (script::Values{{"h", "2"}, {"new", "3"}}));
  EXPECT_TRUE(store_.calls.empty());
}

// Follows `host` through its levels: `file.test` in the file, `script.test` from a recorded
// change, `cli.test` from the command line, which wins. `spare` is in the file but was unset by a
// script, so it must be gone.
TEST_F(RunnerSession, VariablesPutTheCommandLineFirstAndCompleteTheEnvironment) {
  store_token("t");
  session_.overrides = {{"host", "cli.test"}};
  session_.changes.environment = {{"host", "script.test"}, {"spare", std::nullopt}};
  session_.approved = {"upload:a"};
  session_.allow_files = true;
  session_.network.proxy = "http://127.0.0.1:1";
  auto environment = variables(session_, request_);
  ASSERT_TRUE(environment) << to_string(environment.error());
  EXPECT_EQ(environment->values.at("host"), "cli.test");
  EXPECT_EQ(environment->values.at("token"), "t");
  EXPECT_FALSE(environment->values.contains("spare"));
  // The session has no root of its own in this test, so the root comes from its environment.
  EXPECT_EQ(environment->root, root_);
  EXPECT_EQ(environment->cookies, session_.cookies);
  EXPECT_EQ(environment->approved, session_.approved);
  EXPECT_TRUE(environment->allow_files);
  EXPECT_FALSE(environment->allow_commands);
  EXPECT_EQ(environment->network, session_.network);
  // The recorded changes never reach the environment file.
  std::ifstream file(root_ / "environments" / "dev.env.yaml");
  // The extra parentheses around the first argument keep the line from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("value: file.test"), std::string::npos);
}

TEST_F(RunnerSession, RootedPrefersTheExplicitRoot) {
  struct Case { std::optional<fs::path> root; bool environment; std::optional<fs::path> expected; };
  const Case cases[] = {
      {fs::path("/explicit"), true, fs::path("/explicit")},
      {std::nullopt, true, root_},
      {std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.value_or("none").string());
    session_.root = c.root;
    // The reset lasts for the rest of the loop, so the row without an environment has to come
    // last.
    if (!c.environment) session_.environment.reset();
    EXPECT_EQ(rooted(env::Environment::make(), session_).root, c.expected);
  }
}

}  // namespace
}  // namespace kestov::runner
