#include "desktop/flows.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "desktop/context.hpp"
#include "desktop/jars.hpp"
#include "desktop/records.hpp"
#include "runs/flow.hpp"

namespace kestov::desktop::flows {
namespace {
namespace asio = boost::asio;

// The interface passes the flow record; a bare list of steps is read as its `steps` too.
Result<flow::Flow> flow_from(const tree::Node& node) {
  if (!node.is_sequence()) return flow::from_tree(node);
  tree::Node record = tree::Node::mapping();
  record.add("steps", node);
  return flow::from_tree(record);
}

Json to_json(const flow::Ran& ran) {
  Json captured = Json::array();
  for (const auto& [name, value] : ran.captured) captured.push_back(Json::array({name, value}));
  return Json{{"step", ran.step},
              {"request", ran.request},
              {"passed", ran.passed},
              {"status", ran.status ? Json(*ran.status) : Json(nullptr)},
              {"time_ms", ran.time_ms},
              {"problems", ran.problems},
              {"captured", std::move(captured)}};
}

Json to_json(const flow::Report& report) {
  Json steps = Json::array();
  for (const flow::Ran& ran : report.steps) steps.push_back(to_json(ran));
  return Json{{"steps", std::move(steps)}, {"passed", report.passed}};
}

}  // namespace

Result<Json> flow_list(Context&, Args& args) {
  auto dir = args.text("dir");
  if (!dir) return fail(std::move(dir).error());
  auto names = flow::list(*dir);
  if (!names) return fail(std::move(names).error());
  return Json(std::move(*names));
}

Result<Json> flow_load(Context&, Args& args) {
  auto given = args.read(arg::text("dir"), arg::text("name"));
  if (!given) return fail(std::move(given).error());
  const auto& [dir, name] = *given;
  auto loaded = flow::load(dir, name);
  if (!loaded) return fail(std::move(loaded).error());
  return json::to_ordered(flow::to_tree(*loaded));
}

Result<Json> flow_save(Context&, Args& args) {
  auto given =
      args.read(arg::text("dir"), arg::text("name"), arg::required("steps", flow_from));
  if (!given) return fail(std::move(given).error());
  const auto& [dir, name, steps] = *given;
  if (auto saved = flow::save(dir, name, steps); !saved) return fail(std::move(saved).error());
  return Json(nullptr);
}

Result<Json> flow_delete(Context&, Args& args) {
  auto given = args.read(arg::text("dir"), arg::text("name"));
  if (!given) return fail(std::move(given).error());
  const auto& [dir, name] = *given;
  if (auto removed = flow::remove(dir, name); !removed) return fail(std::move(removed).error());
  return Json(nullptr);
}

asio::awaitable<Result<Json>> flow_run(Context& context, Args args) {
  auto given = args.read(arg::text("dir"), arg::required("steps", flow_from), run_context,
                         approved);
  if (!given) co_return fail(std::move(given).error());
  auto& [dir, steps, send, keys] = *given;
  send.dir = dir;

  auto session = folder_session(context, send, std::move(keys));
  if (!session) co_return fail(std::move(session).error());
  auto report = co_await flow::run(std::move(steps), *session, dir);
  if (!report) co_return fail(std::move(report).error());
  Json out{{"report", to_json(*report)}, {"changes", records::to_json(session->changes)}};
  if (auto saved = save_jar(context, send.dir); !saved && !out.contains("error")) {
    out["error"] = error_text(saved.error());
  }
  co_return out;
}

}  // namespace kestov::desktop::flows
