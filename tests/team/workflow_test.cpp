/*
 * Exercises the writing of a GitHub workflow file into a git repository, and the check on the
 * names put in it. The fixture makes a fresh repository under the test's folder. Each fixture test
 * calls `write` with a folder and an optional environment name, then compares the resulting file
 * with a stored golden copy or the error with its exact text. The refusal tests also look at the
 * disk, because a refused call must leave nothing behind.
 */
#include "team/workflow.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "team/support/repos.hpp"

namespace kestov::workflow {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kGolden = stdfs::path(KESTOV_SOURCE_DIR) / "tests" / "team" / "golden";

class Workflow : public testing::Repos {
 protected:
  // The base goes first: it sets the git identity and configuration that the `init` below runs
  // with, and prepares the test's folder.
  void SetUp() override {
    Repos::SetUp();
    top_ = folder_ / "repo";
    stdfs::create_directories(top_);
    git(top_, {"init", "-q", "-b", "main"});
  }
  // Gives a success a text of its own, so a call that should have failed shows up as a plain
  // string mismatch instead of reading an error that is not there.
  static std::string error_of(const Result<stdfs::path>& result) {
    return result ? std::string("(succeeded)") : to_string(result.error());
  }
  stdfs::path workflow_file() const { return top_ / ".github" / "workflows" / "kestov.yml"; }
  stdfs::path top_;
};

// Letters and digits go beyond ASCII, as `é²` shows. A dash is fine inside a name but not in
// front, and an empty name is refused.
TEST(WorkflowSafeName, AcceptsLettersDigitsAndAFewMarks) {
  struct Case {
    std::string_view name;
    bool safe;
  };
  const Case cases[] = {
      {"api", true},   {"a b/c", true}, {"é²_-.", true}, {".", true},   {"", false},
      {"-x", false},   {"it's", false}, {"a:b", false},  {"$x", false}, {"a`b", false},
      {"a\"b", false}, {"a\nb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_name(c.name), c.safe);
  }
}

// The call names the subfolder `api`, yet the file lands at the top of the repository. `host` is a
// plain variable among three secrets, and `a-b` and `a.b` differ only in their mark.
TEST_F(Workflow, WritesTheGoldenFileWithTheEnvironmentsSecrets) {
  write_file(top_ / "api" / "environments" / "staging.env.yaml",
             "name: staging\nvariables:\n  - key: api-token\n    secret: true\n"
             "  - key: host\n    value: example.com\n  - key: a-b\n    secret: true\n"
             "  - key: a.b\n    secret: true\n");
  auto written = workflow::write(top_ / "api", "staging");
  ASSERT_TRUE(written) << error_of(written);
  EXPECT_EQ(*written, workflow_file());
  EXPECT_EQ(content(workflow_file()), content(kGolden / "kestov_staging.yml"));
}

TEST_F(Workflow, TheTopFolderWithoutEnvironmentRunsEverything) {
  auto written = workflow::write(top_, std::nullopt);
  ASSERT_TRUE(written) << error_of(written);
  EXPECT_EQ(content(workflow_file()), content(kGolden / "kestov_top.yml"));
  // Never replaced, whoever wrote it.
  EXPECT_EQ(error_of(workflow::write(top_, std::nullopt)),
            fmt::format("{} already exists, so it was left alone", workflow_file().string()));
}

// `it's` and the `bad` environment really exist, so these refusals come from the names and not
// from something missing.
TEST_F(Workflow, RefusesNamesAndPlacesItCannotHoldSafely) {
  stdfs::create_directories(top_ / "it's");
  write_file(top_ / "api" / "environments" / "bad.env.yaml",
             "name: bad\nvariables:\n  - key: my token\n    secret: true\n");
  EXPECT_EQ(error_of(workflow::write(top_ / "it's", std::nullopt)),
            "the folder or environment name has characters a workflow file cannot hold safely");
  EXPECT_EQ(error_of(workflow::write(top_, "-x")),
            "the folder or environment name has characters a workflow file cannot hold safely");
  EXPECT_EQ(error_of(workflow::write(top_, "")),
            "the folder or environment name has characters a workflow file cannot hold safely");
  EXPECT_EQ(error_of(workflow::write(top_ / "api", "bad")),
            "rename the secret `my token`: use letters, digits, `_`, `-` or `.`");
  // `folder_` is the parent of the repository, not a part of it.
  EXPECT_EQ(error_of(workflow::write(folder_, std::nullopt)), "start Git for this folder first");
  EXPECT_FALSE(stdfs::exists(top_ / ".github"));
}

TEST_F(Workflow, NeverWritesThroughALinkOrOverAnything) {
  stdfs::create_directories(folder_ / "outside");
  stdfs::create_directory_symlink(folder_ / "outside", top_ / ".github");
  EXPECT_EQ(error_of(workflow::write(top_, std::nullopt)),
            fmt::format("{} leads out of the repository, so it was left alone", workflow_file().string()));
  // Not even a `workflows` folder may be made behind the link.
  EXPECT_TRUE(names(folder_ / "outside").empty());
  stdfs::remove(top_ / ".github");

  // A dangling link where the file would go is taken too: it is not followed.
  stdfs::create_directories(top_ / ".github" / "workflows");
  // `exists` follows links and would report this path as free, so the link itself has to count as
  // taken.
  stdfs::create_symlink(folder_ / "outside" / "made.yml", workflow_file());
  EXPECT_EQ(error_of(workflow::write(top_, std::nullopt)),
            fmt::format("{} already exists, so it was left alone", workflow_file().string()));
  EXPECT_FALSE(stdfs::exists(folder_ / "outside" / "made.yml"));
  stdfs::remove(workflow_file());
  write_file(workflow_file(), "");
  EXPECT_EQ(error_of(workflow::write(top_, std::nullopt)),
            fmt::format("{} already exists, so it was left alone", workflow_file().string()));
  EXPECT_EQ(content(workflow_file()), "");
}

}  // namespace
}  // namespace kestov::workflow
