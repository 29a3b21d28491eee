#pragma once
// Every record the desktop answers its web interface with, and the few it reads, in their JSON
// forms: one encoder per record of desktop/protocol.json, writing the keys the description
// gives in its order (records.cpp takes them from the build, so a key renamed in the
// description stops it compiling), every key always written unless the description lets it be
// left out, absent values as null, maps in ascending key order. The records whose form is a file's (a request,
// folder settings, an environment, a flow) and the load and agent summaries are written by the
// core's own codecs; these pass them on, and tests/desktop/records_test.cpp checks them all
// against the description. Readers take the parsed argument as a tree and skip unknown keys; a
// key repeated in the message counts once, with its last value. Their errors are the record
// reader's texts of decode.hpp, without positions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/tree.hpp"
#include "model/network.hpp"

namespace kestov::agent {
struct Applied;
struct Reply;
}  // namespace kestov::agent
namespace kestov::approvals { struct Launch; }
namespace kestov::cookies { struct Cookie; }
namespace kestov::curl_paste { struct Draft; }
namespace kestov::docs { struct Api; }
namespace kestov::environments { struct EnvFile; }
namespace kestov::files { struct Upload; }
namespace kestov::flow {
struct Flow;
struct Report;
}  // namespace kestov::flow
namespace kestov::folders { struct Folder; }
namespace kestov::git {
struct Change;
struct Commit;
struct Summary;
}  // namespace kestov::git
namespace kestov::grpc { struct MethodInfo; }
namespace kestov::live::client { struct Event; }
namespace kestov::load { struct Summary; }
namespace kestov::mcp { struct Tool; }
namespace kestov::model { struct Request; }
namespace kestov::openapi { struct Check; }
namespace kestov::runner {
struct Outcome;
struct Report;
}  // namespace kestov::runner
namespace kestov::script {
struct Changes;
struct TestResult;
}  // namespace kestov::script
namespace kestov::storage { struct Entry; }

namespace kestov::records {

using Json = nlohmann::ordered_json;

// Every key optional: not insecure, no proxy, no certificates. Each certificate needs all of
// `host`, `cert` and `key`.
[[nodiscard]] Result<network::Network> network_from(const tree::Node& node);

// A run report as `run_collection` wrote it; `items`, `passed` and `failed` are required.
[[nodiscard]] Result<runner::Report> report_from(const tree::Node& node);
Json to_json(const runner::Report& report);
Json to_json(const script::TestResult& result);
// {"environment": {...}, "globals": {...}}; a removed variable is written as null.
Json to_json(const script::Changes& changes);

struct ImportSummary {
  std::string name;
  std::uint64_t count = 0;  // request files written
  std::vector<std::pair<std::string, std::string>> variables;  // in the importer's order
  std::vector<std::string> warnings;
};
Json to_json(const ImportSummary& summary);

struct Route {
  std::string method;  // upper case
  std::string path;
  std::string name;
};
struct MockStatus {
  std::optional<std::uint16_t> port;  // absent while the server is stopped
  std::vector<Route> routes;
};
Json to_json(const MockStatus& status);

// The records of the core's own types, one encoder each.
Json to_json(const model::Request& request);
Json to_json(const storage::Entry& entry);
// An object even when the folder has no settings at all.
Json to_json(const folders::Folder& settings);
Json to_json(const environments::EnvFile& environment);
Json to_json(const docs::Api& group);
Json to_json(const cookies::Cookie& cookie);
Json to_json(const runner::Outcome& outcome);
Json to_json(const files::Upload& upload);
Json to_json(const approvals::Launch& launch);
Json to_json(const mcp::Tool& tool);
Json to_json(const grpc::MethodInfo& method);
Json to_json(const load::Summary& summary);
Json to_json(const flow::Flow& flow);
Json to_json(const flow::Report& report);
Json to_json(const openapi::Check& check);
Json to_json(const curl_paste::Draft& draft);
Json to_json(const git::Change& change);
Json to_json(const git::Summary& summary);
Json to_json(const git::Commit& commit);
Json to_json(const agent::Reply& reply);
Json to_json(const agent::Applied& applied);

// The answers of the commands that send or run with the window's variables: what ran, the
// variable changes it recorded, and `error` when the requests went out but the folder's cookie
// file could not be written afterwards.
Json send_answer(const runner::Outcome& outcome, const script::Changes& changes,
                 const std::optional<std::string>& error);
Json run_answer(const runner::Report& report, const script::Changes& changes,
                const std::optional<std::string>& error);
Json flow_run_answer(const flow::Report& report, const script::Changes& changes,
                     const std::optional<std::string>& error);

// The payload of a "ws" event; `last` is true on the session's last event only.
Json ws_event(std::string_view id, std::string_view kind, std::string_view text, bool last);
// The payload of a "live" event: the run's `id`, then the event's kind and fields.
Json live_event(std::string_view id, const live::client::Event& event);

// An array of the records of `items`, in their order.
template <class T>
Json list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(records::to_json(item));
  return out;
}

}  // namespace kestov::records
