#include "runs/data.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace kestov::data {
namespace {

Error data_error(std::string_view message) {
  return Error::parse(fmt::format("data file: {}", message));
}

bool is_json_name(const std::filesystem::path& path) {
  return text::equals_ignore_ascii_case(path.extension().string(), ".json");
}

// One CSV record and where it starts, for the reader's messages.
struct Record {
  std::vector<std::string> fields;
  std::size_t line = 0;
  std::size_t byte = 0;
};

// The common CSV dialect, read as leniently as the widespread readers do: a quote only opens
// a quoted field at the start of a field, text after a closing quote joins the field, and an
// unclosed quote runs to the end of the text. So the only malformed input is a record whose
// field count differs from the header's.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  std::optional<Record> next() {
    while (pos_ < text_.size() && is_terminator(text_[pos_])) consume_terminator();
    if (pos_ >= text_.size()) return std::nullopt;
    Record record{{}, line_, pos_};
    for (;;) {
      record.fields.push_back(field());
      if (pos_ >= text_.size()) break;
      if (text_[pos_] == ',') {
        ++pos_;
        if (pos_ >= text_.size()) record.fields.emplace_back();  // "a," has two fields
        if (pos_ >= text_.size()) break;
        continue;
      }
      consume_terminator();
      break;
    }
    return record;
  }

 private:
  static bool is_terminator(char c) { return c == '\r' || c == '\n'; }

  void consume_terminator() {
    if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }

  // Reads one field and stops before the delimiter or terminator that ends it.
  std::string field() {
    std::string value;
    bool quoted = pos_ < text_.size() && text_[pos_] == '"';
    if (quoted) ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (!quoted) {
        if (c == ',' || is_terminator(c)) break;
        value += c;
        ++pos_;
        continue;
      }
      if (c == '"') {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
          value += '"';
          pos_ += 2;
          continue;
        }
        quoted = false;
        ++pos_;
        continue;
      }
      if (c == '\n' || (c == '\r' && (pos_ + 1 >= text_.size() || text_[pos_ + 1] != '\n'))) {
        ++line_;
      }
      value += c;
      ++pos_;
    }
    return value;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

Error too_many_rows() { return data_error(fmt::format("more than {} rows", kMaxRows)); }

Result<std::vector<Row>> parse_csv(std::string_view text) {
  CsvReader reader(text);
  auto header = reader.next();
  std::vector<Row> rows;
  if (!header) return rows;
  std::vector<std::string> names;
  names.reserve(header->fields.size());
  for (const auto& field : header->fields) names.emplace_back(text::trim(field));
  for (std::size_t index = 1;; ++index) {
    auto record = reader.next();
    if (!record) break;
    if (rows.size() == kMaxRows) return fail(too_many_rows());
    if (record->fields.size() != names.size()) {
      return fail(data_error(fmt::format(
          "CSV error: record {} (line: {}, byte: {}): found record with {} fields, but the "
          "previous record has {} fields",
          index, record->line, record->byte, record->fields.size(), names.size())));
    }
    Row row;
    // Assigned in column order, so a later column of the same name wins.
    for (std::size_t i = 0; i < names.size(); ++i) row[names[i]] = std::move(record->fields[i]);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string_view kind_of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::null: return "null";
    default: return "a number";
  }
}

Error not_rows(std::string_view why) {
  return data_error(fmt::format("expected an array of objects: {}", why));
}

// Thrown from the reader's callback to end a parse that has gone past a cap.
struct Stop {
  Error error;
};

// nlohmann's plain reader that counts the rows while it runs and refuses nesting past the JSON
// reader's depth cap: a row value crosses into every script as JSON, and writing that JSON
// recurses. So neither a huge array nor a deep one is ever built whole. (Its callback reader
// could count too, but each time a value inside an array ends it looks through all that array's
// values so far, which makes a long array of rows quadratic.)
class RowsReader : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

 public:
  explicit RowsReader(nlohmann::json& root) : Base(root, true) {}

  bool start_object(std::size_t size) {
    enter(false);
    return Base::start_object(size);
  }
  bool end_object() {
    --open_;
    return Base::end_object();
  }
  bool start_array(std::size_t size) {
    enter(open_ == 0);
    return Base::start_array(size);
  }
  bool end_array() {
    --open_;
    return Base::end_array();
  }
  bool null() { return element() && Base::null(); }
  bool boolean(bool value) { return element() && Base::boolean(value); }
  bool number_integer(nlohmann::json::number_integer_t value) {
    return element() && Base::number_integer(value);
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t value) {
    return element() && Base::number_unsigned(value);
  }
  bool number_float(nlohmann::json::number_float_t value, const std::string& text) {
    return element() && Base::number_float(value, text);
  }
  bool string(std::string& value) { return element() && Base::string(value); }
  bool binary(nlohmann::json::binary_t& value) { return element() && Base::binary(value); }

 private:
  void enter(bool top_array) {
    if (open_ + 1 >= json::kMaxDepth) {
      throw Stop{data_error(fmt::format("values nested {} deep or more", json::kMaxDepth))};
    }
    element();
    if (top_array) top_is_array_ = true;
    ++open_;
  }
  // Counts a value that starts directly inside the top-level array.
  bool element() {
    if (open_ == 1 && top_is_array_ && ++elements_ > kMaxRows) throw Stop{too_many_rows()};
    return true;
  }

  std::size_t open_ = 0;
  bool top_is_array_ = false;
  std::size_t elements_ = 0;
};

Result<std::vector<Row>> parse_json(std::string_view text) {
  nlohmann::json document;
  try {
    RowsReader reader(document);
    nlohmann::json::sax_parse(text, &reader);
  } catch (Stop& stop) {
    return fail(std::move(stop.error));
  } catch (const nlohmann::json::exception& e) {
    // The library's text leads with its own tag; what follows names line and column.
    std::string_view message = e.what();
    if (message.starts_with('[')) {
      if (auto end = message.find("] "); end != std::string_view::npos) {
        message.remove_prefix(end + 2);
      }
    }
    return fail(not_rows(message));
  }
  if (!document.is_array()) {
    return fail(not_rows(fmt::format("found {} at the top level", kind_of(document))));
  }
  std::vector<Row> rows;
  rows.reserve(document.size());
  for (std::size_t i = 0; i < document.size(); ++i) {
    auto& element = document[i];
    if (!element.is_object()) {
      return fail(not_rows(fmt::format("element {} is {}", i + 1, kind_of(element))));
    }
    Row row;
    for (auto& [name, value] : element.items()) row.emplace(name, std::move(value));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

Result<std::vector<Row>> load(const std::filesystem::path& path) {
  auto text = fs::read_text(path, kMaxFileBytes);
  if (!text) return fail(std::move(text).error());
  return parse(*text, is_json_name(path));
}

Result<std::vector<Row>> parse(std::string_view text, bool json) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  auto rows = json ? parse_json(text) : parse_csv(text);
  if (!rows) return rows;
  if (rows->empty()) return fail(data_error("no rows"));
  if (rows->size() > kMaxRows) return fail(too_many_rows());
  return rows;
}

}  // namespace kestov::data
