// The agent's four tools. Reading tools show the collection as the run's own proposals would
// leave it, secrets hidden; proposing tools build the proposed request, put hidden values back
// from the saved one, and store a change for the user to review. No tool writes a file.

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/agent.hpp"
#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/tree.hpp"
#include "workspace/leaks.hpp"
#include "workspace/storage.hpp"

namespace kestov::agent {
namespace {

Error reason(std::string_view text) { return Error::message("AI agent: " + std::string(text)); }

// The order carries meaning: as_mapping gives the items of an array to these names by position. A
// new member also needs a reader in edit_from_tree, and the length named in the error of
// as_mapping has to follow.
constexpr std::array<std::string_view, 10> kEditMembers = {
    "path", "folder", "name", "method", "url", "headers", "path_vars", "body", "pre_request",
    "tests"};
constexpr std::array<std::string_view, 3> kFieldMembers = {"key", "value", "enabled"};
// Given for a new proposal and for one that replaces an earlier one, so the model cannot tell them
// apart.
constexpr std::string_view kProposed = "proposed; the user will review it";

template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
  std::string out;
  for (std::string_view name : names) out += (out.empty() ? "`" : ", `") + std::string(name) + "`";
  return out;
}

// Members the record does not have are refused, in document order, as a strict reader would.
template <std::size_t N>
Result<void> only_members(const tree::Node& node, const std::array<std::string_view, N>& names) {
  // Anything but a mapping passes, since it has no member names to check; the reader that runs
  // next deals with it.
  if (!node.is_mapping()) return {};
  for (const tree::Entry& entry : node.entries) {
    if (std::find(names.begin(), names.end(), entry.key.text) != names.end()) continue;
    return fail(decode::error_at("unknown field `" + entry.key.text + "`, expected one of " +
                                     one_of(names),
                                 entry.key));
  }
  return {};
}

// The names are checked before the values, so a misspelled member is reported as unknown and not
// as a missing one. Only enabled may be left out, and then the default of Field stays.
Result<Field> field_from_tree(const tree::Node& node) {
  if (auto members = only_members(node, kFieldMembers); !members) {
    return fail(std::move(members).error());
  }
  Field field;
  decode::Fields fields("struct Field");
  fields.strict_text("key", field.key, decode::kRequired)
      .strict_text("value", field.value, decode::kRequired)
      .boolean("enabled", field.enabled);
  if (auto read = fields.read(node); !read) return fail(std::move(read).error());
  return field;
}

Result<std::vector<Field>> fields_from_tree(const tree::Node& node) {
  return decode::list(node, field_from_tree);
}

// The array form names the members by position.
Result<tree::Node> as_mapping(const tree::Node& node) {
  // Mappings, and other nodes that are not arrays, pass through unchanged.
  if (!node.is_sequence()) return node;
  if (node.items.size() > kEditMembers.size()) {
    return fail(decode::error_at("invalid length " + std::to_string(node.items.size()) +
                                     ", expected struct Edit with 10 elements",
                                 node));
  }
  tree::Node mapping = tree::Node::mapping();
  // Errors about the new mapping should still point to where the array stood in the input.
  mapping.origin = node.origin;
  mapping.position = node.position;
  // A shorter array is fine: ["p", "", "Users"] sets path, folder and name and leaves the other
  // seven members absent.
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    mapping.add(std::string(kEditMembers[i]), node.items[i]);
  }
  return mapping;
}

// Makes an absent member and an empty one look the same, for callers that refuse both or take
// empty as the top folder.
std::string text_of(const std::optional<std::string>& member) { return member.value_or(""); }

bool holds_placeholder(std::string_view text) {
  return text.find(leaks::kPlaceholder) != std::string_view::npos;
}

// The saved request at `path`, never a proposal.
Result<model::Request> saved(const State& state, std::string_view path) {
  if (!path.ends_with(storage::kExtension)) return fail(reason("not a request path"));
  return storage::load_in(state.dir, path);
}

Result<std::string> list_requests(const State& state) {
  auto entries = storage::list(state.dir);
  if (!entries) return fail(std::move(entries).error());
  nlohmann::json out = nlohmann::json::array();
  for (const storage::Entry& entry : *entries) {
    // Read through current, so an edit proposed earlier in the run shows in the list. One request
    // that cannot be read fails the whole list.
    auto request = current(state, entry.path);
    if (!request) return fail(std::move(request).error());
    (void)leaks::redact(*request);
    out.push_back({{"method", request->method},
                   {"name", request->name},
                   {"path", entry.path},
                   {"url", request->url}});
  }
  return json::dump(out);
}

Result<std::string> read_request(const State& state, const Edit& edit) {
  auto request = current(state, text_of(edit.path));
  if (!request) return fail(std::move(request).error());
  return view(*request);
}

// Works with three versions. The edit starts from current, so a second edit builds on the first;
// reference keeps that state from before the edit, as the source of hidden values; base is the
// file on disk, so the change shown to the user covers all edits of the run together.
Result<std::string> edit_request(State& state, const Edit& edit) {
  const std::string path = text_of(edit.path);
  auto proposed = current(state, path);
  if (!proposed) return fail(std::move(proposed).error());
  const model::Request reference = *proposed;
  auto base = saved(state, path);
  if (!base) return fail(std::move(base).error());
  if (auto kept = keep_hidden(*proposed, edit, reference); !kept) return fail(std::move(kept).error());
  return propose(state, path, "", std::move(*base), std::move(*proposed));
}

Result<std::string> create_request(State& state, const Edit& edit) {
  auto folder = check_folder(state.dir, text_of(edit.folder));
  if (!folder) return fail(std::move(folder).error());
  // Checked here because these members are optional in Edit, which all four tools share, and
  // because an empty string would pass the schema.
  if (text_of(edit.name).empty() || text_of(edit.method).empty() || text_of(edit.url).empty()) {
    return fail(reason("a new request needs a name, method and url"));
  }
  model::Request request = model::Request::make("GET", "");
  // Hidden values can only come from the blank request, so a header that carries the placeholder
  // for a key the blank one lacks is refused.
  const model::Request reference = request;
  if (auto kept = keep_hidden(request, edit, reference); !kept) return fail(std::move(kept).error());
  // The empty path marks a new request. propose never matches it with an earlier proposal, so two
  // creations stay two changes.
  return propose(state, "", std::move(*folder), std::nullopt, std::move(request));
}

// The names are those declared in tools_for. An unknown one becomes an error text for the model
// through call_tool and does not stop the run.
Result<std::string> run_tool(State& state, std::string_view name, const Edit& edit) {
  if (name == "list_requests") return list_requests(state);
  if (name == "read_request") return read_request(state, edit);
  if (name == "edit_request") return edit_request(state, edit);
  if (name == "create_request") return create_request(state, edit);
  return fail(reason("there is no tool called " + std::string(name)));
}

void replace_text(std::optional<std::string>& part, const std::optional<std::string>& given) {
  // Three cases: an absent member leaves the part alone, an empty string removes it, and other
  // text replaces it. This is how the model can delete a body or a script.
  if (!given) return;
  if (given->empty()) {
    part.reset();
  } else {
    part = *given;
  }
}

// The server a request really reaches: its address with path variables filled, since a
// ":name" segment can stand where the host is.
std::string reached(const model::Request& request) { return server(request.address()); }

std::vector<std::string> server_warning(const std::optional<model::Request>& base,
                                        const model::Request& request) {
  // Gives one warning at most. A new request has nothing to compare with, so its server is named
  // in any case; an edited one is reported only if the server differs from the saved request's.
  if (!base) return {"sends to " + server(request.url)};
  const std::string now = server(request.url);
  if (now != server(base->url)) return {"sends to a different server: " + now};
  // Same address text, but a path variable moved the host: the secrets this request keeps
  // (restored where the model saw "<redacted>") would go there.
  if (reached(request) != reached(*base)) return {"sends to a different server: " + reached(request)};
  return {};
}

}  // namespace

Result<Edit> edit_from_tree(const tree::Node& node) {
  // The array form is turned into a mapping first, so both forms go through the same name check
  // and the same reader.
  auto mapping = as_mapping(node);
  if (!mapping) return fail(std::move(mapping).error());
  if (auto members = only_members(*mapping, kEditMembers); !members) {
    return fail(std::move(members).error());
  }
  Edit edit;
  // Wrapped in a lambda so it can be handed over as the reader of each text member, the way
  // fields_from_tree is for the two lists.
  const auto text = [](const tree::Node& value) { return decode::strict_text(value); };
  decode::Fields fields("struct Edit");
  fields.optional("path", edit.path, text)
      .optional("folder", edit.folder, text)
      .optional("name", edit.name, text)
      .optional("method", edit.method, text)
      .optional("url", edit.url, text)
      .optional("headers", edit.headers, fields_from_tree)
      .optional("path_vars", edit.path_vars, fields_from_tree)
      .optional("body", edit.body, text)
      .optional("pre_request", edit.pre_request, text)
      .optional("tests", edit.tests, text);
  if (auto read = fields.read(*mapping); !read) return fail(std::move(read).error());
  return edit;
}

// Turns each failure into text for the model, with failed set, so a bad call is something it can
// answer and not the end of the run.
ToolResult call_tool(State& state, std::string_view name, const tree::Node& input) {
  auto edit = edit_from_tree(input);
  // Only the message of a decoding error is kept, under the agent's own prefix; errors of the
  // tools themselves are passed on as they are.
  if (!edit) return {to_string(reason(edit.error().payload())), true};
  auto done = run_tool(state, name, *edit);
  if (!done) return {to_string(done.error()), true};
  return {std::move(*done), false};
}

Result<void> keep_hidden(model::Request& target, const Edit& edit, const model::Request& reference) {
  // A placeholder inside an address cannot be matched to the value it hides, so the edit is
  // refused. The second search finds the placeholder after its angle brackets were
  // percent-encoded.
  if (edit.url && (holds_placeholder(*edit.url) || edit.url->find("%3Credacted%3E") != std::string::npos)) {
    return fail(reason("the address holds a hidden value: leave the address as it is"));
  }
  // As with the address, there is no key to look the hidden part up by, and writing the
  // placeholder would destroy the saved secret.
  if (edit.body && holds_placeholder(*edit.body)) {
    return fail(reason("the body holds hidden values, so it cannot be rewritten"));
  }
  // Built aside, so a refused header list leaves the target as it was.
  std::optional<std::vector<model::Header>> headers;
  // Both lists are settled before the first write to target. If the path variables are refused,
  // headers that were already accepted are dropped with them.
  std::optional<std::vector<model::Header>> path_vars;
  if (edit.headers) {
    auto kept = keep_hidden_fields(*edit.headers, reference.headers);
    if (!kept) return fail(std::move(kept).error());
    headers = std::move(*kept);
  }
  if (edit.path_vars) {
    auto kept = keep_hidden_fields(*edit.path_vars, reference.path_vars);
    if (!kept) return fail(std::move(kept).error());
    path_vars = std::move(*kept);
  }
  // From here on nothing can be refused, so a check added later belongs above this line.
  if (edit.name) target.name = *edit.name;
  if (edit.method) target.method = text::ascii_upper(*edit.method);
  if (edit.url) target.url = *edit.url;
  // A given list replaces the old one whole: a header the model leaves out is removed, which the
  // tool's description tells it.
  if (headers) target.headers = std::move(*headers);
  if (path_vars) target.path_vars = std::move(*path_vars);
  replace_text(target.body, edit.body);
  replace_text(target.pre_request, edit.pre_request);
  replace_text(target.tests, edit.tests);
  return {};
}

Result<std::vector<model::Header>> keep_hidden_fields(const std::vector<Field>& fields,
                                                      const std::vector<model::Header>& references) {
  std::vector<model::Header> out;
  out.reserve(fields.size());
  for (const Field& field : fields) {
    model::Header header{field.key, field.value, field.enabled};
    // Only a value that is exactly the placeholder is restored. For example, authorization with
    // the placeholder takes the saved value of Authorization, as keys are compared without regard
    // to case.
    if (field.value == leaks::kPlaceholder) {
      auto kept = std::find_if(references.begin(), references.end(), [&](const model::Header& r) {
        return text::equals_ignore_ascii_case(r.key, field.key);
      });
      // Refused, because the placeholder would otherwise be stored and sent as if it were the real
      // value.
      if (kept == references.end()) return fail(reason(field.key + " has no hidden value to keep"));
      header.value = kept->value;
    }
    out.push_back(std::move(header));
  }
  return out;
}

Result<std::string> propose(State& state, std::string path, std::string folder,
                            std::optional<model::Request> base, model::Request request) {
  // Text and warnings are worked out against the saved request, not against an earlier proposal,
  // so a change that replaces another still shows the user everything that differs from the file.
  Change change;
  change.before = base ? view(*base) : std::string();
  change.after = view(request);
  change.warnings = server_warning(base, request);
  // Sorted, as variables returns the contents of a std::set; the binary search below depends on
  // that.
  const std::vector<std::string> had = base ? variables(*base) : std::vector<std::string>{};
  std::string added;
  for (const std::string& name : variables(request)) {
    if (std::binary_search(had.begin(), had.end(), name)) continue;
    // If the saved request uses token and the new one uses id and token, the warning reads "starts
    // sending {{id}}". For a new request all its variables are listed.
    added += (added.empty() ? "{{" : ", {{") + name + "}}";
  }
  if (!added.empty()) change.warnings.push_back("starts sending " + added);
  // Takes a pointer to member so that both scripts share one comparison. Without a base the other
  // side is an absent script, so a new request that has a script is warned about too.
  const auto script = [&](auto member) {
    const std::optional<std::string> none;
    return request.*member != (base ? (*base).*member : none);
  };
  if (script(&model::Request::pre_request) || script(&model::Request::tests)) {
    change.warnings.push_back("changes a script, which runs with your variables");
  }
  // base and request are moved only now, because the texts and warnings above still read them.
  change.path = std::move(path);
  change.folder = std::move(folder);
  change.base = std::move(base);
  change.request = std::move(request);

  // Runs before the limit is tested, so a request that already has a proposal can be edited again
  // when the list is full. Each saved path thus holds one proposal, the latest.
  if (!change.path.empty()) {
    for (Change& held : state.proposals) {
      if (held.path != change.path) continue;
      held = std::move(change);
      return std::string(kProposed);
    }
  }
  if (state.proposals.size() >= kMaxProposals) return fail(reason("too many changes"));
  state.proposals.push_back(std::move(change));
  return std::string(kProposed);
}

// Gives the sorted, distinct names used in the address, body, headers and path variables, disabled
// entries included. Scripts are not searched; propose warns about those on its own.
std::vector<std::string> variables(const model::Request& request) {
  // The line breaks between the parts keep a brace that ends one and a brace that starts the next
  // from joining into an opening mark.
  std::string all = request.url + "\n" + request.body.value_or("");
  for (const auto* list : {&request.headers, &request.path_vars}) {
    for (const model::Header& header : *list) all += "\n" + header.key + ": " + header.value;
  }
  std::set<std::string> names;
  std::size_t at = all.find("{{");
  while (at != std::string::npos) {
    const std::size_t from = at + 2;
    const std::size_t next = all.find("{{", from);
    // Each part ends where the next opening mark begins, so an unclosed one cannot swallow its
    // neighbour: "{{a {{b}}" gives only b. After the last mark, next is npos and the part runs to
    // the end.
    const std::string_view part = std::string_view(all).substr(from, next == std::string::npos ? next : next - from);
    if (auto close = part.find("}}"); close != std::string_view::npos) {
      // Trimmed, so "{{ id }}" and "{{id}}" count as one variable, and adding spaces does not look
      // like a new one in propose.
      names.emplace(text::trim(part.substr(0, close)));
    }
    at = next;
  }
  return {names.begin(), names.end()};
}

}  // namespace kestov::agent
