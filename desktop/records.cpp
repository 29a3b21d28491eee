/*
 * Turns the program's records into the JSON that the desktop's commands and events carry, and
 * reads network settings and run reports back from it. Most field names come from the generated
 * `key` constants, which the readers and writers of a record share, so the two can't differ in
 * spelling; some records take their form from their own module instead. The two public readers
 * pass the whole value through `last_wins` once, and the nested readers work on that result.
 * Writers nest in the same way, with larger records calling the encoders of their parts.
 */
#include "desktop/records.hpp"

#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "ai/agent.hpp"
#include "base/decode.hpp"
#include "base/json.hpp"
#include "desktop/dispatcher.hpp"
#include "engine/approvals.hpp"
#include "engine/cookies.hpp"
#include "engine/grpc.hpp"
#include "engine/mcp.hpp"
#include "engine/response.hpp"
#include "interchange/curl_paste.hpp"
#include "interchange/docs.hpp"
#include "interchange/openapi.hpp"
#include "live/client.hpp"
#include "model/forms.hpp"
#include "model/request.hpp"
#include "runs/flow.hpp"
#include "runs/load.hpp"
#include "runs/runner.hpp"
#include "runs/script.hpp"
#include "team/git.hpp"
#include "workspace/environments.hpp"
#include "workspace/files.hpp"
#include "workspace/folders.hpp"
#include "workspace/storage.hpp"

namespace kestov::records {
namespace {

// The key of every field of every record of desktop/protocol.json, as the build wrote them
// from it: `key::Outcome::response` is "response", and `key::LiveEvent::variant::changed` the
// tag of a union's variant.
namespace key {
#include "desktop/protocol_keys.inc"
}  // namespace key

using tree::Node;

// The chained calls only note which key goes to which member; the values arrive when `fields.read`
// gets the node. `cert` therefore has to stay in place until then, and it is returned only after a
// read that succeeded. The other readers here work the same way.
Result<network::ClientCert> cert_from(const Node& node) {
  namespace k = key::ClientCert;
  network::ClientCert cert;
  decode::Fields fields("struct ClientCert");
  fields.text(k::host, cert.host, decode::kRequired)
      .text(k::cert, cert.cert, decode::kRequired)
      .text(k::key, cert.key, decode::kRequired);
  if (auto read = fields.read(node); !read) return fail(std::move(read).error());
  return cert;
}

// `error` is the one field not marked as required.
Result<script::TestResult> test_from(const Node& node) {
  namespace k = key::TestResult;
  script::TestResult result;
  decode::Fields fields("struct TestResult");
  fields.text(k::name, result.name, decode::kRequired)
      .boolean(k::passed, result.passed, decode::kRequired)
      .optional_text(k::error, result.error);
  if (auto read = fields.read(node); !read) return fail(std::move(read).error());
  return result;
}

// Gives `list` a plain function to call for each log line.
Result<std::string> strict_string(const Node& node) { return decode::text(node); }

// Reads what `item_json` writes, key for key. A field added to one belongs in the other as well,
// or a report handed to the interface loses it on the way back.
Result<runner::Item> item_from(const Node& node) {
  namespace k = key::Item;
  runner::Item item;
  decode::Fields fields("struct Item");
  fields.u64(k::iteration, item.iteration, decode::kRequired)
      .text(k::path, item.path, decode::kRequired)
      .text(k::name, item.name, decode::kRequired)
      .text(k::method, item.method, decode::kRequired)
      .boolean(k::passed, item.passed, decode::kRequired)
      .optional(k::status, item.status, decode::u16)
      .u64(k::time_ms, item.time_ms, decode::kRequired)
      .optional_text(k::error, item.error)
      .list(k::tests, item.tests, test_from, decode::kRequired)
      .list(k::logs, item.logs, strict_string, decode::kRequired);
  if (auto read = fields.read(node); !read) return fail(std::move(read).error());
  return item;
}

// The value as these readers see it: each key of every object once, with its last value, as
// any JSON reader that builds plain objects reads it. (The strict reader keeps repeated keys
// for the records that refuse them.)
Node last_wins(const Node& node) {
  // The copy carries over what the node holds besides its children; those are dropped and rebuilt
  // below, so that repeated keys are settled at every depth.
  Node out = node;
  out.position = {};  // the texts name no place in the message
  out.items.clear();
  out.entries.clear();
  for (const Node& item : node.items) out.items.push_back(last_wins(item));
  // The views point into `node`, which doesn't change during the loop. The map keeps an index into
  // `out.entries`, not a pointer, because an index stays right while that list grows.
  std::unordered_map<std::string_view, std::size_t> seen;
  for (const tree::Entry& entry : node.entries) {
    // A repeated key keeps its first place and takes its last value: in `{"a":1,"b":2,"a":3}` the
    // second `a` finds index 0 and overwrites the value there, which gives `{"a":3,"b":2}`.
    auto [at, first] = seen.try_emplace(entry.key.text, out.entries.size());
    if (first) {
      out.entries.push_back({last_wins(entry.key), last_wins(entry.value)});
    } else {
      out.entries[at->second].value = last_wins(entry.value);
    }
  }
  return out;
}

// An array of the encoding of each item, in their order.
template <class T, class Encode>
Json each(const std::vector<T>& items, Encode encode) {
  // Starting from an array makes an empty vector encode as `[]`; a default `Json` would stay null.
  Json out = Json::array();
  for (const T& item : items) out.push_back(encode(item));
  return out;
}

// Keeps the key in the record with null as its value, so the interface sees the same set of keys
// whether or not there is a value.
template <class T>
Json nullable(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Error texts an answer carries, each cut as an error answer is: a step's problem or a change's
// reason for being skipped may echo a value of megabytes that the call gave.
Json errors(const std::vector<std::string>& texts) {
  return each(texts, [](const std::string& text) { return desktop::shown_error(text); });
}

// Pairs as two-element arrays, in their order.
Json pairs(const std::vector<std::pair<std::string, std::string>>& items) {
  // An object keyed by the first text would lose repeats. As arrays, the pairs `X`=1 and `X`=2
  // both survive, as `[["X","1"],["X","2"]]`.
  Json out = Json::array();
  for (const auto& [first, second] : items) out.push_back(Json::array({first, second}));
  return out;
}

// A name without a value is written as null, not left out, so a reader can tell a name that was
// changed to nothing from one that wasn't changed.
Json to_json(const script::ChangeMap& map) {
  Json out = Json::object();
  for (const auto& [name, value] : map) out[name] = nullable(value);
  return out;
}

// Every item has the same ten keys; `status` and `error` are null when the item has none.
// `item_from` is the reader of this form.
Json item_json(const runner::Item& item) {
  namespace k = key::Item;
  return Json{{k::iteration, item.iteration},
              {k::path, item.path},
              {k::name, item.name},
              {k::method, item.method},
              {k::passed, item.passed},
              {k::status, nullable(item.status)},
              {k::time_ms, item.time_ms},
              {k::error, nullable(item.error)},
              {k::tests, list(item.tests)},
              {k::logs, item.logs}};
}

Json listed_json(const docs::Listed& entry) {
  namespace k = key::CatalogRequest;
  return Json{{k::path, entry.path}, {k::name, entry.name}, {k::method, entry.method},
              {k::url, entry.url}};
}

// `problems` are cut to the length of an error answer by `errors`, while the `captured` values go
// out whole.
Json ran_json(const flow::Ran& ran) {
  namespace k = key::Ran;
  return Json{{k::step, ran.step},
              {k::request, ran.request},
              {k::passed, ran.passed},
              {k::status, nullable(ran.status)},
              {k::time_ms, ran.time_ms},
              {k::problems, errors(ran.problems)},
              {k::captured, pairs(ran.captured)}};
}

// The keys of a run's answer, each from its own record.
struct AnswerKeys {
  // The callers fill these by position, so the order here must match the brace lists in
  // `send_answer`, `run_answer` and `flow_run_answer`. All three have the same type, and a swap
  // would compile and send values under the wrong keys.
  const char* ran;
  const char* changes;
  const char* error;
};

// A run's answer: what ran, the recorded changes, and the error when there is one.
Json answer(const AnswerKeys& keys, Json ran, const script::Changes& changes,
            const std::optional<std::string>& error) {
  // The call is qualified because the `to_json` for change maps in this unnamed namespace hides
  // the outer overloads from a plain one. Unlike the nullable fields of other records, the error
  // key below is absent when there is no error.
  Json out{{keys.ran, std::move(ran)}, {keys.changes, records::to_json(changes)}};
  if (error) out[keys.error] = *error;
  return out;
}

// The role goes out in the wire spelling, the same that the `connected` event uses, so the
// interface has one set of words to compare.
Json person_json(const live::Person& person) {
  namespace k = key::Person;
  return Json{{k::name, person.name},
              {k::role, live::wire_text(person.role)},
              {k::path, nullable(person.path)}};
}

Json comment_json(const live::Comment& comment) {
  namespace k = key::LiveComment;
  return Json{{k::id, comment.id},
              {k::path, comment.path},
              {k::author, comment.author},
              {k::text, comment.text},
              {k::time, comment.time}};
}

Json version_json(const live::Version& version) {
  namespace k = key::Version;
  return Json{{k::rev, version.rev},
              {k::path, version.path},
              {k::by, version.by},
              {k::time, version.time},
              {k::deleted, version.deleted}};
}

// The kind and fields of a live event, after its `id`.
void fill(Json& out, const live::client::Event& event) {
  namespace k = key::LiveEvent;
  namespace v = key::LiveEvent::variant;
  using Event = live::client::Event;
  // Each branch writes its variant's tag into `kind` and then that variant's fields alone. A new
  // alternative needs a branch of its own here: the chain has no closing `else`, so without one
  // the event would compile and go out with nothing but its `id`.
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Event::Connected>) {
          out[k::kind] = v::connected;
          out[k::name] = e.name;
          out[k::role] = live::wire_text(e.role);
        } else if constexpr (std::is_same_v<T, Event::Offline>) {
          out[k::kind] = v::offline;
          out[k::reason] = e.reason;
        } else if constexpr (std::is_same_v<T, Event::Stopped>) {
          out[k::kind] = v::stopped;
          out[k::reason] = e.reason;
        } else if constexpr (std::is_same_v<T, Event::Changed>) {
          out[k::kind] = v::changed;
          out[k::paths] = e.paths;
          // Null when the event names nobody as the source of the change.
          out[k::by] = nullable(e.by);
        } else if constexpr (std::is_same_v<T, Event::Conflict>) {
          out[k::kind] = v::conflict;
          out[k::path] = e.path;
          out[k::copy] = e.copy;
        } else if constexpr (std::is_same_v<T, Event::Presence>) {
          out[k::kind] = v::presence;
          out[k::people] = each(e.people, person_json);
        } else if constexpr (std::is_same_v<T, Event::Comments>) {
          out[k::kind] = v::comments;
          out[k::list] = each(e.list, comment_json);
        } else if constexpr (std::is_same_v<T, Event::Problem>) {
          out[k::kind] = v::problem;
          out[k::message] = e.message;
        } else if constexpr (std::is_same_v<T, Event::History>) {
          out[k::kind] = v::history;
          out[k::versions] = each(e.versions, version_json);
        }
      },
      event.value);
}

}  // namespace

// None of the three fields is marked as required, so `{}` reads as a `Network` with its default
// values. A certificate in the list, however, needs its host, certificate and key.
Result<network::Network> network_from(const Node& node) {
  namespace k = key::Network;
  network::Network network;
  decode::Fields fields("struct Network");
  fields.boolean(k::insecure, network.insecure)
      .text(k::proxy, network.proxy)
      .list(k::certs, network.certs, cert_from);
  if (auto read = fields.read(last_wins(node)); !read) return fail(std::move(read).error());
  return network;
}

// The two counts are taken as the message gives them and aren't compared with the items.
Result<runner::Report> report_from(const Node& node) {
  namespace k = key::Report;
  runner::Report report;
  decode::Fields fields("struct Report");
  fields.list(k::items, report.items, item_from, decode::kRequired)
      .u64(k::passed, report.passed, decode::kRequired)
      .u64(k::failed, report.failed, decode::kRequired);
  // One pass covers the nested items and tests too, so `item_from` and `test_from` needn't clean
  // their own nodes.
  if (auto read = fields.read(last_wins(node)); !read) return fail(std::move(read).error());
  return report;
}

// Writes the form that `report_from` reads, so the two have to change together.
Json to_json(const runner::Report& report) {
  namespace k = key::Report;
  return Json{{k::items, each(report.items, item_json)},
              {k::passed, report.passed},
              {k::failed, report.failed}};
}

Json to_json(const script::TestResult& result) {
  namespace k = key::TestResult;
  return Json{{k::name, result.name}, {k::passed, result.passed}, {k::error, nullable(result.error)}};
}

// Both maps are written even when they are empty, as `{}`, so a reader needs no test for a missing
// key.
Json to_json(const script::Changes& changes) {
  namespace k = key::Changes;
  return Json{{k::environment, to_json(changes.environment)}, {k::globals, to_json(changes.globals)}};
}

// The variables go out as pairs, which keeps their order and any repeated name.
Json to_json(const ImportSummary& summary) {
  namespace k = key::ImportSummary;
  return Json{{k::name, summary.name},
              {k::count, summary.count},
              {k::variables, pairs(summary.variables)},
              {k::warnings, summary.warnings}};
}

// `port` is null when the mock commands found no running server; the routes are listed in either
// case.
Json to_json(const MockStatus& status) {
  namespace k = key::MockStatus;
  namespace route_key = key::MockRoute;
  const auto route_json = [](const Route& route) {
    return Json{{route_key::method, route.method},
                {route_key::path, route.path},
                {route_key::name, route.name}};
  };
  return Json{{k::port, nullable(status.port)}, {k::routes, each(status.routes, route_json)}};
}

Json to_json(const model::Request& request) { return model::to_json_value(request); }

Json to_json(const storage::Entry& entry) {
  namespace k = key::Entry;
  return Json{{k::path, entry.path}, {k::name, entry.name}, {k::method, entry.method}};
}

// The keys and their order come from `folders::to_tree`, not from the `key` constants, so a new
// setting is added there.
Json to_json(const folders::Folder& settings) {
  Json out = json::to_ordered(folders::to_tree(settings));
  if (out.is_null()) out = Json::object();  // no settings at all still answer an object
  return out;
}

// As with folder settings, the environment's own tree form decides the keys.
Json to_json(const environments::EnvFile& environment) {
  return json::to_ordered(environments::to_tree(environment));
}

// A group answers as the protocol's `CatalogGroup`, with each of its requests encoded by
// `listed_json`.
Json to_json(const docs::Api& group) {
  namespace k = key::CatalogGroup;
  return Json{{k::folder, group.folder},
              {k::description, group.description},
              {k::requests, each(group.requests, listed_json)}};
}

Json to_json(const cookies::Cookie& cookie) {
  namespace k = key::Cookie;
  return Json{{k::domain, cookie.domain}, {k::path, cookie.path}, {k::name, cookie.name},
              {k::value, cookie.value}};
}

Json to_json(const runner::Outcome& outcome) {
  namespace k = key::Outcome;
  // Without a response the key stays, with null as its value; the tests and logs are written
  // either way. Both arms of the conditional have to be `Json` for it to compile, hence the
  // explicit null.
  Json response = outcome.response ? http::to_json_value(*outcome.response) : Json(nullptr);
  return Json{{k::response, std::move(response)},
              {k::error, nullable(outcome.error)},
              {k::tests, list(outcome.tests)},
              {k::logs, outcome.logs}};
}

Json to_json(const files::Upload& upload) {
  namespace k = key::Approval;
  return Json{{k::path, upload.path}, {k::server, upload.server}, {k::key, upload.key}};
}

Json to_json(const approvals::Launch& launch) {
  namespace k = key::Launch;
  return Json{{k::command, launch.command}, {k::env, pairs(launch.env)}, {k::key, launch.key}};
}

Json to_json(const mcp::Tool& tool) {
  namespace k = key::McpTool;
  return Json{{k::kind, tool.kind},
              {k::name, tool.name},
              {k::description, tool.description},
              {k::uri, tool.kind == "resource" ? Json(tool.name) : Json(nullptr)},
              {k::arguments, tool.arguments},
              {k::sample, tool.sample}};
}

Json to_json(const grpc::MethodInfo& method) {
  namespace k = key::GrpcMethod;
  return Json{{k::name, method.name}, {k::kind, method.kind}, {k::sample, method.sample}};
}

Json to_json(const load::Summary& summary) { return load::to_json(summary); }

Json to_json(const flow::Flow& flow) { return json::to_ordered(flow::to_tree(flow)); }

// The steps keep the order of the report, each encoded by `ran_json`, which also cuts their
// problem texts.
Json to_json(const flow::Report& report) {
  namespace k = key::FlowReport;
  return Json{{k::steps, each(report.steps, ran_json)}, {k::passed, report.passed}};
}

Json to_json(const openapi::Check& check) {
  namespace k = key::OpenapiCheck;
  return Json{{k::title, check.title},
              {k::operations, check.operations},
              {k::problems, check.problems},
              {k::warnings, check.warnings}};
}

Json to_json(const curl_paste::Draft& draft) {
  namespace k = key::CurlImport;
  return Json{{k::request, records::to_json(draft.request)}, {k::warnings, draft.warnings}};
}

// The status is the core's own word ("new", "changed" or "deleted"), written as it stands.
Json to_json(const git::Change& change) {
  namespace k = key::GitChange;
  return Json{{k::path, change.path}, {k::status, change.status}};
}

// `remote` and `review_url` are null when the summary has none, so the interface finds the same
// nine keys each time.
Json to_json(const git::Summary& summary) {
  namespace k = key::GitStatus;
  return Json{{k::repo, summary.repo},
              {k::branch, summary.branch},
              {k::branches, summary.branches},
              {k::upstream, summary.upstream},
              {k::ahead, summary.ahead},
              {k::behind, summary.behind},
              {k::changes, list(summary.changes)},
              {k::remote, nullable(summary.remote)},
              {k::review_url, nullable(summary.review_url)}};
}

Json to_json(const git::Commit& commit) {
  namespace k = key::Commit;
  return Json{{k::id, commit.id},
              {k::author, commit.author},
              {k::time, commit.time},
              {k::subject, commit.subject},
              {k::path, commit.path}};
}

Json to_json(const agent::Reply& reply) { return agent::to_json(reply); }

// `skipped` holds reasons that may echo input, so it goes through `errors`; `written` is sent as
// it stands.
Json to_json(const agent::Applied& applied) {
  namespace k = key::AgentApplied;
  return Json{{k::written, applied.written}, {k::skipped, errors(applied.skipped)}};
}

// The `error` beside the outcome is not the one inside it: the outer key is left out when there is
// no error, while the inner one is then null.
Json send_answer(const runner::Outcome& outcome, const script::Changes& changes,
                 const std::optional<std::string>& error) {
  namespace k = key::SendAnswer;
  return answer({k::outcome, k::changes, k::error}, to_json(outcome), changes, error);
}

// An error doesn't replace the report. Both are answered, along with the recorded changes, so the
// interface can still show what ran.
Json run_answer(const runner::Report& report, const script::Changes& changes,
                const std::optional<std::string>& error) {
  namespace k = key::RunAnswer;
  return answer({k::report, k::changes, k::error}, to_json(report), changes, error);
}

// Has the same shape as `run_answer`, but takes its keys from its own record, so the protocol can
// rename one without the other.
Json flow_run_answer(const flow::Report& report, const script::Changes& changes,
                     const std::optional<std::string>& error) {
  namespace k = key::FlowRunAnswer;
  return answer({k::report, k::changes, k::error}, to_json(report), changes, error);
}

// The texts are copied into the JSON's own strings, so the payload may outlive the views passed
// in.
Json ws_event(std::string_view id, std::string_view kind, std::string_view text, bool last) {
  namespace k = key::WsEvent;
  Json payload = Json::object();
  payload[k::id] = id;
  payload[k::kind] = kind;
  payload[k::text] = text;
  payload[k::last] = last;
  return payload;
}

// `out` starts as null and becomes an object with the first key assigned. `id` is set before
// `fill` so that it stands ahead of the kind and its fields.
Json live_event(std::string_view id, const live::client::Event& event) {
  Json out;
  out[key::LiveEvent::id] = id;
  fill(out, event);
  return out;
}

}  // namespace kestov::records
