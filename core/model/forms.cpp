/*
 * Converts requests, their parts and auths to and from one neutral tree, which the YAML and JSON
 * libraries then print or parse. A text is first parsed into nodes; a reader registers the keys it
 * knows against the fields of a fresh record, and `finish` runs the read and hands the record out.
 * Writers go the other way and decide per field whether an empty or absent value is left out.
 * Auths take their own path: a table of field pointers, chosen by kind, drives both directions, so
 * the kind must be settled before a field can be read.
 */
#include "model/forms.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/yaml.hpp"

namespace kestov::model {
namespace {

using tree::Node;

// --- auth: one table of fields per kind serves both writers and both readers ---

struct FieldRef {
  // Serves as the mapping key and as the name in duplicate and missing field errors.
  std::string_view name;
  // Both pointers lead into the auth given to `fields_of`, so a row is usable only while that
  // object lives and keeps its kind.
  std::string* text = nullptr;  // a text field, or
  bool* flag = nullptr;         // the boolean `in_query`
  bool required = false;
};

// Row order matters in these tables: it is the order `to_tree` writes and the order a sequence is
// read by position. Required rows come before optional ones, which `auth_from_sequence` relies on
// when it checks a short sequence.
std::vector<FieldRef> fields_of(auth::None&) { return {}; }
std::vector<FieldRef> fields_of(auth::Bearer& a) { return {{"token", &a.token, nullptr, true}}; }
std::vector<FieldRef> fields_of(auth::Basic& a) {
  // The second row stops after the text pointer, so `required` stays false and a missing password
  // is left as an empty string.
  return {{"username", &a.username, nullptr, true}, {"password", &a.password}};
}
std::vector<FieldRef> fields_of(auth::ApiKey& a) {
  return {{"key", &a.key, nullptr, true},
          {"value", &a.value, nullptr, true},
          {"in_query", nullptr, &a.in_query}};
}
std::vector<FieldRef> fields_of(auth::OAuth2& a) {
  return {{"token_url", &a.token_url, nullptr, true},
          {"client_id", &a.client_id, nullptr, true},
          {"client_secret", &a.client_secret},
          {"scope", &a.scope}};
}
std::vector<FieldRef> fields_of(auth::OAuth2Code& a) {
  return {{"auth_url", &a.auth_url, nullptr, true},   {"token_url", &a.token_url, nullptr, true},
          {"client_id", &a.client_id, nullptr, true}, {"client_secret", &a.client_secret},
          {"scope", &a.scope},                        {"redirect_uri", &a.redirect_uri}};
}

// Takes a mutable auth because the rows hold writable pointers into the alternative it currently
// has.
std::vector<FieldRef> fields_of(Auth& auth) {
  return std::visit([](auto& kind) { return fields_of(kind); }, auth);
}

// Looked up by variant index for the error text in `auth_from_sequence`, so the order must match
// the alternatives of `Auth`.
constexpr std::array<std::string_view, 6> kVariantNames = {"None",   "Bearer", "Basic",
                                                           "ApiKey", "OAuth2", "OAuth2Code"};

// The kind whose tag is `text`, default-constructed.
std::optional<Auth> auth_of_tag(std::string_view text) {
  // Shared prototypes, never written to: the caller gets a copy and fills that one.
  static const std::array<Auth, 6> kinds = {auth::None{},   auth::Bearer{}, auth::Basic{},
                                            auth::ApiKey{}, auth::OAuth2{}, auth::OAuth2Code{}};
  for (const Auth& kind : kinds) {
    if (tag(kind) == text) return kind;
  }
  return std::nullopt;
}

// Searches depth first in document order: the node itself, its items, then each entry's key before
// its value. The result points into the given tree and is null when nothing is tagged.
const Node* first_local_tag(const Node& node) {
  if (node.has_local_tag()) return &node;
  for (const Node& item : node.items) {
    if (const Node* found = first_local_tag(item)) return found;
  }
  for (const tree::Entry& entry : node.entries) {
    if (const Node* found = first_local_tag(entry.key)) return found;
    if (const Node* found = first_local_tag(entry.value)) return found;
  }
  return nullptr;
}

Error enum_input(const Node& node) {
  return decode::error_at("untagged and internally tagged enums do not support enum input", node);
}

// The tag value: in YAML any scalar's text, in JSON a string; then one of the six tags.
Result<Auth> read_tag(const Node& value) {
  // A YAML `type: 5` passes this check and fails below as an unknown variant `5`, while a JSON
  // number 5 fails here as an invalid type.
  bool yaml_scalar = value.origin == tree::Origin::Yaml && value.is_scalar();
  bool json_string = value.origin == tree::Origin::Json && value.is_scalar() &&
                     value.type == tree::Type::String;
  if (!yaml_scalar && !json_string) return fail(decode::invalid_type(value, "variant identifier"));
  auto kind = auth_of_tag(value.text);
  if (!kind) {
    return fail(decode::error_at(
        fmt::format("unknown variant `{}`, expected one of `none`, `bearer`, `basic`, `apikey`, "
                    "`oauth2`, `oauth2code`",
                    value.text),
        value));
  }
  return *kind;
}

// Writes one value through the row's pointer, picking boolean or text by whether `flag` is set.
// The target is left untouched when the value has the wrong type.
Result<void> fill(const FieldRef& field, const Node& value) {
  if (field.flag) {
    auto flag = decode::boolean(value);
    if (!flag) return fail(std::move(flag).error());
    *field.flag = *flag;
    return {};
  }
  auto text = decode::strict_text(value);
  if (!text) return fail(std::move(text).error());
  *field.text = std::move(*text);
  return {};
}

// Works in two passes because `type` may stand anywhere: with `{token: abc, type: bearer}` the
// token is held back until the kind, and so the field table, is known.
Result<Auth> auth_from_mapping(const Node& node) {
  std::optional<Auth> kind;
  std::vector<const tree::Entry*> held;
  for (const tree::Entry& entry : node.entries) {
    if (entry.key.is_scalar() && entry.key.text == "type") {
      if (kind) return fail(decode::duplicate_field("type", entry.key));
      auto read = read_tag(entry.value);
      if (!read) return fail(std::move(read).error());
      kind = std::move(*read);
      continue;
    }
    // Checked before the key is matched, so a local tag inside an unknown key or its value fails
    // too instead of being skipped. The value of `type` has already left through the `continue`
    // above.
    if (const Node* tagged = first_local_tag(entry.key)) return fail(enum_input(*tagged));
    if (const Node* tagged = first_local_tag(entry.value)) return fail(enum_input(*tagged));
    held.push_back(&entry);
  }
  if (!kind) return fail(decode::missing_field("type", node));
  // The rows point into `*kind`, so it must not be reassigned or moved from until all fields are
  // filled.
  std::vector<FieldRef> fields = fields_of(*kind);
  std::vector<bool> seen(fields.size(), false);
  for (const tree::Entry* entry : held) {
    if (!entry->key.is_scalar()) continue;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A key that matches no row runs through the whole loop and is dropped without an error.
      if (fields[i].name != entry->key.text) continue;
      // Tested before filling, so a repeated key fails and never overwrites the first value.
      if (seen[i]) return fail(decode::duplicate_field(fields[i].name, entry->key));
      seen[i] = true;
      if (auto filled = fill(fields[i], entry->value); !filled) return fail(filled.error());
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The first gap in table order is the one reported: an `oauth2` mapping with nothing but its
    // type names `token_url`.
    if (fields[i].required && !seen[i]) return fail(decode::missing_field(fields[i].name, node));
  }
  return *kind;
}

std::string element_count(std::size_t count) {
  // Gives "1 element" but "0 elements" and "6 elements".
  return fmt::format("{} element{}", count, count == 1 ? "" : "s");
}

Result<Auth> auth_from_sequence(const Node& node) {
  if (node.items.empty()) return fail(decode::missing_field("type", node));
  auto kind = read_tag(node.items[0]);
  if (!kind) return kind;
  // Starts after the tag item, and runs before the fields are filled, so a local tag is reported
  // ahead of a wrong length.
  for (std::size_t i = 1; i < node.items.size(); ++i) {
    if (const Node* tagged = first_local_tag(node.items[i])) return fail(enum_input(*tagged));
  }
  std::vector<FieldRef> fields = fields_of(*kind);
  // The tag is not counted: `[bearer, abc]` gives 1, and field `i` is read from item `i + 1`.
  std::size_t given = node.items.size() - 1;
  std::size_t i = 0;
  for (; i < fields.size() && i < given; ++i) {
    if (auto filled = fill(fields[i], node.items[i + 1]); !filled) return fail(filled.error());
  }
  // Looking at the first unfilled row is enough since required rows lead. `[basic]` stops at
  // `username` with "invalid length 0, expected struct variant Auth::Basic with 2 elements", while
  // `[basic, bob]` stops at the optional `password` and passes.
  if (i < fields.size() && fields[i].required) {
    return fail(decode::error_at(
        fmt::format("invalid length {}, expected struct variant Auth::{} with {}", given,
                    kVariantNames[kind->index()], element_count(fields.size())),
        node));
  }
  // `[bearer, a, b]` gives 2 fields against 1 row and fails with "invalid length 2, expected 1
  // element in sequence".
  if (given > fields.size()) {
    return fail(decode::error_at(fmt::format("invalid length {}, expected {} in sequence", given,
                                             element_count(fields.size())),
                                 node));
  }
  return kind;
}

// --- the parts ---

// Takes the record by reference: `fields` writes into it, so it must not move before reading.
template <class T>
Result<T> finish(decode::Fields& fields, const Node& node, T& value) {
  if (auto read = fields.read(node); !read) return fail(std::move(read).error());
  // `value` is a reference to the caller's local, so without the move the record would be copied.
  return std::move(value);
}

// Tests presence, not content: an empty but present text is written as an empty string, which
// keeps it apart from an absent one.
void add_text_if(Node& node, std::string key, const std::optional<std::string>& text) {
  if (text) node.add(std::move(key), Node::string(*text));
}

}  // namespace

Result<Auth> auth_from_tree(const Node& node) {
  // Scalars and nulls are refused here, and so is a mapping or sequence that itself carries a
  // local tag.
  if (node.has_local_tag() || (!node.is_mapping() && !node.is_sequence())) {
    return fail(decode::invalid_type(node, "internally tagged enum Auth"));
  }
  return node.is_mapping() ? auth_from_mapping(node) : auth_from_sequence(node);
}

Node to_tree(const Auth& auth) {
  Node node = Node::mapping();
  node.add("type", Node::string(std::string(tag(auth))));
  // `fields_of` needs a mutable auth, so the rows point into this copy, which outlives the loop.
  Auth copy = auth;
  for (const FieldRef& field : fields_of(copy)) {
    // Required or not makes no difference here: a basic auth without a password still gets an
    // empty `password` key.
    node.add(std::string(field.name),
             field.flag ? Node::boolean(*field.flag) : Node::string(*field.text));
  }
  return node;
}

// `enabled` is not required, so `header` keeps its default of true when the key is absent. The
// same reader serves headers and path variables.
Result<Header> header_from_tree(const Node& node) {
  Header header;
  decode::Fields fields("struct Header");
  fields.text("key", header.key, decode::kRequired)
      .text("value", header.value, decode::kRequired)
      .boolean("enabled", header.enabled);
  return finish(fields, node, header);
}

// Only `key` is required. The writer drops `file` when false, which works because the default here
// is false too.
Result<FormPart> form_part_from_tree(const Node& node) {
  FormPart part;
  decode::Fields fields("struct FormPart");
  fields.text("key", part.key, decode::kRequired)
      .text("value", part.value)
      .boolean("file", part.file)
      .boolean("enabled", part.enabled);
  return finish(fields, node, part);
}

// Both fields stay optional in the record, so a timeout of 0 remains distinct from one that was
// not given.
Result<Settings> settings_from_tree(const Node& node) {
  Settings settings;
  decode::Fields fields("struct Settings");
  fields.optional_u64("timeout_ms", settings.timeout_ms)
      .optional_boolean("follow_redirects", settings.follow_redirects);
  return finish(fields, node, settings);
}

Result<GraphQl> graphql_from_tree(const Node& node) {
  GraphQl graphql;
  decode::Fields fields("struct GraphQl");
  fields.text("query", graphql.query, decode::kRequired).text("variables", graphql.variables);
  return finish(fields, node, graphql);
}

Result<Grpc> grpc_from_tree(const Node& node) {
  Grpc grpc;
  decode::Fields fields("struct Grpc");
  fields.text("method", grpc.method, decode::kRequired).text("proto", grpc.proto);
  return finish(fields, node, grpc);
}

// No key is required, so an empty mapping reads as a record with three empty texts.
Result<Mcp> mcp_from_tree(const Node& node) {
  Mcp mcp;
  decode::Fields fields("struct Mcp");
  fields.text("kind", mcp.kind).text("tool", mcp.tool).text("arguments", mcp.arguments);
  return finish(fields, node, mcp);
}

Result<Example> example_from_tree(const Node& node) {
  Example example;
  decode::Fields fields("struct Example");
  fields.u16("status", example.status, decode::kRequired)
      .optional_text("content_type", example.content_type)
      .text("body", example.body);
  return finish(fields, node, example);
}

// Every key `request_from_tree` reads; kept beside it so the two change together.
constexpr std::string_view kRequestKeys[] = {
    "name", "method", "url", "headers", "auth", "body", "form", "body_file", "path_vars",
    "settings", "graphql", "grpc", "mcp", "example", "pre_request", "tests", "seq"};

// Looks at the top level only, and a key repeated in the document is listed each time. Non-scalar
// keys are left out, as they have no text to report.
std::vector<std::string> unknown_request_keys(const Node& node) {
  std::vector<std::string> out;
  for (const tree::Entry& entry : node.entries) {
    if (!entry.key.is_scalar()) continue;
    const std::string_view key = entry.key.text;
    // A field added to the reader but not to the list would be reported as unknown although it is
    // read.
    if (std::find(std::begin(kRequestKeys), std::end(kRequestKeys), key) ==
        std::end(kRequestKeys)) {
      out.push_back(entry.key.text);
    }
  }
  return out;
}

// Only `method` and `url` must be present. Nested parts are read by the functions passed along, so
// a part given without its own required field fails the whole request.
Result<Request> request_from_tree(const Node& node) {
  Request r;
  decode::Fields fields("struct Request");
  fields.text("name", r.name)
      .text("method", r.method, decode::kRequired)
      .text("url", r.url, decode::kRequired)
      .list("headers", r.headers, header_from_tree)
      .optional("auth", r.auth, auth_from_tree)
      .optional_text("body", r.body)
      .list("form", r.form, form_part_from_tree)
      .optional_text("body_file", r.body_file)
      .list("path_vars", r.path_vars, header_from_tree)
      .optional("settings", r.settings, settings_from_tree)
      .optional("graphql", r.graphql, graphql_from_tree)
      .optional("grpc", r.grpc, grpc_from_tree)
      .optional("mcp", r.mcp, mcp_from_tree)
      .optional("example", r.example, example_from_tree)
      .optional_text("pre_request", r.pre_request)
      .optional_text("tests", r.tests)
      .optional_u32("seq", r.seq);
  return finish(fields, node, r);
}

Node to_tree(const Header& header) {
  Node node = Node::mapping();
  node.add("key", Node::string(header.key));
  node.add("value", Node::string(header.value));
  node.add("enabled", Node::boolean(header.enabled));
  return node;
}

Node to_tree(const std::vector<Header>& headers) {
  Node node = Node::sequence();
  for (const Header& header : headers) node.push(to_tree(header));
  return node;
}

Node to_tree(const FormPart& part) {
  Node node = Node::mapping();
  node.add("key", Node::string(part.key));
  node.add("value", Node::string(part.value));
  // Written only when true, unlike `enabled`, which is written either way.
  if (part.file) node.add("file", Node::boolean(true));
  node.add("enabled", Node::boolean(part.enabled));
  return node;
}

Node to_tree(const Settings& settings) {
  Node node = Node::mapping();
  // A present 0 is written, since the test is for presence. Settings with neither value become an
  // empty mapping.
  if (settings.timeout_ms) node.add("timeout_ms", Node::integer(*settings.timeout_ms));
  if (settings.follow_redirects) {
    node.add("follow_redirects", Node::boolean(*settings.follow_redirects));
  }
  return node;
}

Node to_tree(const GraphQl& graphql) {
  Node node = Node::mapping();
  node.add("query", Node::string(graphql.query));
  if (!graphql.variables.empty()) node.add("variables", Node::string(graphql.variables));
  return node;
}

Node to_tree(const Grpc& grpc) {
  Node node = Node::mapping();
  node.add("method", Node::string(grpc.method));
  if (!grpc.proto.empty()) node.add("proto", Node::string(grpc.proto));
  return node;
}

Node to_tree(const Mcp& mcp) {
  Node node = Node::mapping();
  // `tool` and `arguments` are written even when empty; of the three texts only `kind` may be left
  // out.
  if (!mcp.kind.empty()) node.add("kind", Node::string(mcp.kind));
  node.add("tool", Node::string(mcp.tool));
  node.add("arguments", Node::string(mcp.arguments));
  return node;
}

Node to_tree(const Example& example) {
  Node node = Node::mapping();
  // Widened from 16 bits to the unsigned 64-bit type before it becomes an integer node.
  node.add("status", Node::integer(std::uint64_t{example.status}));
  add_text_if(node, "content_type", example.content_type);
  node.add("body", Node::string(example.body));
  return node;
}

// The order of the `add` calls is the key order of the output, so moving one changes saved files.
Node to_tree(const Request& r) {
  Node node = Node::mapping();
  node.add("name", Node::string(r.name));
  node.add("method", Node::string(r.method));
  node.add("url", Node::string(r.url));
  if (!r.headers.empty()) node.add("headers", to_tree(r.headers));
  if (r.auth) node.add("auth", to_tree(*r.auth));
  add_text_if(node, "body", r.body);
  if (!r.form.empty()) {
    // The returned reference is used up before the next `add` on `node`, so it need not outlast a
    // change to the parent.
    Node& form = node.add("form", Node::sequence());
    for (const FormPart& part : r.form) form.push(to_tree(part));
  }
  add_text_if(node, "body_file", r.body_file);
  if (!r.path_vars.empty()) node.add("path_vars", to_tree(r.path_vars));
  // The optional parts from here on are written whenever present, even if their own mapping is
  // empty, so presence survives a round trip.
  if (r.settings) node.add("settings", to_tree(*r.settings));
  if (r.graphql) node.add("graphql", to_tree(*r.graphql));
  if (r.grpc) node.add("grpc", to_tree(*r.grpc));
  if (r.mcp) node.add("mcp", to_tree(*r.mcp));
  if (r.example) node.add("example", to_tree(*r.example));
  add_text_if(node, "pre_request", r.pre_request);
  add_text_if(node, "tests", r.tests);
  if (r.seq) node.add("seq", Node::integer(std::uint64_t{*r.seq}));
  return node;
}

Result<std::string> to_yaml(const Request& request) { return yaml::write(to_tree(request)); }

// A syntax error from the parser is passed on unchanged; a well-formed text can still fail in
// `request_from_tree`.
Result<Request> request_from_yaml(std::string_view text) {
  auto root = yaml::parse(text);
  if (!root) return fail(std::move(root).error());
  return request_from_tree(*root);
}

// Goes through the same tree as the YAML writer, so both forms have the same keys, order and
// omissions.
nlohmann::ordered_json to_json_value(const Request& request) {
  return json::to_ordered(to_tree(request));
}

nlohmann::ordered_json to_json_value(const Auth& auth) { return json::to_ordered(to_tree(auth)); }

std::string to_json(const Request& request) { return json::dump(to_json_value(request)); }

Result<Request> request_from_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return fail(std::move(root).error());
  return request_from_tree(*root);
}

// Builds nodes from the value and then uses the same reader as the text forms, so the field rules
// are shared.
Result<Request> request_from_json_value(const nlohmann::ordered_json& value) {
  return request_from_tree(json::from_value(value));
}

}  // namespace kestov::model
