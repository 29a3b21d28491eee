/*
 * Turns the messages between the collaboration server and its clients into JSON text and back.
 * Writing visits the message's variant with `ServerWriter` or `ClientWriter`, which build the text
 * through `Writer`. Reading parses the text, lets `tagged` find the kind and the node that holds
 * its fields, and passes both to `server_message` or `client_message`. A kind is an index into
 * `kServerKinds` or `kClientKinds`, and the switches use the same numbers, so tables and switches
 * must change together. Comments, versions and people have their own writers, tree readers and
 * debug texts, and nothing is kept between calls.
 */
#include "live/messages.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/json_string.hpp"

namespace kestov::live {
namespace {

using tree::Node;
namespace r = decode::json_only;

// A word's position is the numeric value of its `Role`: `wire_text` indexes with the enum, and the
// two role readers cast the index back. Reordering either side alone would swap roles silently.
constexpr std::string_view kRoleWords[] = {"owner", "editor", "viewer"};

// ---- writing ----

class Writer {
 public:
  // `room`: the bytes the whole text will take, when the caller has measured them; `reused`:
  // storage to write the text into, whatever it holds.
  explicit Writer(std::string_view type, std::size_t room = 0, std::string reused = {})
      : out_(std::move(reused)) {
    // Emptied before `reserve`, so that growing the storage does not copy old text that is about
    // to be overwritten.
    out_.clear();
    out_.reserve(room);
    out_ = "{\"type\":";
    write_string(out_, type);
  }
  Writer& text(std::string_view key, std::string_view value) {
    write_string(start(key), value);
    return *this;
  }
  // A value whose json::string_size is `size`.
  Writer& text(std::string_view key, std::string_view value, std::size_t size) {
    json::write_string(start(key), value, size);
    return *this;
  }
  Writer& count(std::string_view key, std::uint64_t value) {
    start(key) += fmt::format("{}", value);
    return *this;
  }
  // An absent value is written as null under its key, not left out.
  Writer& optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) return text(key, *value);
    start(key) += "null";
    return *this;
  }
  Writer& optional_count(std::string_view key, const std::optional<std::uint64_t>& value) {
    if (value) return count(key, *value);
    start(key) += "null";
    return *this;
  }
  // A value written by the caller straight into the text.
  std::string& raw(std::string_view key) { return start(key); }
  // Closes the object and gives the text away, so it can be called only on an expiring writer:
  // `std::move(w).done()` or a temporary.
  std::string done() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  // The comma can be unconditional because the constructor has already written "type". The caller
  // must append exactly one JSON value to the returned text before the next key is started.
  std::string& start(std::string_view key) {
    out_ += ',';
    write_string(out_, key);
    out_ += ':';
    return out_;
  }
  std::string out_;
};

// Appends to `out` instead of returning a string, so a whole list is built in one buffer. The keys
// are the five that `comment_from_tree` requires.
void compact(std::string& out, const Comment& c) {
  out += "{\"id\":" + std::to_string(c.id) + ",\"path\":";
  write_string(out, c.path);
  out += ",\"author\":";
  write_string(out, c.author);
  out += ",\"text\":";
  write_string(out, c.text);
  out += ",\"time\":" + std::to_string(c.time) + "}";
}

void compact(std::string& out, const Version& v) {
  out += "{\"rev\":" + std::to_string(v.rev) + ",\"path\":";
  write_string(out, v.path);
  out += ",\"by\":";
  write_string(out, v.by);
  out += ",\"time\":" + std::to_string(v.time);
  // Written out even when false, because `version_from_tree` requires the field.
  out += v.deleted ? ",\"deleted\":true}" : ",\"deleted\":false}";
}

void compact(std::string& out, const Person& p) {
  out += "{\"name\":";
  write_string(out, p.name);
  out += ",\"role\":";
  write_string(out, wire_text(p.role));
  out += ",\"path\":";
  if (p.path) {
    write_string(out, *p.path);
  } else {
    out += "null";
  }
  out += '}';
}

// The item type picks the `compact` overload. An empty vector gives "[]", and the comma goes
// before every item but the first.
template <class T>
void compact_list(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    compact(out, items[i]);
  }
  out += ']';
}

// One overload for each kind of message to a client; `std::visit` does not compile if an
// alternative has no match. The tags and keys spelled here must equal those in `kClientKinds` and
// `client_message`, which nothing but a round trip verifies.
struct ClientWriter {
  std::string operator()(const ToClient::Welcome& m) const {
    Writer w("welcome");
    w.text("workspace", m.workspace).text("name", m.name).text("role", wire_text(m.role));
    return std::move(w).done();
  }
  std::string operator()(const ToClient::File& m) const {
    // The message writer further down with its `reused` argument left at its default, not the
    // two-argument function that writes to disk. Sharing it gives the same text for a `File`
    // message as for a direct call.
    return write_file(m.path, m.rev, m.content, m.by);
  }
  std::string operator()(const ToClient::Deleted& m) const {
    Writer w("deleted");
    w.text("path", m.path).text("by", m.by);
    return std::move(w).done();
  }
  // The whole text is {"type":"ready"}.
  std::string operator()(const ToClient::Ready&) const { return Writer("ready").done(); }
  std::string operator()(const ToClient::Stored& m) const {
    Writer w("stored");
    w.text("path", m.path).optional_count("rev", m.rev);
    return std::move(w).done();
  }
  std::string operator()(const ToClient::Rejected& m) const {
    Writer w("rejected");
    w.text("path", m.path).text("reason", m.reason);
    return std::move(w).done();
  }
  std::string operator()(const ToClient::Stale& m) const {
    Writer w("stale");
    w.text("path", m.path);
    // Either null or a two-element array of revision and content, such as [7,"text"], the shape
    // `current_pair` reads.
    std::string& out = w.raw("current");
    if (m.current) {
      out += '[' + std::to_string(m.current->first) + ',';
      write_string(out, m.current->second);
      out += ']';
    } else {
      out += "null";
    }
    return std::move(w).done();
  }
  std::string operator()(const ToClient::Comments& m) const {
    Writer w("comments");
    compact_list(w.raw("list"), m.list);
    return std::move(w).done();
  }
  std::string operator()(const ToClient::Presence& m) const {
    Writer w("presence");
    compact_list(w.raw("people"), m.people);
    return std::move(w).done();
  }
  std::string operator()(const ToClient::History& m) const {
    Writer w("history");
    compact_list(w.raw("versions"), m.versions);
    return std::move(w).done();
  }
  std::string operator()(const ToClient::Refused& m) const {
    Writer w("refused");
    w.text("reason", m.reason);
    return std::move(w).done();
  }
};

// The client's side of the conversation; tags and keys must match `kServerKinds` and the readers
// in `server_message`.
struct ServerWriter {
  std::string operator()(const ToServer::Hello& m) const {
    Writer w("hello");
    w.text("token", m.token);
    return std::move(w).done();
  }
  std::string operator()(const ToServer::Put& m) const {
    Writer w("put");
    // `base` may be null here, whereas a delete has to name a number.
    w.text("path", m.path).optional_count("base", m.base).text("content", m.content);
    return std::move(w).done();
  }
  std::string operator()(const ToServer::Delete& m) const {
    Writer w("delete");
    w.text("path", m.path).count("base", m.base);
    return std::move(w).done();
  }
  std::string operator()(const ToServer::Comment& m) const {
    Writer w("comment");
    w.text("path", m.path).text("text", m.text);
    return std::move(w).done();
  }
  std::string operator()(const ToServer::Uncomment& m) const {
    Writer w("uncomment");
    w.count("id", m.id);
    return std::move(w).done();
  }
  std::string operator()(const ToServer::History& m) const {
    Writer w("history");
    w.optional_text("path", m.path);
    return std::move(w).done();
  }
  std::string operator()(const ToServer::Restore& m) const {
    Writer w("restore");
    w.count("rev", m.rev);
    return std::move(w).done();
  }
  std::string operator()(const ToServer::Open& m) const {
    Writer w("open");
    w.optional_text("path", m.path);
    return std::move(w).done();
  }
};

// ---- reading ----

Result<std::pair<std::uint64_t, std::string>> current_pair(const Node& node) {
  // Accepts exactly [revision, content]. Another kind of node is a type error and another number
  // of items a length error. The revision is read first, so its error wins when both are bad.
  if (!node.is_sequence()) return fail(r::invalid_type(node, "a tuple of size 2"));
  if (node.items.size() != 2) return fail(decode::invalid_length(node, "a tuple of size 2"));
  auto rev = r::count(node.items[0]);
  if (!rev) return fail(std::move(rev).error());
  auto content = r::text(node.items[1]);
  if (!content) return fail(std::move(content).error());
  return std::pair{*rev, std::move(*content)};
}

Result<Person> person_from_tree(const Node& node) {
  static constexpr std::string_view kNames[] = {"name", "role", "path"};
  Person person;
  auto read = r::record(node, kNames, "struct Person", [&](decode::Fields& fields) {
    // Only the name and the role are required; `path` may be absent, which matches the null that
    // `compact` writes for a person without one.
    fields.field("name", decode::into(person.name, r::text), decode::kRequired)
        .field("role", decode::into(person.role, role_from_tree), decode::kRequired)
        .optional("path", person.path, r::text);
  });
  if (!read) return fail(std::move(read).error());
  return person;
}

// A message's kind: its tag, its fields in order and how the held members are read.
struct Kind {
  std::string_view tag;
  // For a message in array form, `tagged` hands these names to `r::as_object`, so their order is
  // the order of the values after the tag.
  std::span<const std::string_view> fields;
};

// The tag and the object the kind's fields are read from, for either form. `direction` is
// "ToServer" or "ToClient"; `tags` the kinds in declaration order.
struct Tagged {
  // Index into the table given to `tagged`, and at the same time the case number in the matching
  // switch.
  std::size_t kind = 0;
  // Not owned. It is the parsed root or the node that `r::as_object` gave back with the caller's
  // `scratch`, so both must outlive its use.
  const Node* object = nullptr;
};

// The list for the error text, such as `hello`, `put`, each tag in backquotes.
std::string one_of(std::span<const Kind> kinds) {
  std::string out;
  for (const Kind& kind : kinds) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", kind.tag);
  }
  return out;
}

// Gives the tag's position in `kinds`. The comparison is exact, so "Put" is unknown, and a value
// that is not a string is refused before its text is looked at.
Result<std::size_t> tag_of(const Node& value, std::span<const Kind> kinds) {
  if (!value.is_scalar() || value.type != tree::Type::String) {
    return fail(r::invalid_type(value, "variant identifier"));
  }
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i].tag == value.text) return i;
  }
  return fail(decode::error_at(
      fmt::format("unknown variant `{}`, expected one of {}", value.text, one_of(kinds)), value));
}

std::string variant_name(std::string_view direction, std::string_view tag) {
  std::string name(tag);
  // Capitalises by arithmetic: for "put", 112 - 97 + 65 = 80 is 'P', giving "struct variant
  // ToServer::Put". The tag must be non-empty and begin with a lower-case ASCII letter, as all in
  // the two tables do.
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return fmt::format("struct variant {}::{}", direction, name);
}

// Takes two forms of the same message: an object with a "type" key, as in
// {"type":"open","path":"a"}, or an array led by the tag, as in ["open","a"].
Result<Tagged> tagged(const Node& root, std::span<const Kind> kinds, std::string_view direction,
                      Node& scratch) {
  if (root.is_sequence()) {
    // An empty array has no tag, and is reported like an object without "type".
    if (root.items.empty()) return fail(decode::missing_field("type", root));
    auto kind = tag_of(root.items[0], kinds);
    if (!kind) return fail(std::move(kind).error());
    const Kind& k = kinds[*kind];
    // A copy of the array without its tag, so that values line up with field names:
    // ["put","a",3,"x"] leaves "a", 3 and "x" for path, base and content. It takes over the
    // position of the original array so that errors about it point there.
    Node rest = Node::sequence();
    rest.origin = tree::Origin::Json;
    rest.position = root.position;
    rest.items.assign(root.items.begin() + 1, root.items.end());
    // A kind without fields takes whatever follows its tag.
    if (k.fields.empty()) return Tagged{*kind, &root};
    auto object = r::as_object(rest, k.fields, variant_name(direction, k.tag), scratch);
    if (!object) return fail(std::move(object).error());
    return Tagged{*kind, *object};
  }
  // What is left is a scalar, which can carry no tag.
  if (!root.is_mapping()) {
    return fail(
        r::invalid_type(root, fmt::format("internally tagged enum {}", direction)));
  }
  std::optional<std::size_t> kind;
  // Runs over all entries instead of stopping at the first match: "type" may stand anywhere in the
  // object, and a second one must be an error, not ignored.
  for (const tree::Entry& entry : root.entries) {
    if (entry.key.text != "type") continue;
    if (kind) return fail(decode::duplicate_field("type", entry.key));
    auto got = tag_of(entry.value, kinds);
    if (!got) return fail(std::move(got).error());
    kind = *got;
  }
  if (!kind) return fail(decode::missing_field("type", root));
  // The root itself is handed on, with its "type" entry still among the fields.
  return Tagged{*kind, &root};
}

// The names here must agree with those registered in `server_message`. A kind's list drives the
// array form, while the registered readers decide how each value is read and whether it is
// required.
constexpr std::string_view kHelloFields[] = {"token"};
constexpr std::string_view kPutFields[] = {"path", "base", "content"};
constexpr std::string_view kDeleteFields[] = {"path", "base"};
constexpr std::string_view kCommentFields[] = {"path", "text"};
constexpr std::string_view kIdFields[] = {"id"};
// Shared by two kinds, `history` and `open`, so a change here alters both.
constexpr std::string_view kPathFields[] = {"path"};
constexpr std::string_view kRevFields[] = {"rev"};

// Order is significant: `hello` is case 0 of `server_message` and `open`, at 7, is its default. A
// kind inserted in the middle shifts the number of every one after it.
constexpr Kind kServerKinds[] = {
    {"hello", kHelloFields},     {"put", kPutFields},     {"delete", kDeleteFields},
    {"comment", kCommentFields}, {"uncomment", kIdFields}, {"history", kPathFields},
    {"restore", kRevFields},     {"open", kPathFields},
};

// Field names for messages to a client, bound to `client_message` in the same way.
constexpr std::string_view kWelcomeFields[] = {"workspace", "name", "role"};
constexpr std::string_view kFileFields[] = {"path", "rev", "content", "by"};
constexpr std::string_view kDeletedFields[] = {"path", "by"};
constexpr std::string_view kStoredFields[] = {"path", "rev"};
constexpr std::string_view kRejectedFields[] = {"path", "reason"};
constexpr std::string_view kStaleFields[] = {"path", "current"};
constexpr std::string_view kListFields[] = {"list"};
constexpr std::string_view kPeopleFields[] = {"people"};
constexpr std::string_view kVersionsFields[] = {"versions"};
constexpr std::string_view kReasonFields[] = {"reason"};

// Numbered like the server's table, from `welcome` at 0 to `refused` at 10, the default case. The
// empty list of `ready` is what makes `tagged` accept anything after its tag. `history` is a tag
// in both tables with different fields, so the reader has to know the direction beforehand.
constexpr Kind kClientKinds[] = {
    {"welcome", kWelcomeFields},   {"file", kFileFields},       {"deleted", kDeletedFields},
    {"ready", {}},                 {"stored", kStoredFields},   {"rejected", kRejectedFields},
    {"stale", kStaleFields},       {"comments", kListFields},   {"presence", kPeopleFields},
    {"history", kVersionsFields},  {"refused", kReasonFields},
};

// Reads `object` into a message of kind `Message` with the readers `fill` registers.
template <class Message, class Fill>
Result<Message> fields_of(const Node& object, std::string expected, Fill fill) {
  // `fill` registers readers that write straight into this object, so it must exist before them
  // and live until `read` is done. On failure the partly filled message is dropped and only the
  // error leaves.
  Message message;
  decode::Fields fields(std::move(expected));
  fill(fields, message);
  if (auto read = fields.read(object); !read) return fail(std::move(read).error());
  return message;
}

// `kind` must come from `tagged` called with `kServerKinds`; it indexes the table unchecked.
Result<ToServer> server_message(std::size_t kind, const Node& object) {
  const std::string expected = variant_name("ToServer", kServerKinds[kind].tag);
  // Lifts the result for one kind into a result for the whole variant; an error passes through
  // unchanged.
  auto wrap = [](auto got) -> Result<ToServer> {
    if (!got) return fail(std::move(got).error());
    return ToServer{std::move(*got)};
  };
  switch (kind) {
    case 0:
      return wrap(fields_of<ToServer::Hello>(object, expected, [](auto& f, auto& m) {
        f.field("token", decode::into(m.token, r::text), decode::kRequired);
      }));
    case 1:
      // A put without a base is accepted, unlike the delete below.
      return wrap(fields_of<ToServer::Put>(object, expected, [](auto& f, auto& m) {
        f.field("path", decode::into(m.path, r::text), decode::kRequired)
            .optional("base", m.base, r::count)
            .field("content", decode::into(m.content, r::text), decode::kRequired);
      }));
    case 2:
      return wrap(fields_of<ToServer::Delete>(object, expected, [](auto& f, auto& m) {
        f.field("path", decode::into(m.path, r::text), decode::kRequired)
            .field("base", decode::into(m.base, r::count), decode::kRequired);
      }));
    case 3:
      return wrap(fields_of<ToServer::Comment>(object, expected, [](auto& f, auto& m) {
        f.field("path", decode::into(m.path, r::text), decode::kRequired)
            .field("text", decode::into(m.text, r::text), decode::kRequired);
      }));
    case 4:
      return wrap(fields_of<ToServer::Uncomment>(object, expected, [](auto& f, auto& m) {
        f.field("id", decode::into(m.id, r::count), decode::kRequired);
      }));
    case 5:
      // Every field of this kind is optional, so {"type":"history"} alone is a complete request.
      return wrap(fields_of<ToServer::History>(object, expected, [](auto& f, auto& m) {
        f.optional("path", m.path, r::text);
      }));
    case 6:
      return wrap(fields_of<ToServer::Restore>(object, expected, [](auto& f, auto& m) {
        f.field("rev", decode::into(m.rev, r::count), decode::kRequired);
      }));
    // Index 7, `open`; the table has nothing above it.
    default:
      return wrap(fields_of<ToServer::Open>(object, expected, [](auto& f, auto& m) {
        f.optional("path", m.path, r::text);
      }));
  }
}

// Counterpart of `server_message` for the other direction: `kind` must be an index into
// `kClientKinds`.
Result<ToClient> client_message(std::size_t kind, const Node& object) {
  const std::string expected = variant_name("ToClient", kClientKinds[kind].tag);
  auto wrap = [](auto got) -> Result<ToClient> {
    if (!got) return fail(std::move(got).error());
    return ToClient{std::move(*got)};
  };
  switch (kind) {
    case 0:
      return wrap(fields_of<ToClient::Welcome>(object, expected, [](auto& f, auto& m) {
        f.field("workspace", decode::into(m.workspace, r::text), decode::kRequired)
            .field("name", decode::into(m.name, r::text), decode::kRequired)
            .field("role", decode::into(m.role, role_from_tree), decode::kRequired);
      }));
    case 1:
      // `by` is optional because the writer puts null there when no name is given.
      return wrap(fields_of<ToClient::File>(object, expected, [](auto& f, auto& m) {
        f.field("path", decode::into(m.path, r::text), decode::kRequired)
            .field("rev", decode::into(m.rev, r::count), decode::kRequired)
            .field("content", decode::into(m.content, r::text), decode::kRequired)
            .optional("by", m.by, r::text);
      }));
    case 2:
      return wrap(fields_of<ToClient::Deleted>(object, expected, [](auto& f, auto& m) {
        f.field("path", decode::into(m.path, r::text), decode::kRequired)
            .field("by", decode::into(m.by, r::text), decode::kRequired);
      }));
    // Has no fields, so `object` is not looked at: {"type":"ready","x":1} still reads as ready.
    case 3: return ToClient{ToClient::Ready{}};
    case 4:
      return wrap(fields_of<ToClient::Stored>(object, expected, [](auto& f, auto& m) {
        f.field("path", decode::into(m.path, r::text), decode::kRequired)
            .optional("rev", m.rev, r::count);
      }));
    case 5:
      return wrap(fields_of<ToClient::Rejected>(object, expected, [](auto& f, auto& m) {
        f.field("path", decode::into(m.path, r::text), decode::kRequired)
            .field("reason", decode::into(m.reason, r::text), decode::kRequired);
      }));
    case 6:
      // `current` goes through `current_pair`, so when it is given it must have both revision and
      // content.
      return wrap(fields_of<ToClient::Stale>(object, expected, [](auto& f, auto& m) {
        f.field("path", decode::into(m.path, r::text), decode::kRequired)
            .optional("current", m.current, current_pair);
      }));
    case 7:
      // The lists in this and the next two kinds reuse the readers for single records, so an item
      // follows the same rules in a message as on its own.
      return wrap(fields_of<ToClient::Comments>(object, expected, [](auto& f, auto& m) {
        f.field("list", decode::into(m.list, r::list_of(comment_from_tree)), decode::kRequired);
      }));
    case 8:
      return wrap(fields_of<ToClient::Presence>(object, expected, [](auto& f, auto& m) {
        f.field("people", decode::into(m.people, r::list_of(person_from_tree)), decode::kRequired);
      }));
    case 9:
      return wrap(fields_of<ToClient::History>(object, expected, [](auto& f, auto& m) {
        f.field("versions", decode::into(m.versions, r::list_of(version_from_tree)),
                decode::kRequired);
      }));
    // Index 10, `refused`, the last of the table.
    default:
      return wrap(fields_of<ToClient::Refused>(object, expected, [](auto& f, auto& m) {
        f.field("reason", decode::into(m.reason, r::text), decode::kRequired);
      }));
  }
}

// The item type picks the `debug` overload; no items give "[]", and items are parted by a comma
// and a space.
template <class T>
std::string debug_list(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug(items[i]);
  }
  return out + "]";
}

// Two spaces a level. `depth` must not be negative: the cast would turn it into an enormous count.
void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

}  // namespace

// No range check, so `role` must be one of the three enumerators. The view refers to static text
// and stays valid.
std::string_view wire_text(Role role) { return kRoleWords[static_cast<int>(role)]; }

std::string_view display_name(Role role) {
  constexpr std::string_view kNames[] = {"Owner", "Editor", "Viewer"};
  // The array is local but its views refer to string literals, so the returned view outlives the
  // call.
  return kNames[static_cast<int>(role)];
}

// Matches the lower-case wire words exactly; "Owner", the form `display_name` gives, is refused.
Result<Role> role_from_str(std::string_view text) {
  for (int i = 0; i < 3; ++i) {
    if (kRoleWords[i] == text) return static_cast<Role>(i);
  }
  return fail(Error::message("the role is owner, editor or viewer"));
}

void write_string(std::string& out, std::string_view text) { json::write_string(out, text); }

std::string write(const ToServer& message) { return std::visit(ServerWriter{}, message.value); }
std::string write(const ToClient& message) { return std::visit(ClientWriter{}, message.value); }

// The compact object alone, without a message around it, in the form `write_comments` takes for
// its items.
std::string write_comment(const Comment& comment) {
  std::string out;
  compact(out, comment);
  return out;
}

// Builds a `comments` message from comments that are already JSON text. Items are copied in
// verbatim, so each must be one complete JSON value. With items from `write_comment`, the result
// equals writing a `ToClient::Comments`.
std::string write_comments(const std::vector<std::string_view>& items) {
  // The fixed text takes 29 bytes, well under 64, and `items.size()` covers the commas. Three
  // items of 100 bytes reserve 367 and use 331, so the text does not have to grow.
  std::size_t room = 64 + items.size();
  for (std::string_view item : items) room += item.size();
  Writer w("comments", room);
  std::string& out = w.raw("list");
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  out += ']';
  return std::move(w).done();
}

// Measures the strings in their escaped form first, so the buffer is sized once even for a large
// content. `reused` gives up its storage to the new text, and what it held is lost.
std::string write_file(std::string_view path, std::uint64_t rev, std::string_view content,
                       const std::optional<std::string>& by, std::string reused) {
  // The keys, the number and the punctuation take less than 96 bytes.
  const std::size_t content_size = json::string_size(content);
  // The fixed parts come to 67 bytes with a 20-digit revision, and the 4 stands for the word null
  // when there is no `by`.
  const std::size_t room = 96 + json::string_size(path) + content_size +
                           (by ? json::string_size(*by) : 4);
  Writer w("file", room, std::move(reused));
  // The measured size of the content is passed on and has to belong to this very text.
  w.text("path", path).count("rev", rev).text("content", content, content_size);
  w.optional_text("by", by);
  return std::move(w).done();
}

Result<ToServer> read_to_server(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return fail(std::move(root).error());
  // Declared here because `found->object` may refer to it; it and `root` must stay alive until the
  // message has been read.
  Node scratch;
  auto found = tagged(*root, kServerKinds, "ToServer", scratch);
  if (!found) return fail(std::move(found).error());
  return server_message(found->kind, *found->object);
}

// Tags are looked up in the client table only, so a `put` given to this function fails as an
// unknown variant.
Result<ToClient> read_to_client(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return fail(std::move(root).error());
  Node scratch;
  auto found = tagged(*root, kClientKinds, "ToClient", scratch);
  if (!found) return fail(std::move(found).error());
  return client_message(found->kind, *found->object);
}

// Spreads the object over lines, one field each. The opening brace is not indented and no newline
// follows the closing one, so the caller places the object and adds any comma. With `depth` 1,
// fields start after 4 spaces and the closing brace after 2.
void write_pretty(std::string& out, const Comment& c, int depth) {
  out += "{\n";
  indent(out, depth + 1);
  out += "\"id\": " + std::to_string(c.id) + ",\n";
  indent(out, depth + 1);
  out += "\"path\": ";
  write_string(out, c.path);
  out += ",\n";
  indent(out, depth + 1);
  out += "\"author\": ";
  write_string(out, c.author);
  out += ",\n";
  indent(out, depth + 1);
  out += "\"text\": ";
  write_string(out, c.text);
  out += ",\n";
  indent(out, depth + 1);
  out += "\"time\": " + std::to_string(c.time) + "\n";
  indent(out, depth);
  out += '}';
}

// Same layout rules as for a comment: `depth` is the level of the closing brace, and fields sit
// one deeper.
void write_pretty(std::string& out, const Version& v, int depth) {
  out += "{\n";
  indent(out, depth + 1);
  out += "\"rev\": " + std::to_string(v.rev) + ",\n";
  indent(out, depth + 1);
  out += "\"path\": ";
  write_string(out, v.path);
  out += ",\n";
  indent(out, depth + 1);
  out += "\"by\": ";
  write_string(out, v.by);
  out += ",\n";
  indent(out, depth + 1);
  out += "\"time\": " + std::to_string(v.time) + ",\n";
  indent(out, depth + 1);
  // The last field, so it ends in a newline without a comma; a new field after it would need one
  // here.
  out += v.deleted ? "\"deleted\": true\n" : "\"deleted\": false\n";
  indent(out, depth);
  out += '}';
}

Result<Comment> comment_from_tree(const Node& node) {
  static constexpr std::string_view kNames[] = {"id", "path", "author", "text", "time"};
  Comment comment;
  // All five fields are required. The readers write into the local `comment`, which is returned
  // only if the whole record was read.
  auto read = r::record(node, kNames, "struct Comment", [&](decode::Fields& fields) {
    fields.field("id", decode::into(comment.id, r::count), decode::kRequired)
        .field("path", decode::into(comment.path, r::text), decode::kRequired)
        .field("author", decode::into(comment.author, r::text), decode::kRequired)
        .field("text", decode::into(comment.text, r::text), decode::kRequired)
        .field("time", decode::into(comment.time, r::count), decode::kRequired);
  });
  if (!read) return fail(std::move(read).error());
  return comment;
}

Result<Version> version_from_tree(const Node& node) {
  static constexpr std::string_view kNames[] = {"rev", "path", "by", "time", "deleted"};
  Version version;
  // All five fields are required here too, and `deleted` goes through the boolean reader.
  auto read = r::record(node, kNames, "struct Version", [&](decode::Fields& fields) {
    fields.field("rev", decode::into(version.rev, r::count), decode::kRequired)
        .field("path", decode::into(version.path, r::text), decode::kRequired)
        .field("by", decode::into(version.by, r::text), decode::kRequired)
        .field("time", decode::into(version.time, r::count), decode::kRequired)
        .field("deleted", decode::into(version.deleted, r::boolean), decode::kRequired);
  });
  if (!read) return fail(std::move(read).error());
  return version;
}

// Accepts a role as a plain string, "owner", or as an object with the role as its only key,
// {"owner":null}. Both end in one lookup, on the string or on the key.
Result<Role> role_from_tree(const Node& node) {
  const Node* word = &node;
  if (node.is_mapping()) {
    // The externally tagged form of a unit variant: {"owner": null}.
    if (node.entries.size() != 1) {
      return fail(decode::error_at("invalid value: map, expected map with a single key", node));
    }
    // A role carries no data, so anything but null beside the key is an error.
    if (!node.entries[0].value.is_null()) {
      return fail(r::invalid_type(node.entries[0].value, "unit variant"));
    }
    word = &node.entries[0].key;
  } else if (!node.is_scalar() || node.type != tree::Type::String) {
    return fail(r::invalid_type(node, "string or map"));
  }
  // The same search as `role_from_str`, repeated because this error names the unknown word and is
  // tied to its node.
  for (int i = 0; i < 3; ++i) {
    if (kRoleWords[i] == word->text) return static_cast<Role>(i);
  }
  return fail(decode::error_at(
      fmt::format("unknown variant `{}`, expected one of `owner`, `editor`, `viewer`",
                  word->text),
      *word));
}

std::string debug(Role role) { return std::string(display_name(role)); }

std::string debug(const Person& p) {
  // Doubled braces are fmt's escape for a single one. The path shows as Some("a") or None, so a
  // missing path can be told from an empty one.
  return fmt::format("Person {{ name: {}, role: {}, path: {} }}", decode::quoted(p.name),
                     display_name(p.role),
                     p.path ? fmt::format("Some({})", decode::quoted(*p.path)) : "None");
}

std::string debug(const Comment& c) {
  return fmt::format("Comment {{ id: {}, path: {}, author: {}, text: {}, time: {} }}", c.id,
                     decode::quoted(c.path), decode::quoted(c.author), decode::quoted(c.text),
                     c.time);
}

std::string debug(const Version& v) {
  return fmt::format("Version {{ rev: {}, path: {}, by: {}, time: {}, deleted: {} }}", v.rev,
                     decode::quoted(v.path), decode::quoted(v.by), v.time, v.deleted);
}

std::string debug(const std::vector<Person>& people) { return debug_list(people); }
std::string debug(const std::vector<Comment>& comments) { return debug_list(comments); }
std::string debug(const std::vector<Version>& versions) { return debug_list(versions); }

}  // namespace kestov::live
