/*
 * Writes small collections to a scratch folder and checks what planning a run over them yields:
 * which requests, in what order, and with which errors. A file that cannot be loaded stays in the
 * plan as an entry without a request, while a bad folder argument fails the whole plan. No request
 * is sent, since the tests stop at the plan.
 */
#include "runs/collection.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scratch.hpp"

namespace kestov::runner {
namespace {

class CollectionPlan : public testing::Scratch {
 protected:
  // The planned paths, with "!" before those that failed to load.
  std::vector<std::string> paths(std::optional<std::string_view> folder) {
    auto planned = plan(root_, folder);
    EXPECT_TRUE(planned) << to_string(planned.error());
    std::vector<std::string> out;
    // EXPECT_TRUE reports a failure but carries on, so this return keeps the loop from reading a
    // plan that is not there. ASSERT_TRUE cannot be used here because the method returns a value.
    if (!planned) return out;
    for (const auto& one : *planned) out.push_back((one.request ? "" : "!") + one.path);
    return out;
  }
};

std::string request(std::string_view method, std::string_view extra = "") {
  return fmt::format("name: r\nmethod: {}\nurl: http://127.0.0.1:1/\n{}", method, extra);
}

TEST_F(CollectionPlan, OrdersBySeqThenPathAndFiltersByFolder) {
  write("b.kv.yaml", request("GET"));
  write("a/z.kv.yaml", request("GET", "seq: 2\n"));
  write("a/y.kv.yaml", request("GET", "seq: 2\n"));
  write("a-b/x.kv.yaml", request("GET", "seq: 1\n"));
  write("a/broken.kv.yaml", "name: [\n");
  write("a/socket.kv.yaml", request("WS"));
  write("a/deep/max.kv.yaml", request("GET", "seq: 4294967295\n"));
  write("a/.draft.kv.yaml", request("GET"));  // hidden: none of the collection's
  struct Case { std::optional<std::string_view> folder; std::vector<std::string> paths; };
  // A file without a seq, or one that fails to load, sorts level with seq 4294967295, and the path
  // breaks the tie. The WS request is left out. Folder `a` must not pull in `a-b`, trailing
  // slashes make no difference, and an unknown folder gives an empty plan, not an error.
  const Case cases[] = {
      {std::nullopt,
       {"a-b/x.kv.yaml", "a/y.kv.yaml", "a/z.kv.yaml", "!a/broken.kv.yaml", "a/deep/max.kv.yaml",
        "b.kv.yaml"}},
      {"a", {"a/y.kv.yaml", "a/z.kv.yaml", "!a/broken.kv.yaml", "a/deep/max.kv.yaml"}},
      {"a//", {"a/y.kv.yaml", "a/z.kv.yaml", "!a/broken.kv.yaml", "a/deep/max.kv.yaml"}},
      {"a/deep", {"a/deep/max.kv.yaml"}},
      {"b.kv.yaml", {"b.kv.yaml"}},
      {"none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.value_or("(whole collection)"));
    EXPECT_EQ(paths(c.folder), c.paths);
  }
}

TEST_F(CollectionPlan, RefusesAFolderOutsideTheRoot) {
  // None of these folders is created, so the refusal rests on the path given: hidden names are
  // turned down just like `..`.
  for (std::string_view folder : {"../elsewhere", ".git", "a/.hidden"}) {
    SCOPED_TRACE(folder);
    auto planned = plan(root_, folder);
    ASSERT_FALSE(planned);
    EXPECT_EQ(to_string(planned.error()),
              fmt::format("parse error: path escapes the collection: {}", folder));
  }
}

TEST_F(CollectionPlan, KeepsTheLoadErrorAndTheFolderSettings) {
  write("_folder.yaml", "headers:\n- key: X-From\n  value: folder\n  enabled: true\n");
  write("ok.kv.yaml", request("GET"));
  write("bad.kv.yaml", "method: [\n");
  auto planned = plan(root_, std::nullopt);
  ASSERT_TRUE(planned) << to_string(planned.error());
  ASSERT_EQ(planned->size(), 2u);
  // Neither request has a seq, so path order puts bad before ok.
  const auto& bad = (*planned)[0];
  EXPECT_EQ(bad.path, "bad.kv.yaml");
  EXPECT_FALSE(bad.request);
  const auto prefix = fmt::format("parse error: {}: ", (root_ / "bad.kv.yaml").string());
  EXPECT_TRUE(bad.error.starts_with(prefix)) << bad.error;
  const auto& ok = (*planned)[1];
  ASSERT_TRUE(ok.request);
  ASSERT_EQ(ok.request->headers.size(), 1u);
  EXPECT_EQ(ok.request->headers[0].value, "folder");
}

}  // namespace
}  // namespace kestov::runner
