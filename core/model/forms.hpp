#pragma once
// The YAML and JSON forms of a request, of its parts and of an auth.
//
// Writers emit the field names as keys in field order and leave out what the record leaves
// out (absent optional fields; empty lists; `file` when false; empty GraphQL `variables`, gRPC
// `proto` and MCP `kind`). An auth is written whole: `type` first, then every field of its
// kind. YAML texts are quoted where they would read back as something else (see yaml.hpp).
//
// Readers follow decode.hpp: unknown keys are skipped, a field given twice, a missing required
// field and a value of the wrong type fail with the reader's text and its position; errors are
// `Error::parse` without a file path (the storage layer puts the path in front).
//
// An auth may also be given as a sequence: the tag first, then the kind's fields by position
// (`[bearer, abc]`); a sequence that is too short or too long fails with an "invalid length"
// message. No writer produces that form.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/tree.hpp"
#include "model/auth.hpp"
#include "model/request.hpp"

namespace kestov::model {

// --- whole requests ---

// The request as a YAML document (a block mapping, no markers, ending in a line break).
// Fails only when a text is not valid UTF-8.
[[nodiscard]] Result<std::string> to_yaml(const Request& request);
// Exactly one YAML document whose top level is a mapping (an empty document is an empty one).
[[nodiscard]] Result<Request> request_from_yaml(std::string_view text);

// The compact JSON text of the request (invalid UTF-8 is replaced, never thrown).
std::string to_json(const Request& request);
nlohmann::ordered_json to_json_value(const Request& request);
[[nodiscard]] Result<Request> request_from_json(std::string_view text);
// A request from a JSON value already parsed elsewhere (no positions in messages).
[[nodiscard]] Result<Request> request_from_json_value(const nlohmann::ordered_json& value);

// A request inside a larger document: the node's origin picks the YAML or JSON rules.
[[nodiscard]] Result<Request> request_from_tree(const tree::Node& node);
// The keys of `node`'s top-level mapping that name no field of a request, in document order.
std::vector<std::string> unknown_request_keys(const tree::Node& node);
// The request as a tree, for writers of larger documents (yaml::write, json::to_ordered).
tree::Node to_tree(const Request& request);

// --- auth ---

// Reads a present, non-null auth value (an owner treats an absent key or a null as no auth;
// `decode::Fields::optional("auth", out, auth_from_tree)` does exactly that).
[[nodiscard]] Result<Auth> auth_from_tree(const tree::Node& node);
tree::Node to_tree(const Auth& auth);
nlohmann::ordered_json to_json_value(const Auth& auth);

// --- parts ---

[[nodiscard]] Result<Header> header_from_tree(const tree::Node& node);
[[nodiscard]] Result<FormPart> form_part_from_tree(const tree::Node& node);
[[nodiscard]] Result<Settings> settings_from_tree(const tree::Node& node);
[[nodiscard]] Result<GraphQl> graphql_from_tree(const tree::Node& node);
[[nodiscard]] Result<Grpc> grpc_from_tree(const tree::Node& node);
[[nodiscard]] Result<Mcp> mcp_from_tree(const tree::Node& node);
[[nodiscard]] Result<Example> example_from_tree(const tree::Node& node);

tree::Node to_tree(const Header& header);
// A sequence of header mappings (written even when empty; owners decide whether to omit it).
tree::Node to_tree(const std::vector<Header>& headers);
tree::Node to_tree(const FormPart& part);
tree::Node to_tree(const Settings& settings);
tree::Node to_tree(const GraphQl& graphql);
tree::Node to_tree(const Grpc& grpc);
tree::Node to_tree(const Mcp& mcp);
tree::Node to_tree(const Example& example);

}  // namespace kestov::model
