/*
 * Reads a JSON description of records, commands and events into a small type language, then checks
 * JSON values against it. Reader turns a type expression into a tree of Type nodes, and the
 * constructor builds the tables of records and of answer types from these, walking them all once
 * so that an unknown name throws there. A check walks value and type together, collecting problems
 * and marks of what the value held, and the marks join the `seen` set when there were no problems.
 * showable() walks the types alone and makes the same marks, so unseen() is the difference between
 * the two. The mark texts built in the two walks must therefore stay identical.
 */
#include "desktop/support/description.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace kestov::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kSpread = "...";

// A type expression, read: a union of alternatives, each a name (a record or one of the
// primitive names), a quoted text, an array, a tuple or a string-keyed map.
struct Type {
  // The kind fixes the shape of `items`: none for Name and Text, exactly one for Array and Map, at
  // least one for Tuple, at least two for Union. The walks index `items[0]` relying on this.
  enum class Kind { Name, Text, Array, Tuple, Map, Union };
  Kind kind = Kind::Name;
  std::string text;         // a name, or a quoted text without its quotes
  std::vector<Type> items;  // the element, the tuple's members, the map's value, the choices
};

// A recursive descent reader with one method per binding strength: choice() for `|`, postfix() for
// `[]`, primary() for the rest. So `string|null[]` is a string or an array of nulls, while
// `(string|null)[]` is an array of either.
class Reader {
 public:
  // Keeps a view, so the text must outlive the reader; the Type it returns owns its strings.
  explicit Reader(std::string_view text) : text_(text) {}

  Type whole() {
    Type type = choice();
    skip();
    // Without this a readable start would hide a bad rest: `string]` reads as the name `string`
    // and then fails at 6.
    if (at_ < text_.size()) fail("an unexpected character");
    return type;
  }

 private:
  [[noreturn]] void fail(std::string_view what) const {
    throw std::runtime_error(fmt::format("type `{}`: {} at {}", text_, what, at_));
  }
  void skip() {
    while (at_ < text_.size() && text_[at_] == ' ') ++at_;
  }
  bool take(std::string_view word) {
    // Blanks are passed over even when the word then does not match, so a failed take() can still
    // move `at_`, though past spaces alone.
    skip();
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  void expect(std::string_view word) {
    if (!take(word)) fail(fmt::format("`{}` expected", word));
  }

  Type choice() {
    Type first = postfix();
    if (!take("|")) return first;
    // A union is built once a `|` is found; a lone alternative is returned as it is, so no union
    // has fewer than two choices.
    Type out{Type::Kind::Union, "", {std::move(first)}};
    do out.items.push_back(postfix()); while (take("|"));
    return out;
  }

  Type postfix() {
    // Each `[]` wraps what was read so far, so `string[][]` is an array of arrays of strings.
    Type type = primary();
    while (take("[]")) type = Type{Type::Kind::Array, "", {std::move(type)}};
    return type;
  }

  Type primary() {
    skip();
    if (take("(")) {
      Type inner = choice();
      expect(")");
      return inner;
    }
    if (take("[")) {
      // The first member is read unconditionally, so an empty tuple `[]` fails with "a type
      // expected".
      Type tuple{Type::Kind::Tuple, "", {choice()}};
      while (take(",")) tuple.items.push_back(choice());
      expect("]");
      return tuple;
    }
    if (take("'")) {
      // The text runs to the next quote with no escapes, and blanks inside it are kept.
      const std::size_t end = text_.find('\'', at_);
      if (end == std::string_view::npos) fail("an unclosed text");
      Type text{Type::Kind::Text, std::string(text_.substr(at_, end - at_)), {}};
      at_ = end + 1;
      return text;
    }
    // Must come before the name scan, which would read `Record` as a name and stop at the `<`. The
    // key type has to be `string` and is not stored.
    if (take("Record<")) {
      expect("string");
      expect(",");
      Type map{Type::Kind::Map, "", {choice()}};
      expect(">");
      return map;
    }
    const std::size_t start = at_;
    // The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte can
    // be.
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) ||
                                  text_[at_] == '_')) {
      ++at_;
    }
    // Also catches an empty expression and a dangling `|`: `string|` fails at 7.
    if (at_ == start) fail("a type expected");
    return Type{Type::Kind::Name, std::string(text_.substr(start, at_ - start)), {}};
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

Type read_type(std::string_view text) { return Reader(text).whole(); }

struct Field {
  // Held without the `?` that marks an optional field in the description.
  std::string key;
  bool optional = false;
  Type type;
};

// An alias (`alias`), a record of `fields`, or a tagged union: its shared `fields`, then its
// `tag`, then the fields of the variant the tag names.
struct Record {
  std::optional<Type> alias;
  std::vector<Field> fields;
  // Empty means the record has no tag, and then `variants` is not looked at.
  std::string tag;
  std::vector<std::pair<std::string, std::vector<Field>>> variants;
};

// Looked up before the records, so a record with one of these names would not be reached.
const std::set<std::string, std::less<>> kPrimitives = {"string", "number", "boolean", "null",
                                                        "unknown"};

std::string describe(const Json& value) {
  std::string text = value.dump();
  // The result is at most 60 bytes: a dump of 61 is cut to 57 and gets three dots.
  return text.size() > 60 ? text.substr(0, 57) + "..." : text;
}

}  // namespace

struct Description::State {
  std::map<std::string, Record, std::less<>> records;
  std::vector<std::pair<std::string, Type>> answers;  // the answer and payload types, by where
  // Marks have three forms: `Name.key` for a field, `Name 'variant'` for a variant and `site
  // 'text'` for a quoted text.
  std::set<std::string> seen;

  // The fields of the list `fields`, the fields of the record a spread names in its place.
  std::vector<Field> fields_of(const Json& fields, const Json& all) {
    std::vector<Field> out;
    for (const auto& [key, type] : fields.items()) {
      if (key == kSpread) {
        // Looked up in the raw JSON rather than in `records`, so a spread may name a record that
        // stands later in the description.
        const Json& group = all.at(type.get<std::string>());
        // Recursion flattens spreads within spreads. The fields land where the spread stood, which
        // matters because check_fields() enforces order.
        std::vector<Field> taken = fields_of(group.at("fields"), all);
        out.insert(out.end(), taken.begin(), taken.end());
        continue;
      }
      // `note?` becomes the key `note` with `optional` set.
      const bool optional = key.ends_with('?');
      out.push_back({optional ? key.substr(0, key.size() - 1) : key, optional,
                     read_type(type.get<std::string>())});
    }
    return out;
  }

  // Problems of `value` as `type`; what it shows goes into `shown`, `site` naming where the
  // type is written (for the texts of a choice).
  void check(const Json& value, const Type& type, const std::string& where,
             const std::string& site, std::vector<std::string>& problems,
             std::set<std::string>& shown) const {
    const auto problem = [&](std::string what) {
      problems.push_back(fmt::format("{}: {}", where.empty() ? "the value" : where, what));
    };
    switch (type.kind) {
      case Type::Kind::Union: {
        std::vector<std::string> all;
        for (const Type& choice : type.items) {
          // Each alternative gets its own lists, so one that fails halfway leaves neither problems
          // nor marks behind. The first match wins; 5 against `string|null` gives one problem that
          // quotes both failures.
          std::vector<std::string> found;
          std::set<std::string> marks;
          check(value, choice, where, site, found, marks);
          if (found.empty()) {
            shown.insert(marks.begin(), marks.end());
            return;
          }
          all.insert(all.end(), found.begin(), found.end());
        }
        problem(fmt::format("{} is none of the choices ({})", describe(value),
                            fmt::join(all, "; ")));
        return;
      }
      case Type::Kind::Text:
        // The kind is tested first because get<std::string>() throws on a value that is no string.
        if (!value.is_string() || value.get<std::string>() != type.text) {
          return problem(fmt::format("{} is not '{}'", describe(value), type.text));
        }
        shown.insert(fmt::format("{} '{}'", site, type.text));
        return;
      case Type::Kind::Array:
        if (!value.is_array()) return problem(fmt::format("{} is no array", describe(value)));
        for (std::size_t at = 0; at < value.size(); ++at) {
          // `where` gets the index but `site` does not, so a text seen in one element counts for
          // the whole array. An empty array passes and marks nothing.
          check(value[at], type.items[0], fmt::format("{}[{}]", where, at), site, problems, shown);
        }
        return;
      case Type::Kind::Tuple:
        // The equal sizes keep `items[at]` in range below.
        if (!value.is_array() || value.size() != type.items.size()) {
          return problem(fmt::format("{} is no array of {}", describe(value), type.items.size()));
        }
        for (std::size_t at = 0; at < value.size(); ++at) {
          check(value[at], type.items[at], fmt::format("{}[{}]", where, at), site, problems,
                shown);
        }
        return;
      case Type::Kind::Map:
        if (!value.is_object()) return problem(fmt::format("{} is no object", describe(value)));
        for (const auto& [key, item] : value.items()) {
          check(item, type.items[0], fmt::format("{}[{}]", where, key), site, problems, shown);
        }
        return;
      case Type::Kind::Name: break;
    }
    const std::string& name = type.text;
    const bool fits = name == "unknown" || (name == "string" && value.is_string()) ||
                      (name == "number" && value.is_number()) ||
                      (name == "boolean" && value.is_boolean()) ||
                      (name == "null" && value.is_null());
    if (kPrimitives.contains(name)) {
      if (!fits) problem(fmt::format("{} is no {}", describe(value), name));
      return;
    }
    // Throws for an unknown name. The constructor has tried the names used in the description, but
    // not those in an expression a caller gives to check().
    const Record& record = records.at(name);
    // At the top of a value the path starts with the record's name, so problems read like
    // `Name.key: ...`.
    const std::string inside = where.empty() ? name : where;
    // The alias's name becomes the site, so its texts are marked under that name wherever it is
    // used; showable() does the same.
    if (record.alias) return check(value, *record.alias, inside, name, problems, shown);
    if (!value.is_object()) {
      return problem(fmt::format("{} is no object ({})", describe(value), name));
    }
    std::vector<const Field*> fields;
    std::string prefix = name;
    for (const Field& field : record.fields) fields.push_back(&field);
    // The tag is checked as a required string field placed after the shared ones and before the
    // variant's. `fields` points at this local, so it has to live until check_fields() returns.
    Field tag{record.tag, false, {Type::Kind::Name, "string", {}}};
    if (!record.tag.empty()) {
      fields.push_back(&tag);
      const auto found = value.find(record.tag);
      if (found == value.end() || !found->is_string()) {
        // With no readable tag the variant is unknown, so the other members go unchecked.
        return problem(fmt::format("{} has no tag `{}`", name, record.tag));
      }
      const std::string chosen = found->get<std::string>();
      const auto variant = std::find_if(record.variants.begin(), record.variants.end(),
                                        [&](const auto& entry) { return entry.first == chosen; });
      if (variant == record.variants.end()) {
        return problem(fmt::format("`{}` is no variant of {}", chosen, name));
      }
      // From here the shared fields are marked per variant too: a field shown under one variant
      // still counts as unseen under another.
      prefix = fmt::format("{} '{}'", name, chosen);
      shown.insert(prefix);
      for (const Field& field : variant->second) fields.push_back(&field);
    }
    check_fields(value, fields, prefix, inside, problems, shown);
  }

  // The members of `value` against `fields`, in their order.
  void check_fields(const Json& value, const std::vector<const Field*>& fields,
                    const std::string& prefix, const std::string& where,
                    std::vector<std::string>& problems, std::set<std::string>& shown) const {
    std::size_t next = 0;  // no member may come before the one already matched
    for (const auto& [key, item] : value.items()) {
      std::size_t at = 0;
      while (at < fields.size() && fields[at]->key != key) ++at;
      if (at == fields.size()) {
        problems.push_back(fmt::format("{}: `{}` is no field of {}", where, key, prefix));
        // An unknown member does not move `next`, so it cannot cause order problems for those
        // after it.
        continue;
      }
      // With fields a, b, c and a value holding c then a, c sets `next` to 3, and a at 0 is
      // reported as coming after c.
      if (at < next) {
        problems.push_back(fmt::format("{}: `{}` comes after `{}`, against the description",
                                       where, key, fields[next - 1]->key));
      }
      // The maximum keeps a misplaced member from lowering the bar for later ones.
      next = std::max(next, at + 1);
      // Marked before the member's own check; the public checks drop all marks if any problem
      // turns up.
      shown.insert(fmt::format("{}.{}", prefix, key));
      check(item, fields[at]->type, fmt::format("{}.{}", where, key),
            fmt::format("{}.{}", prefix, key), problems, shown);
    }
    for (const Field* field : fields) {
      // Optional excuses absence alone: a field that is present, even as null, must still fit its
      // type.
      if (!field->optional && !value.contains(field->key)) {
        problems.push_back(fmt::format("{}: `{}` of {} is missing", where, field->key, prefix));
      }
    }
  }

  // Everything a type can show: the fields, variants and texts of the records it reaches.
  void showable(const Type& type, const std::string& site, std::set<std::string>& out,
                std::set<std::string>& visited) const {
    if (type.kind == Type::Kind::Text) {
      out.insert(fmt::format("{} '{}'", site, type.text));
      return;
    }
    for (const Type& item : type.items) showable(item, site, out, visited);
    if (type.kind != Type::Kind::Name || kPrimitives.contains(type.text)) return;
    // Entered before its fields are walked, so records that refer to themselves or to each other
    // end the recursion.
    if (!visited.insert(type.text).second) return;
    const std::string& name = type.text;
    const Record& record = records.at(name);
    if (record.alias) return showable(*record.alias, name, out, visited);
    const auto fields = [&](const std::vector<Field>& list, const std::string& prefix) {
      for (const Field& field : list) {
        out.insert(fmt::format("{}.{}", prefix, field.key));
        showable(field.type, fmt::format("{}.{}", prefix, field.key), out, visited);
      }
    };
    if (record.tag.empty()) return fields(record.fields, name);
    for (const auto& [variant, own] : record.variants) {
      const std::string prefix = fmt::format("{} '{}'", name, variant);
      out.insert(prefix);
      // Repeats the shared fields under every variant, to match the prefix check() uses for tagged
      // records.
      fields(record.fields, prefix);
      out.insert(fmt::format("{}.{}", prefix, record.tag));
      fields(own, prefix);
    }
  }
};

Description::Description(const Json& description) : state_(std::make_unique<State>()) {
  const Json& all = description.at("records");
  for (const auto& [name, entry] : all.items()) {
    Record record;
    // The three keys are read independently, and at() throws if a tagged entry has no `variants`.
    if (entry.contains("type")) record.alias = read_type(entry.at("type").get<std::string>());
    if (entry.contains("fields")) record.fields = state_->fields_of(entry.at("fields"), all);
    if (entry.contains("tag")) {
      record.tag = entry.at("tag").get<std::string>();
      for (const auto& [variant, fields] : entry.at("variants").items()) {
        record.variants.emplace_back(variant, state_->fields_of(fields, all));
      }
    }
    state_->records.emplace(name, std::move(record));
  }
  for (const Json& command : description.at("commands")) {
    const std::string name = command.at("name").get<std::string>();
    state_->answers.emplace_back(name, read_type(command.at("answer").get<std::string>()));
  }
  for (const Json& event : description.at("events")) {
    const std::string name = event.at("name").get<std::string>();
    // Events follow the commands in one list, and lookups take the first match, so a command wins
    // over an event of the same name.
    state_->answers.emplace_back(name, read_type(event.at("payload").get<std::string>()));
  }
  // Every name a type uses must be a record, or the check would throw halfway through a value.
  std::set<std::string> out, visited;
  // Walks every record, reached by an answer or not. `out` is thrown away; the walk is done for
  // the throw in records.at().
  for (const auto& [name, record] : state_->records) {
    state_->showable(Type{Type::Kind::Name, name, {}}, name, out, visited);
  }
  for (const auto& [where, type] : state_->answers) state_->showable(type, where, out, visited);
}

// Defined here, as is the move constructor, because std::unique_ptr needs the complete State to
// delete it.
Description::~Description() = default;
Description::Description(Description&&) noexcept = default;

Description Description::of_source() {
  // An unreadable file yields an empty text, on which the parse throws.
  std::ifstream file(std::string(KESTOV_SOURCE_DIR) + "/desktop/protocol.json");
  return Description(Json::parse(std::string(std::istreambuf_iterator<char>(file), {})));
}

std::vector<std::string> Description::check(const Json& value, std::string_view type) {
  std::vector<std::string> problems;
  std::set<std::string> shown;
  state_->check(value, read_type(type), "", std::string(type), problems, shown);
  // All or nothing: a value with a single problem adds none of its marks.
  if (problems.empty()) state_->seen.insert(shown.begin(), shown.end());
  return problems;
}

std::vector<std::string> Description::check_answer(std::string_view name, const Json& value) {
  for (const auto& [where, type] : state_->answers) {
    if (where != name) continue;
    std::vector<std::string> problems;
    std::set<std::string> shown;
    // The name serves as both path and site; unseen() passes the same name as site, so the marks
    // of texts written directly in an answer type agree.
    state_->check(value, type, std::string(name), std::string(name), problems, shown);
    if (problems.empty()) state_->seen.insert(shown.begin(), shown.end());
    return problems;
  }
  // An unknown name comes back as a problem, not as an exception.
  return {fmt::format("{} is no command or event of the description", name)};
}

bool Description::holds_text(std::string_view name, std::string_view pointer) const {
  const auto answer = std::find_if(state_->answers.begin(), state_->answers.end(),
                                   [&](const auto& entry) { return entry.first == name; });
  // The empty pointer, which means the whole value, is refused here too.
  if (answer == state_->answers.end() || !pointer.starts_with('/')) return false;
  // A choice with null stands for its one other alternative.
  const auto without_null = [](const Type* type) -> const Type* {
    if (type->kind != Type::Kind::Union) return type;
    const Type* other = nullptr;
    for (const Type& choice : type->items) {
      if (choice.kind == Type::Kind::Name && choice.text == "null") continue;
      // A second alternative besides null leaves no single type to follow: `string|null` gives
      // string, `string|number` gives nothing.
      if (other) return nullptr;
      other = &choice;
    }
    return other;
  };
  const Type* type = &answer->second;
  for (std::string_view rest = pointer.substr(1);;) {
    type = without_null(type);
    if (!type || type->kind != Type::Kind::Name) return false;
    const auto record = state_->records.find(type->text);
    // Ends the walk at primitives, which are no records, and at tagged records, whose fields
    // depend on the variant.
    if (record == state_->records.end() || !record->second.tag.empty()) return false;
    // For `/a/b` the first pass takes `a` and leaves `b`; the second finds no slash, takes the
    // rest as the key and stops.
    const std::size_t slash = rest.find('/');
    const std::string_view key = rest.substr(0, slash);
    const auto& fields = record->second.fields;
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const Field& candidate) { return candidate.key == key; });
    if (field == fields.end()) return false;
    type = &field->type;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The last field may itself be a choice with null, which the loop has not yet unwrapped.
  type = without_null(type);
  return type && type->kind == Type::Kind::Name && type->text == "string";
}

std::vector<std::string> Description::unseen() const {
  std::set<std::string> showable, visited;
  for (const auto& [where, type] : state_->answers) {
    state_->showable(type, where, showable, visited);
  }
  std::vector<std::string> out;
  // The set is sorted, so the result comes in a stable order with no duplicates.
  for (const std::string& part : showable) {
    if (!state_->seen.contains(part)) out.push_back(part);
  }
  return out;
}

}  // namespace kestov::testing
