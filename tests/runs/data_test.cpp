/*
 * Runs CSV and JSON text through the data file parser and checks the rows or the exact error that
 * comes back. Rows are compared as JSON values, errors as whole messages where the wording is
 * fixed. Separate tests cover the row cap on both sides of its edge and the memory spent on very
 * large or deeply nested input. The last tests go through files on disk, where the extension picks
 * the form and read failures carry a different error kind from parse failures.
 */
#include "runs/data.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scratch.hpp"

namespace kestov::data {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Rows as one JSON array, so a whole expectation fits on a line.
json as_json(const std::vector<Row>& rows) {
  // Starting from an explicit array makes an empty list of rows come out as `[]`; a default json
  // value would be null.
  json all = json::array();
  for (const auto& row : rows) all.push_back(json(row));
  return all;
}

TEST(DataParse, ReadsRowsOfBothForms) {
  struct Case {
    std::string_view name;
    std::string text;
    bool json;
    std::string_view rows;
  };
  // CSV values stay strings, so the 1 in `ann,1` must come back as "1", while JSON values keep
  // their own types. Header names are trimmed but fields are not: ` x ` keeps its spaces.
  const Case cases[] = {
      {"plain csv", "user,id\nann,1\nbob,2\n", false,
       R"([{"id":"1","user":"ann"},{"id":"2","user":"bob"}])"},
      {"header names trimmed, values kept", " user , id \n x ,1", false,
       R"([{"id":"1","user":" x "}])"},
      {"byte order marks removed", "\xEF\xBB\xBF\xEF\xBB\xBFuser\nann\n", false,
       R"([{"user":"ann"}])"},
      {"crlf and lone cr end records", "a,b\r\n1,2\r3,4\r\n", false,
       R"([{"a":"1","b":"2"},{"a":"3","b":"4"}])"},
      {"blank lines skipped", "a\n\n1\r\n\r\n2\n\n", false, R"([{"a":"1"},{"a":"2"}])"},
      {"quotes, doubled quotes, delimiters and breaks inside", "a,b\n\"x,\"\"y\"\"\",\"1\n2\"\n",
       false, R"([{"a":"x,\"y\"","b":"1\n2"}])"},
      {"quote inside an unquoted field is text", "a\nsay \"hi\"\n", false,
       R"([{"a":"say \"hi\""}])"},
      {"empty fields", "a,b,c\n,,\n", false, R"([{"a":"","b":"","c":""}])"},
      {"later duplicate column wins", "k,k\nfirst,second\n", false, R"([{"k":"second"}])"},
      {"json values keep their types", R"([{"n":5,"b":true,"z":null,"o":{"x":[1]}}])", true,
       R"([{"b":true,"n":5,"o":{"x":[1]},"z":null}])"},
      {"json with bom and trailing white space", "\xEF\xBB\xBF[{\"a\":\"1\"},{}]\n  ", true,
       R"([{"a":"1"},{}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = parse(c.text, c.json);
    ASSERT_TRUE(rows) << to_string(rows.error());
    // Comparing parsed values makes key order irrelevant but still tells "1" from 1.
    EXPECT_EQ(as_json(*rows), json::parse(c.rows));
  }
}

TEST(DataParse, RefusesWhatIsNotData) {
  struct Case {
    std::string_view name;
    std::string text;
    bool json;
    std::string_view error;
  };
  // The header is record 0, so in the first case `4,5` is record 2. Its byte offset counts from
  // zero: `a,b,c` and `1,2,3` take 6 bytes each with their line ends, which gives 12. JSON
  // elements count from 1, so the 3 in `[{}, 3]` is element 2.
  const Case cases[] = {
      {"record one short", "a,b,c\n1,2,3\n4,5\n", false,
       "parse error: data file: CSV error: record 2 (line: 3, byte: 12): found record with 2 "
       "fields, but the previous record has 3 fields"},
      {"record one long after crlf", "a\r\nx\r\n\"y\",z\r\n", false,
       "parse error: data file: CSV error: record 2 (line: 3, byte: 6): found record with 2 "
       "fields, but the previous record has 1 fields"},
      {"header only", "a,b\n", false, "parse error: data file: no rows"},
      {"empty text", "", false, "parse error: data file: no rows"},
      {"only byte order marks", "\xEF\xBB\xBF", false, "parse error: data file: no rows"},
      {"empty json array", " [ ] ", true, "parse error: data file: no rows"},
      {"object without array", R"({"n":5})", true,
       "parse error: data file: expected an array of objects: found an object at the top level"},
      {"array of numbers", "[{}, 3]", true,
       "parse error: data file: expected an array of objects: element 2 is a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = parse(c.text, c.json);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind(), Error::Kind::Parse);
    EXPECT_EQ(to_string(rows.error()), c.error);
  }
}

TEST(DataParse, InvalidJsonNamesThePosition) {
  // A trailing comma, text after the array and a cut-off object. The check stops at the word
  // column, leaving the exact number open.
  for (std::string_view text : {"[{\"a\":1},]", "[{}] x", "[{\"a\":"}) {
    SCOPED_TRACE(text);
    auto rows = parse(text, true);
    ASSERT_FALSE(rows);
    const auto message = to_string(rows.error());
    EXPECT_TRUE(message.starts_with("parse error: data file: expected an array of objects: "))
        << message;
    EXPECT_NE(message.find("line 1, column"), std::string::npos) << message;
  }
}

TEST(DataParse, AcceptsExactlyTheRowCap) {
  // The header line does not count as a row, so the CSV text has count + 1 lines. The expected
  // message spells out 10000 and has to change together with kMaxRows.
  for (std::size_t count : {kMaxRows, kMaxRows + 1}) {
    SCOPED_TRACE(count);
    std::string csv = "n\n";
    for (std::size_t i = 0; i < count; ++i) csv += fmt::format("{}\n", i);
    std::string js = "[";
    for (std::size_t i = 0; i < count; ++i) js += i ? ",{}" : "{}";
    js += "]";
    for (bool is_json : {false, true}) {
      auto rows = parse(is_json ? js : csv, is_json);
      if (count == kMaxRows) {
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->size(), kMaxRows);
      } else {
        ASSERT_FALSE(rows);
        EXPECT_EQ(to_string(rows.error()), "parse error: data file: more than 10000 rows");
      }
    }
  }
}

// Peak resident memory of the process so far, in bytes.
std::size_t peak_rss() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in kilobytes, hence the factor. Other platforms may use another unit.
  return std::size_t(usage.ru_maxrss) * 1024;
}

// Inputs that once crashed a run or used hundreds of megabytes before failing: each ends with a
// one-line error, reading no further than the cap.
TEST(DataParse, HostileFilesEndEarlyWithinBoundedMemory) {
  // The big texts are built before the first measurement, so their own size is already part of the
  // peak and is not charged to the parser.
  std::string many_csv = "n\n";
  for (std::size_t i = 0; i < 1'000'000; ++i) many_csv += "1\n";
  std::string many_json = "[";
  for (std::size_t i = 0; i < 1'000'000; ++i) many_json += i ? ",{\"n\":1}" : "{\"n\":1}";
  many_json += "]";
  std::string many_numbers = "[";
  for (std::size_t i = 0; i < 1'000'000; ++i) many_numbers += i ? ",1" : "1";
  many_numbers += "]";
  const std::string deep =
      "[{\"v\":" + std::string(70'000, '[') + std::string(70'000, ']') + "}]";
  struct Case {
    std::string_view what;
    // A reference, so that the table does not copy strings of several megabytes.
    const std::string& text;
    bool json;
    std::string_view error;
  };
  // A million numbers must fail on the row count, although `[{}, 3]` above fails on the element's
  // type: past the cap, the count is what gets reported.
  const Case cases[] = {
      {"a million CSV rows", many_csv, false, "parse error: data file: more than 10000 rows"},
      {"a million JSON rows", many_json, true, "parse error: data file: more than 10000 rows"},
      {"a million numbers", many_numbers, true, "parse error: data file: more than 10000 rows"},
      {"a value 70000 deep", deep, true, "parse error: data file: values nested 128 deep or more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = peak_rss();
    auto rows = parse(c.text, c.json);
    ASSERT_FALSE(rows);
    EXPECT_EQ(to_string(rows.error()), c.error);
    // Reading every row first took hundreds of megabytes.
    EXPECT_LT(peak_rss() - before, std::size_t{64} << 20);
  }
}

class DataLoad : public testing::Scratch {};

TEST_F(DataLoad, PicksTheFormByExtension) {
  // Text that reads as one row either way, with a different value in each form.
  const std::string_view text = "[{\"a\":\"json\"}]";
  struct Case { std::string_view name; bool json; };
  // Letter case in the extension is ignored and only the last extension counts, so `rows.json.txt`
  // is read as CSV.
  const Case cases[] = {{"rows.Json", true}, {"rows.JSON", true}, {"rows.csv", false},
                        {"rows", false},     {"rows.json.txt", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = load(write(c.name, text));
    if (c.json) {
      ASSERT_TRUE(rows) << to_string(rows.error());
      EXPECT_EQ(as_json(*rows), json::parse(R"([{"a":"json"}])"));
    } else {
      // As CSV the text is a header row alone.
      ASSERT_FALSE(rows);
      EXPECT_EQ(to_string(rows.error()), "parse error: data file: no rows");
    }
  }
}

TEST_F(DataLoad, UnreadableFilesAreIoErrors) {
  struct Case { std::string_view name; fs::path path; std::string_view error; };
  // The bad.csv file is written while the table is being built, so it exists before the loop
  // starts. The byte 0xff can never occur in UTF-8, and this counts as an Io error, not a Parse
  // error.
  const Case cases[] = {
      {"missing", root_ / "none.csv", "io error: No such file or directory (os error 2)"},
      {"a folder", root_, "io error: Is a directory (os error 21)"},
      {"not utf-8", write("bad.csv", "a\n\xff\n"), "io error: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = load(c.path);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind(), Error::Kind::Io);
    EXPECT_EQ(to_string(rows.error()), c.error);
  }
}

}  // namespace
}  // namespace kestov::data
