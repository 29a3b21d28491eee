#include "desktop/records.hpp"

#include <string_view>
#include <unordered_map>

#include "base/decode.hpp"
#include "runs/runner.hpp"
#include "runs/script.hpp"

namespace kestov::records {
namespace {

using tree::Node;

Result<network::ClientCert> cert_from(const Node& node) {
  network::ClientCert cert;
  decode::Fields fields("struct ClientCert");
  fields.text("host", cert.host, decode::kRequired)
      .text("cert", cert.cert, decode::kRequired)
      .text("key", cert.key, decode::kRequired);
  if (auto read = fields.read(node); !read) return fail(std::move(read).error());
  return cert;
}

Result<script::TestResult> test_from(const Node& node) {
  script::TestResult result;
  decode::Fields fields("struct TestResult");
  fields.text("name", result.name, decode::kRequired)
      .boolean("passed", result.passed, decode::kRequired)
      .optional_text("error", result.error);
  if (auto read = fields.read(node); !read) return fail(std::move(read).error());
  return result;
}

Result<std::string> strict_string(const Node& node) { return decode::text(node); }

Result<runner::Item> item_from(const Node& node) {
  runner::Item item;
  decode::Fields fields("struct Item");
  fields.u64("iteration", item.iteration, decode::kRequired)
      .text("path", item.path, decode::kRequired)
      .text("name", item.name, decode::kRequired)
      .text("method", item.method, decode::kRequired)
      .boolean("passed", item.passed, decode::kRequired)
      .optional("status", item.status, decode::u16)
      .u64("time_ms", item.time_ms, decode::kRequired)
      .optional_text("error", item.error)
      .list("tests", item.tests, test_from, decode::kRequired)
      .list("logs", item.logs, strict_string, decode::kRequired);
  if (auto read = fields.read(node); !read) return fail(std::move(read).error());
  return item;
}

// The value as these readers see it: each key of every object once, with its last value, as
// any JSON reader that builds plain objects reads it. (The strict reader keeps repeated keys
// for the records that refuse them.)
Node last_wins(const Node& node) {
  Node out = node;
  out.position = {};  // the texts name no place in the message
  out.items.clear();
  out.entries.clear();
  for (const Node& item : node.items) out.items.push_back(last_wins(item));
  std::unordered_map<std::string_view, std::size_t> seen;
  for (const tree::Entry& entry : node.entries) {
    auto [at, first] = seen.try_emplace(entry.key.text, out.entries.size());
    if (first) {
      out.entries.push_back({last_wins(entry.key), last_wins(entry.value)});
    } else {
      out.entries[at->second].value = last_wins(entry.value);
    }
  }
  return out;
}

Json nullable(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json to_json(const script::ChangeMap& map) {
  Json out = Json::object();
  for (const auto& [name, value] : map) out[name] = nullable(value);
  return out;
}

Json to_json(const runner::Item& item) {
  Json tests = Json::array();
  for (const script::TestResult& test : item.tests) tests.push_back(records::to_json(test));
  return Json{{"iteration", item.iteration},
              {"path", item.path},
              {"name", item.name},
              {"method", item.method},
              {"passed", item.passed},
              {"status", item.status ? Json(*item.status) : Json(nullptr)},
              {"time_ms", item.time_ms},
              {"error", nullable(item.error)},
              {"tests", std::move(tests)},
              {"logs", item.logs}};
}

const char* status_text(GitStatus status) {
  switch (status) {
    case GitStatus::New: return "new";
    case GitStatus::Changed: return "changed";
    case GitStatus::Deleted: return "deleted";
  }
  return "changed";
}

}  // namespace

Result<network::Network> network_from(const Node& node) {
  network::Network network;
  decode::Fields fields("struct Network");
  fields.boolean("insecure", network.insecure)
      .text("proxy", network.proxy)
      .list("certs", network.certs, cert_from);
  if (auto read = fields.read(last_wins(node)); !read) return fail(std::move(read).error());
  return network;
}

Result<runner::Report> report_from(const Node& node) {
  runner::Report report;
  decode::Fields fields("struct Report");
  fields.list("items", report.items, item_from, decode::kRequired)
      .u64("passed", report.passed, decode::kRequired)
      .u64("failed", report.failed, decode::kRequired);
  if (auto read = fields.read(last_wins(node)); !read) return fail(std::move(read).error());
  return report;
}

Json to_json(const runner::Report& report) {
  Json items = Json::array();
  for (const runner::Item& item : report.items) items.push_back(to_json(item));
  return Json{{"items", std::move(items)}, {"passed", report.passed}, {"failed", report.failed}};
}

Json to_json(const script::TestResult& result) {
  return Json{{"name", result.name}, {"passed", result.passed}, {"error", nullable(result.error)}};
}

Json to_json(const script::Changes& changes) {
  return Json{{"environment", to_json(changes.environment)}, {"globals", to_json(changes.globals)}};
}

Json statuses_to_json(const std::map<std::uint16_t, std::uint64_t>& statuses) {
  Json out = Json::object();
  for (const auto& [status, count] : statuses) out[std::to_string(status)] = count;
  return out;
}

Json errors_to_json(const std::map<std::string, std::uint64_t>& errors) {
  Json out = Json::object();
  for (const auto& [text, count] : errors) out[text] = count;
  return out;
}

Json to_json(const std::vector<GitChange>& changes) {
  Json out = Json::array();
  for (const GitChange& change : changes) {
    out.push_back(Json{{"path", change.path}, {"status", status_text(change.status)}});
  }
  return out;
}

Json to_json(const ImportSummary& summary) {
  Json variables = Json::array();
  for (const auto& [key, value] : summary.variables) variables.push_back(Json::array({key, value}));
  return Json{{"name", summary.name},
              {"count", summary.count},
              {"variables", std::move(variables)},
              {"warnings", summary.warnings}};
}

Json to_json(const MockStatus& status) {
  Json routes = Json::array();
  for (const Route& route : status.routes) {
    routes.push_back(Json{{"method", route.method}, {"path", route.path}, {"name", route.name}});
  }
  return Json{{"port", status.port ? Json(*status.port) : Json(nullptr)},
              {"routes", std::move(routes)}};
}

}  // namespace kestov::records
