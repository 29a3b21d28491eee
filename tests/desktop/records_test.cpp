#include "desktop/records.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "runs/runner.hpp"
#include "runs/script.hpp"

namespace kestov::records {
namespace {

Result<runner::Report> read_report(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return fail(std::move(node).error());
  // Arguments reach readers as parsed values, without positions.
  return report_from(json::from_value(json::to_value(*node)));
}

constexpr std::string_view kItem =
    R"({"iteration":1,"path":"a/r.kv.yaml","name":"r","method":"GET","passed":false,)"
    R"("status":null,"time_ms":12,"error":"boom",)"
    R"("tests":[{"name":"t","passed":false,"error":"no"},{"name":"u","passed":true,"error":null}],)"
    R"("logs":["line"]})";

TEST(RecordsReport, ReadsWhatItWritesAndRefusesBrokenItems) {
  const std::string text = fmt::format(R"({{"items":[{}],"passed":0,"failed":1}})", kItem);
  auto report = read_report(text);
  ASSERT_TRUE(report) << to_string(report.error());
  EXPECT_EQ(json::dump(to_json(*report)), text);

  struct Case { std::string_view item, error; };
  const Case cases[] = {
      {R"({"iteration":0,"path":"p","name":"n","method":"GET","passed":true,"time_ms":1,)"
       R"("tests":[],"logs":[]})", ""},
      {R"({"iteration":0,"path":"p","name":"n","method":"GET","passed":true,"time_ms":1,)"
       R"("logs":[]})", "missing field `tests`"},
      {R"({"iteration":0,"path":"p","name":"n","method":"GET","passed":true,"time_ms":-1,)"
       R"("tests":[],"logs":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"iteration":0,"path":"p","name":"n","method":"GET","passed":true,"time_ms":1.5,)"
       R"("tests":[],"logs":[]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"iteration":0,"path":"p","name":"n","method":"GET","passed":true,"time_ms":1,)"
       R"("status":65536,"tests":[],"logs":[]})", "invalid value: integer `65536`, expected u16"},
      {R"("item")", "invalid type: string \"item\", expected struct Item"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    auto got = read_report(fmt::format(R"({{"items":[{}],"passed":1,"failed":0}})", c.item));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << to_string(got.error());
      EXPECT_FALSE(got->items[0].status);
      EXPECT_FALSE(got->items[0].error);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().payload(), c.error);
    }
  }
  auto no_counts = read_report(R"({"items":[]})");
  ASSERT_FALSE(no_counts);
  EXPECT_EQ(no_counts.error().payload(), "missing field `passed`");
  auto not_object = read_report("[]");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().payload(), "invalid type: sequence, expected struct Report");
}

TEST(RecordsWriters, WriteEveryKeyInOrderWithNullsAndSortedMaps) {
  script::Changes changes;
  changes.environment = {{"b", "2"}, {"a", std::nullopt}};
  struct Case { Json written; std::string_view expected; };
  const Case cases[] = {
      {to_json(script::TestResult{"t", true, std::nullopt}),
       R"({"name":"t","passed":true,"error":null})"},
      {to_json(changes), R"({"environment":{"a":null,"b":"2"},"globals":{}})"},
      {statuses_to_json({{404, 1}, {200, 3}, {50, 2}}), R"({"50":2,"200":3,"404":1})"},
      {statuses_to_json({{200, 7}}), R"({"200":7})"},
      {errors_to_json({}), "{}"},
      {errors_to_json({{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
      {to_json(std::vector<GitChange>{{"a", GitStatus::New}, {"b", GitStatus::Deleted},
                                      {"c", GitStatus::Changed}}),
       R"([{"path":"a","status":"new"},{"path":"b","status":"deleted"},)"
       R"({"path":"c","status":"changed"}])"},
      {to_json(ImportSummary{"n", 2, {}, {}}),
       R"({"name":"n","count":2,"variables":[],"warnings":[]})"},
      {to_json(ImportSummary{"n", 0, {{"base", "x"}}, {"w"}}),
       R"({"name":"n","count":0,"variables":[["base","x"]],"warnings":["w"]})"},
      {to_json(MockStatus{std::nullopt, {{"GET", "/a", "A"}}}),
       R"({"port":null,"routes":[{"method":"GET","path":"/a","name":"A"}]})"},
      {to_json(MockStatus{8080, {}}), R"({"port":8080,"routes":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::dump(c.written), c.expected);
}

}  // namespace
}  // namespace kestov::records
