/*
 * Turns YAML text into a tree of nodes and back. For reading, Builder::run pulls libyaml events
 * one by one: open pushes a Frame for each collection, and complete hands each finished node to
 * the frame on top or makes it the root. An anchored node is copied and measured as it finishes,
 * so an alias can be charged against the caps before its own copy is made. For writing, write sets
 * up one Emitter and sends the stream and document events around those that Writer makes while
 * walking the tree. Failures in both directions come back as Error::parse.
 */
#include "base/yaml.hpp"

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <yaml.h>

#include "base/text.hpp"

namespace kestov::yaml {
namespace {

using tree::Node;

// libyaml reports tags with their handle expanded, so "!!str" arrives in this long form while a
// lone "!" stays as it is.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

std::string at(std::string_view what, const yaml_mark_t& mark) {
  return fmt::format("{} at line {} column {}", what, mark.line + 1, mark.column + 1);
}

yaml_mark_t mark_at(std::string_view text, std::size_t offset) {
  yaml_mark_t mark{};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++mark.line;
      mark.column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++mark.column;
    }
  }
  return mark;
}

tree::Position position_of(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

// An absent anchor or tag is a null pointer and becomes an empty view, so empty means "none" from
// here on. The view borrows the event's memory and must be copied if it is to outlive the event.
std::string_view view(const yaml_char_t* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

struct Parser {
  yaml_parser_t parser;
  Parser() { yaml_parser_initialize(&parser); }
  ~Parser() { yaml_parser_delete(&parser); }
  // A copy would make two destructors free the same libyaml buffers.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t event{};
  // Set only after a successful parse; a failed call leaves no event to delete.
  bool filled = false;
  ~Event() {
    if (filled) yaml_event_delete(&event);
  }
};

// What an anchor names: the finished node with its size and height, so that an alias can be
// charged against the caps before it is copied.
struct Anchored {
  Node node;
  std::size_t size = 0;
  std::size_t bytes = 0;  // of every text and tag in it
  std::size_t height = 0;
};

// Recursion bounded by kMaxDepth: only finished nodes of this document are measured.
void measure(const Node& node, std::size_t depth, Anchored& into) {
  // Callers start at depth 1, so a lone scalar has height 1. For [a, [b]] the size is 4 (two
  // sequences, two scalars) and the height 3. Mapping keys count just as values do.
  ++into.size;
  into.bytes += node.text.size() + node.tag.size();
  if (depth > into.height) into.height = depth;
  for (const Node& item : node.items) measure(item, depth + 1, into);
  for (const tree::Entry& entry : node.entries) {
    measure(entry.key, depth + 1, into);
    measure(entry.value, depth + 1, into);
  }
}

// A collection whose end has not been reached. Its anchor waits here because only a finished node
// is entered in anchors_; an alias inside the collection it names therefore cannot find that
// collection.
struct Frame {
  Node node;
  std::string anchor;
  std::optional<Node> key;  // a mapping's key waiting for its value
};

// Holds the state of one document and never resets it, so a Builder serves a single run.
class Builder {
 public:
  Result<Node> run(std::string_view text);

 private:
  Result<void> on_event(const yaml_event_t& event);
  Result<void> open(Node node, const yaml_char_t* anchor, const yaml_mark_t& mark);
  Result<void> alias(std::string_view name, const yaml_mark_t& mark);
  void complete(Node node, std::string anchor);

  std::vector<Frame> stack_;
  // The transparent comparison lets alias look up a string_view without building a string.
  std::map<std::string, Anchored, std::less<>> anchors_;
  std::optional<Node> root_;
  std::size_t documents_ = 0;
  // Both totals run over all aliases of the document, so many small copies are caught as surely as
  // one big one.
  std::size_t copied_ = 0;
  std::size_t copied_bytes_ = 0;
  bool done_ = false;
};

Node scalar_node(const yaml_event_t& event) {
  const auto& scalar = event.data.scalar;
  Node node;
  // Copied by length, not up to a terminator, so a NUL written as an escape in a quoted scalar
  // survives.
  node.text.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
  node.tag = std::string(view(scalar.tag));
  node.position = position_of(event.start_mark);
  switch (scalar.style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: node.style = tree::Style::SingleQuoted; break;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: node.style = tree::Style::DoubleQuoted; break;
    case YAML_LITERAL_SCALAR_STYLE: node.style = tree::Style::Literal; break;
    case YAML_FOLDED_SCALAR_STYLE: node.style = tree::Style::Folded; break;
    default: node.style = tree::Style::Plain; break;
  }
  // "!" and "!!str" force a string; other tags leave the core schema to decide.
  bool forced_string = node.tag == "!" || node.tag == kStrTag;
  // Quoting decides before the text does: "12" in quotes is a String even under a tag such as
  // !!int, while a plain 12 goes to resolve_plain.
  if (node.style != tree::Style::Plain || forced_string) {
    node.type = tree::Type::String;
  } else {
    node.type = tree::resolve_plain(node.text);
  }
  return node;
}

Result<Node> Builder::run(std::string_view text) {
  Parser p;
  // The parser reads the caller's bytes in place, so `text` must stay alive until the loop ends.
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  while (!done_) {
    Event event;
    if (!yaml_parser_parse(&p.parser, &event.event)) {
      const yaml_parser_t& parser = p.parser;
      yaml_mark_t mark = parser.problem_mark;
      // Encoding faults are found before any mark is kept; only their byte offset is known.
      if (parser.error == YAML_READER_ERROR) mark = mark_at(text, parser.problem_offset);
      std::string message = at(parser.problem ? parser.problem : "invalid YAML", mark);
      // The context is the construct being read when the problem turned up, with its own mark, so
      // the message can point to both places.
      if (parser.context) message += ", " + at(parser.context, parser.context_mark);
      return fail(Error::parse(std::move(message)));
    }
    event.filled = true;
    auto handled = on_event(event.event);
    if (!handled) return fail(std::move(handled).error());
  }
  // A stream that is empty or holds only comments has no document and so no root. An explicit but
  // empty document still sends an empty scalar and does not end up here.
  if (!root_) return fail(Error::parse("EOF while parsing a value"));
  return std::move(*root_);
}

Result<void> Builder::on_event(const yaml_event_t& event) {
  switch (event.type) {
    case YAML_STREAM_END_EVENT:
      done_ = true;
      return {};
    case YAML_DOCUMENT_START_EVENT:
      // Refused at the second document's start, before any of its content could replace root_.
      if (++documents_ > 1) {
        return fail(Error::parse(
            "deserializing from YAML containing more than one document is not supported"));
      }
      return {};
    case YAML_SCALAR_EVENT:
      complete(scalar_node(event), std::string(view(event.data.scalar.anchor)));
      return {};
    case YAML_SEQUENCE_START_EVENT: {
      Node node = Node::sequence();
      node.tag = std::string(view(event.data.sequence_start.tag));
      return open(std::move(node), event.data.sequence_start.anchor, event.start_mark);
    }
    case YAML_MAPPING_START_EVENT: {
      Node node = Node::mapping();
      node.tag = std::string(view(event.data.mapping_start.tag));
      return open(std::move(node), event.data.mapping_start.anchor, event.start_mark);
    }
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT: {
      // libyaml pairs each end with its start, so the stack holds a frame here. The frame must be
      // popped before complete runs, or the node would be attached to itself instead of its
      // parent.
      Frame frame = std::move(stack_.back());
      stack_.pop_back();
      complete(std::move(frame.node), std::move(frame.anchor));
      return {};
    }
    case YAML_ALIAS_EVENT:
      return alias(view(event.data.alias.anchor), event.start_mark);
    default:
      return {};
  }
}

Result<void> Builder::open(Node node, const yaml_char_t* anchor, const yaml_mark_t& mark) {
  // Checked before the push: 128 collections may be open at once, and the 129th is refused.
  if (stack_.size() >= kMaxDepth) return fail(Error::parse(at("recursion limit exceeded", mark)));
  node.position = position_of(mark);
  stack_.push_back(Frame{std::move(node), std::string(view(anchor)), std::nullopt});
  return {};
}

Result<void> Builder::alias(std::string_view name, const yaml_mark_t& mark) {
  auto found = anchors_.find(name);
  if (found == anchors_.end()) return fail(Error::parse(at("unknown anchor", mark)));
  const Anchored& anchored = found->second;
  // Charged before the copy, at full expanded size: a sequence of ten aliases to a 10-node anchor
  // measures 101 nodes, so an alias to that sequence costs 101.
  copied_ += anchored.size;
  copied_bytes_ += anchored.bytes;
  if (copied_ > kMaxAliasNodes || copied_bytes_ > kMaxAliasBytes) {
    return fail(Error::parse(at("repetition limit exceeded", mark)));
  }
  // The copy hangs below the open collections, so both depths add up: inside 3 open collections a
  // height of 125 fits and 126 is refused.
  if (stack_.size() + anchored.height > kMaxDepth) {
    return fail(Error::parse(at("recursion limit exceeded", mark)));
  }
  // The copy keeps the position of the anchored original, not that of the alias. An alias carries
  // no anchor, hence the empty name.
  complete(anchored.node, {});
  return {};
}

// Each finished node passes through here, scalars, collections and alias copies alike, which is
// how all of them get their origin.
void Builder::complete(Node node, std::string anchor) {
  node.origin = tree::Origin::Yaml;
  if (!anchor.empty()) {
    // The map keeps its own copy, because the node itself is moved into the tree below.
    Anchored anchored{node};
    measure(anchored.node, 1, anchored);
    anchors_.insert_or_assign(std::move(anchor), std::move(anchored));  // a later anchor wins
  }
  if (stack_.empty()) {
    root_ = std::move(node);
    return;
  }
  // Inside a mapping nodes arrive as key, value, key, value. The first is parked in `key` and the
  // next completes the entry. Entries are appended without a lookup, so duplicate keys stay, in
  // file order.
  Frame& parent = stack_.back();
  if (parent.node.is_sequence()) {
    parent.node.items.push_back(std::move(node));
  } else if (!parent.key) {
    parent.key = std::move(node);
  } else {
    parent.node.entries.push_back(tree::Entry{std::move(*parent.key), std::move(node)});
    // A moved-from optional still counts as filled; without the reset the next key would be taken
    // for a value.
    parent.key.reset();
  }
}

// --- writing ---

struct Emitter {
  yaml_emitter_t emitter;
  std::string out;
  Emitter() { yaml_emitter_initialize(&emitter); }
  ~Emitter() { yaml_emitter_delete(&emitter); }
  // libyaml is given the address of `out`, so a copy would write into the first one's string and
  // free its buffers again.
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;
};

// libyaml calls this each time its buffer is flushed; 1 reports success, and 0 would make the
// emitter fail.
int append_output(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// The const is dropped only to fit libyaml's signature: the scalar initializer copies the text and
// does not write to it.
yaml_char_t* chars(const std::string& text) {
  return reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data()));
}

// The style is what keeps a String apart from other types on reading back: the number 12 is
// written plain, the String "12" in single quotes. Line breaks are tested first, so multi-line
// text never gets as far as the quoting test.
yaml_scalar_style_t style_for(const Node& node) {
  if (node.type != tree::Type::String) return YAML_PLAIN_SCALAR_STYLE;
  // libyaml falls back on its own when a style cannot hold the text: literal to double-quoted,
  // single-quoted to double-quoted, plain to single-quoted.
  if (node.text.find('\n') != std::string::npos) return YAML_LITERAL_SCALAR_STYLE;
  if (reads_as_other(node.text)) return YAML_SINGLE_QUOTED_SCALAR_STYLE;
  return YAML_PLAIN_SCALAR_STYLE;
}

class Writer {
 public:
  explicit Writer(Emitter& e) : e_(e) {}
  Result<void> node(const Node& node);
  Result<void> emit(yaml_event_t& event, bool initialized);

 private:
  Emitter& e_;
};

// `initialized` is the result of the event's initializer, which checks the text's encoding.
// yaml_emitter_emit takes over the event whether it succeeds or not, so nothing is deleted here.
Result<void> Writer::emit(yaml_event_t& event, bool initialized) {
  if (!initialized) return fail(Error::parse("text is not valid UTF-8"));
  if (!yaml_emitter_emit(&e_.emitter, &event)) {
    return fail(Error::parse(e_.emitter.problem ? e_.emitter.problem : "YAML writer failed"));
  }
  return {};
}

Result<void> Writer::node(const Node& node) {
  yaml_event_t event;
  if (node.is_scalar()) {
    std::string text = node.text;
    // A null with no text gets a word that reads back as null; one spelled "~" keeps its spelling.
    if (node.type == tree::Type::Null && text.empty()) text = "null";
    // No anchor and no tag are passed, and both implicit flags are 1, so a node's tag does not
    // reach the output.
    bool ok = yaml_scalar_event_initialize(&event, nullptr, nullptr, chars(text),
                                           static_cast<int>(text.size()), 1, 1,
                                           style_for(node)) != 0;
    return emit(event, ok);
  }
  if (node.is_sequence()) {
    bool ok = yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1,
                                                   YAML_BLOCK_SEQUENCE_STYLE) != 0;
    if (auto r = emit(event, ok); !r) return r;
    for (const Node& item : node.items) {
      if (auto r = this->node(item); !r) return r;
    }
    yaml_sequence_end_event_initialize(&event);
    return emit(event, true);
  }
  bool ok = yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1,
                                                YAML_BLOCK_MAPPING_STYLE) != 0;
  if (auto r = emit(event, ok); !r) return r;
  // The emitter tells keys from values by their order alone, so each key must be followed at once
  // by its value.
  for (const tree::Entry& entry : node.entries) {
    if (auto r = this->node(entry.key); !r) return r;
    if (auto r = this->node(entry.value); !r) return r;
  }
  yaml_mapping_end_event_initialize(&event);
  return emit(event, true);
}

// True when there is a digit and nothing but characters that number forms use: "1_000", "12:30"
// and "0xFF" pass, "beef" has no digit and "v1" has a foreign letter. It is loose on purpose of
// quoting: "1.2.3" passes too, which costs only a pair of quotes.
bool is_number_like(std::string_view text) {
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (std::string_view("_+-.:eExXoObBaAcCdDfF").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return digit;
}

}  // namespace

bool reads_as_other(std::string_view text) {
  // Catches the empty text as well, which the core schema reads as null.
  if (tree::resolve_plain(text) != tree::Type::String) return true;
  // Words and forms that YAML 1.1 readers (and people) take for booleans, nulls or numbers.
  static constexpr std::string_view kWords[] = {
      "y", "Y", "yes", "Yes", "YES", "n",  "N",  "no",  "No",  "NO",  "on",   "On",
      "ON", "off", "Off", "OFF", "=", "<<", ".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"};
  for (std::string_view word : kWords) {
    if (text == word) return true;
  }
  return is_number_like(text);
}

Result<tree::Node> parse(std::string_view text) {
  // A fresh Builder for each text keeps anchors and alias totals from carrying over.
  Builder builder;
  return builder.run(text);
}

Result<std::string> write(const tree::Node& node) {
  Emitter e;
  yaml_emitter_set_output(&e.emitter, append_output, &e.out);
  // Lets characters outside ASCII be written as they are instead of as escapes.
  yaml_emitter_set_unicode(&e.emitter, 1);
  yaml_emitter_set_width(&e.emitter, -1);  // never fold long lines
  yaml_emitter_set_indent(&e.emitter, 2);
  yaml_emitter_set_break(&e.emitter, YAML_LN_BREAK);
  Writer writer(e);
  yaml_event_t event;
  yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
  if (auto r = writer.emit(event, true); !r) return fail(std::move(r).error());
  // The final 1 marks the start as implicit, which leaves out the "---" line.
  yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
  if (auto r = writer.emit(event, true); !r) return fail(std::move(r).error());
  if (auto r = writer.node(node); !r) return fail(std::move(r).error());
  yaml_document_end_event_initialize(&event, 1);
  if (auto r = writer.emit(event, true); !r) return fail(std::move(r).error());
  yaml_stream_end_event_initialize(&event);
  if (auto r = writer.emit(event, true); !r) return fail(std::move(r).error());
  // libyaml closes a stream that ends in a kept-newline block scalar with "..." so that a
  // following document could not extend it; there is none, and files carry no markers.
  constexpr std::string_view kEndMarker = "\n...\n";
  // Keeps the marker's first line break, which ends the last line of content: 20 bytes become 20 -
  // 5 + 1 = 16, dropping just "...\n".
  if (e.out.ends_with(kEndMarker)) e.out.resize(e.out.size() - kEndMarker.size() + 1);
  return std::move(e.out);
}

}  // namespace kestov::yaml
