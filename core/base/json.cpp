#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_string.hpp"
#include "base/text.hpp"

namespace kestov::json {
namespace {

using tree::Node;

class Parser {
 public:
  Parser(std::string_view text, LoneSurrogate lone) : text_(text), lone_(lone) {}
  Result<Node> document();

 private:
  Result<Node> value(std::size_t depth);
  Result<Node> string_node();
  Result<std::string> string_text();
  Result<Node> number();
  Result<Node> literal(std::string_view word, tree::Type type);
  Result<Node> array(std::size_t depth);
  Result<Node> object(std::size_t depth);
  Result<std::uint32_t> hex4();
  Result<std::uint32_t> escaped_code_point();

  void skip_space();
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance();
  tree::Position here() const { return {line_, column_}; }
  std::unexpected<Error> error(std::string_view what) const { return error(what, here()); }
  static std::unexpected<Error> error(std::string_view what, tree::Position at) {
    return fail(Error::parse(fmt::format("{} at line {} column {}", what, at.line, at.column)));
  }
  Node scalar(tree::Type type, std::string text, tree::Position at) const;

  std::string_view text_;
  LoneSurrogate lone_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
};

void Parser::advance() {
  unsigned char c = static_cast<unsigned char>(text_[pos_++]);
  if (c == '\n') {
    ++line_;
    column_ = 1;
  } else if ((c & 0xC0) != 0x80) {  // continuation bytes belong to the character before
    ++column_;
  }
}

void Parser::skip_space() {
  while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
    advance();
  }
}

Node Parser::scalar(tree::Type type, std::string text, tree::Position at) const {
  Node node;
  node.origin = tree::Origin::Json;
  node.type = type;
  node.text = std::move(text);
  node.position = at;
  return node;
}

Result<Node> Parser::document() {
  skip_space();
  auto root = value(0);
  if (!root) return root;
  skip_space();
  if (!at_end()) return error("trailing characters");
  return root;
}

Result<Node> Parser::value(std::size_t depth) {
  if (at_end()) return error("EOF while parsing a value");
  switch (peek()) {
    case '"': return string_node();
    case '{': return object(depth + 1);
    case '[': return array(depth + 1);
    case 't': return literal("true", tree::Type::Bool);
    case 'f': return literal("false", tree::Type::Bool);
    case 'n': return literal("null", tree::Type::Null);
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
      return error("expected value");
  }
}

Result<Node> Parser::literal(std::string_view word, tree::Type type) {
  tree::Position at = here();
  for (char expected : word) {
    if (at_end()) return error("EOF while parsing a value");
    if (peek() != expected) return error("expected ident");
    advance();
  }
  return scalar(type, std::string(word), at);
}

Result<Node> Parser::number() {
  tree::Position at = here();
  std::size_t start = pos_;
  auto digits = [&] {
    std::size_t count = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') advance(), ++count;
    return count;
  };
  if (peek() == '-') advance();
  if (at_end()) return error("EOF while parsing a value");
  if (peek() == '0') {
    advance();
    if (!at_end() && peek() >= '0' && peek() <= '9') return error("invalid number");
  } else if (digits() == 0) {
    return error("invalid number");
  }
  bool is_float = false;
  if (!at_end() && peek() == '.') {
    advance();
    is_float = true;
    if (digits() == 0) return at_end() ? error("EOF while parsing a value") : error("invalid number");
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    advance();
    is_float = true;
    if (!at_end() && (peek() == '+' || peek() == '-')) advance();
    if (digits() == 0) return at_end() ? error("EOF while parsing a value") : error("invalid number");
  }
  std::string literal(text_.substr(start, pos_ - start));
  if (!is_float) {
    Node node = scalar(tree::Type::Integer, literal, at);
    if (tree::integer_value(node)) return node;
    // Beyond 64 bits: kept as a float, as other JSON readers do.
  }
  return scalar(tree::Type::Float, std::move(literal), at);
}

Result<std::uint32_t> Parser::hex4() {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return error("EOF while parsing a string");
    char c = peek();
    std::uint32_t digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return error("invalid escape");
    value = value * 16 + digit;
    advance();
  }
  return value;
}

// The code point of a \u escape whose "\u" is read, a surrogate pair taken whole.
Result<std::uint32_t> Parser::escaped_code_point() {
  auto high = hex4();
  if (!high) return high;
  const bool replace = lone_ == LoneSurrogate::Replace;
  if (*high >= 0xDC00 && *high <= 0xDFFF) {
    if (replace) return 0xFFFD;
    return error("lone trailing surrogate in hex escape");
  }
  if (*high < 0xD800 || *high > 0xDBFF) return high;
  // Read on for the low half; a replacing reader goes back when it is not there, so whatever
  // follows reads on its own.
  const std::size_t pos = pos_, line = line_, column = column_;
  const auto lone = [&]() -> Result<std::uint32_t> {
    pos_ = pos;
    line_ = line;
    column_ = column;
    return 0xFFFD;
  };
  if (text_.substr(pos_, 2) != "\\u") {
    if (replace) return lone();
    return error("unexpected end of hex escape");
  }
  advance();
  advance();
  auto low = hex4();
  if (!low) {
    if (replace) return lone();
    return low;
  }
  if (*low < 0xDC00 || *low > 0xDFFF) {
    if (replace) return lone();
    return error("lone leading surrogate in hex escape");
  }
  return 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00);
}

void append_utf8(std::string& out, std::uint32_t cp) {
  out += text::from_code_points(std::u32string(1, static_cast<char32_t>(cp)));
}

Result<std::string> Parser::string_text() {
  advance();  // the opening quote
  std::string out;
  std::size_t run = pos_;  // start of the bytes not yet copied
  auto flush = [&] { out.append(text_.substr(run, pos_ - run)); };
  while (true) {
    if (at_end()) return error("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(peek());
    if (c == '"') {
      flush();
      advance();
      break;
    }
    if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      // Up to the next quotation mark, reverse solidus or control, found eight bytes at a
      // time: no line ends in between, and each byte but a UTF-8 continuation is a column.
      const std::size_t end = next_escaped(text_, pos_);
      column_ += static_cast<std::size_t>(
          std::count_if(text_.begin() + pos_, text_.begin() + end,
                        [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }));
      pos_ = end;
      continue;
    }
    flush();
    advance();
    if (at_end()) return error("EOF while parsing a string");
    tree::Position escape_at = here();
    char e = peek();
    advance();
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto cp = escaped_code_point();
        if (!cp) return fail(std::move(cp).error());
        append_utf8(out, *cp);
        break;
      }
      default:
        return error("invalid escape", escape_at);
    }
    run = pos_;
  }
  if (!text::is_valid_utf8(out)) return error("invalid unicode code point");
  return out;
}

Result<Node> Parser::string_node() {
  tree::Position at = here();
  auto text = string_text();
  if (!text) return fail(std::move(text).error());
  return scalar(tree::Type::String, std::move(*text), at);
}

Result<Node> Parser::array(std::size_t depth) {
  if (depth >= kMaxDepth) return error("recursion limit exceeded");
  Node node = Node::sequence();
  node.origin = tree::Origin::Json;
  node.position = here();
  advance();
  skip_space();
  if (!at_end() && peek() == ']') {
    advance();
    return node;
  }
  while (true) {
    auto item = value(depth);
    if (!item) return item;
    node.items.push_back(std::move(*item));
    skip_space();
    if (at_end()) return error("EOF while parsing a list");
    if (peek() == ']') {
      advance();
      return node;
    }
    if (peek() != ',') return error("expected `,` or `]`");
    advance();
    skip_space();
    if (!at_end() && peek() == ']') return error("trailing comma");
  }
}

Result<Node> Parser::object(std::size_t depth) {
  if (depth >= kMaxDepth) return error("recursion limit exceeded");
  Node node = Node::mapping();
  node.origin = tree::Origin::Json;
  node.position = here();
  advance();
  skip_space();
  if (!at_end() && peek() == '}') {
    advance();
    return node;
  }
  while (true) {
    if (at_end()) return error("EOF while parsing an object");
    if (peek() != '"') return error("key must be a string");
    auto key = string_node();
    if (!key) return key;
    skip_space();
    if (at_end()) return error("EOF while parsing an object");
    if (peek() != ':') return error("expected `:`");
    advance();
    skip_space();
    auto item = value(depth);
    if (!item) return item;
    node.entries.push_back(tree::Entry{std::move(*key), std::move(*item)});
    skip_space();
    if (at_end()) return error("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      return node;
    }
    if (peek() != ',') return error("expected `,` or `}`");
    advance();
    skip_space();
    if (!at_end() && peek() == '}') return error("trailing comma");
  }
}

// Up to this many keys an ordered object is built by key, as nlohmann builds one.
constexpr std::size_t kLinearKeys = 32;

// `N` is `const Node` to copy the tree's strings, `Node` to take them.
template <class J, class N>
J convert(N& node) {
  switch (node.kind) {
    case tree::Kind::Sequence: {
      J out = J::array();
      out.template get_ref<typename J::array_t&>().reserve(node.items.size());
      for (N& item : node.items) out.push_back(convert<J>(item));
      return out;
    }
    case tree::Kind::Mapping: {
      J out = J::object();
      // An ordered object finds a key by looking through all the keys before it, so a long
      // mapping is appended to directly, with its keys indexed on the side. A repeated key
      // keeps its first place and takes the last value, as assigning by key does.
      if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
        if (node.entries.size() > kLinearKeys) {
          auto& pairs = static_cast<std::vector<std::pair<const std::string, J>>&>(
              out.template get_ref<typename J::object_t&>());
          pairs.reserve(node.entries.size());
          std::unordered_map<std::string_view, std::size_t> at;
          at.reserve(node.entries.size());
          for (auto& entry : node.entries) {
            auto [place, fresh] = at.try_emplace(entry.key.text, pairs.size());
            if (fresh) pairs.emplace_back(entry.key.text, convert<J>(entry.value));
            else pairs[place->second].second = convert<J>(entry.value);
          }
          return out;
        }
      }
      for (auto& entry : node.entries) out[entry.key.text] = convert<J>(entry.value);
      return out;
    }
    case tree::Kind::Scalar: break;
  }
  switch (node.type) {
    case tree::Type::Null: return nullptr;
    case tree::Type::Bool: return node.text == "true" || node.text == "True" || node.text == "TRUE";
    case tree::Type::Integer: {
      if (auto value = tree::integer_value(node)) {
        if (!value->negative) return value->magnitude;
        return static_cast<std::int64_t>(0 - value->magnitude);
      }
      [[fallthrough]];
    }
    case tree::Type::Float: {
      auto value = tree::float_value(node);
      if (!value || !std::isfinite(*value)) return nullptr;
      return *value;
    }
    case tree::Type::String:
      if constexpr (std::is_const_v<N>) return node.text;
      else return std::move(node.text);
  }
  return nullptr;
}

template <class J>
Node back(const J& value) {
  Node node;
  node.origin = tree::Origin::Json;
  if (value.is_object()) {
    node.kind = tree::Kind::Mapping;
    for (const auto& [key, item] : value.items()) {
      Node key_node = Node::string(key);
      key_node.origin = tree::Origin::Json;
      node.entries.push_back(tree::Entry{std::move(key_node), back(item)});
    }
    return node;
  }
  if (value.is_array()) {
    node.kind = tree::Kind::Sequence;
    for (const auto& item : value) node.items.push_back(back(item));
    return node;
  }
  if (value.is_string()) {
    node.type = tree::Type::String;
    node.text = value.template get<std::string>();
  } else if (value.is_boolean()) {
    node.type = tree::Type::Bool;
    node.text = value.template get<bool>() ? "true" : "false";
  } else if (value.is_number_integer()) {
    node.type = tree::Type::Integer;
    node.text = value.dump();
  } else if (value.is_number()) {
    node.type = tree::Type::Float;
    node.text = value.dump();
  } else {
    node.type = tree::Type::Null;
    node.text = "null";
  }
  return node;
}

// Where a depth-capped nlohmann parse stopped, thrown from its callback.
struct TooDeep {};

std::string without_tag(std::string_view what) {
  if (what.starts_with('[')) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The position nlohmann's callback cannot give: the first opening bracket past the cap,
// found by a scan that skips strings.
tree::Position too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  std::size_t line = 1;
  std::size_t column = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      column = 0;
      continue;
    }
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= kMaxDepth) return {line, column};
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return {line, column};
}

// nlohmann's plain reader with a count of the arrays and objects open. Its callback reader
// would count them too, but each time a value inside an array or object ends it looks through
// all that array's or object's values so far, which makes a long array of objects quadratic.
template <class J>
class CappedReader : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  explicit CappedReader(J& root) : Base(root, true) {}
  bool start_object(std::size_t size) {
    enter();
    return Base::start_object(size);
  }
  bool end_object() {
    --open_;
    return Base::end_object();
  }
  bool start_array(std::size_t size) {
    enter();
    return Base::start_array(size);
  }
  bool end_array() {
    --open_;
    return Base::end_array();
  }

 private:
  void enter() {
    if (open_ + 1 >= kMaxDepth) throw TooDeep{};
    ++open_;
  }
  std::size_t open_ = 0;
};

template <class J>
Result<J> parse_capped(std::string_view text) {
  try {
    J value;
    CappedReader<J> reader(value);
    J::sax_parse(text, &reader);
    return value;
  } catch (const TooDeep&) {
    const tree::Position at = too_deep_at(text);
    return fail(Error::parse(
        fmt::format("recursion limit exceeded at line {} column {}", at.line, at.column)));
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::parse(without_tag(e.what())));
  }
}

}  // namespace

Result<nlohmann::json> parse_value(std::string_view text) {
  return parse_capped<nlohmann::json>(text);
}
Result<nlohmann::ordered_json> parse_ordered(std::string_view text) {
  return parse_capped<nlohmann::ordered_json>(text);
}

Result<tree::Node> parse(std::string_view text, LoneSurrogate lone) {
  Parser parser(text, lone);
  return parser.document();
}

nlohmann::json to_value(const tree::Node& node) { return convert<nlohmann::json>(node); }
nlohmann::json to_value(tree::Node&& node) { return convert<nlohmann::json>(node); }
nlohmann::ordered_json to_ordered(const tree::Node& node) {
  return convert<nlohmann::ordered_json>(node);
}
tree::Node from_value(const nlohmann::json& value) { return back(value); }
tree::Node from_value(const nlohmann::ordered_json& value) { return back(value); }

namespace {

// nlohmann's compact form, invalid UTF-8 replaced: what every value not written below is.
template <class J>
std::string nlohmann_dump(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// A text as nlohmann writes valid UTF-8 (the escapes JSON requires, every other byte as it
// is), its plain runs copied whole: nlohmann looks at each byte through a UTF-8 decoder, which
// made the text of an 8 MB answer the slowest part of its way to the page.
template <class J>
void write_text(std::string& out, const std::string& text) {
  if (text::is_valid_utf8(text)) return write_string(out, text);
  out += nlohmann_dump(J(text));  // its replacement of bad sequences, exactly
}

// The same text as nlohmann_dump, byte for byte; the depth is that of the value, which every
// reader of outside JSON caps.
template <class J>
void write_value(std::string& out, const J& value) {
  switch (value.type()) {
    case J::value_t::object: {
      out += '{';
      for (auto member = value.cbegin(); member != value.cend(); ++member) {
        if (member != value.cbegin()) out += ',';
        write_text<J>(out, member.key());
        out += ':';
        write_value(out, member.value());
      }
      out += '}';
      return;
    }
    case J::value_t::array: {
      out += '[';
      for (auto item = value.cbegin(); item != value.cend(); ++item) {
        if (item != value.cbegin()) out += ',';
        write_value(out, *item);
      }
      out += ']';
      return;
    }
    case J::value_t::string:
      return write_text<J>(out, value.template get_ref<const typename J::string_t&>());
    case J::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return;
    case J::value_t::null: out += "null"; return;
    case J::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", value.template get<std::int64_t>());
      return;
    case J::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", value.template get<std::uint64_t>());
      return;
    case J::value_t::number_float:  // nlohmann's own shortest form
    case J::value_t::binary:
    case J::value_t::discarded: out += nlohmann_dump(value); return;
  }
}

}  // namespace

std::string dump(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}
std::string dump(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace kestov::json
