/*
 * Stores, loads and runs flows for the interface. Saving and running share one reader for the
 * `steps` argument, so both accept the same shapes. The file commands answer on the calling
 * thread, while a run opens a session for the folder, awaits the flow on it and builds its answer
 * from the report and what the session gathered.
 */
#include "desktop/flows.hpp"

#include <optional>
#include <string>
#include <utility>

#include "desktop/context.hpp"
#include "desktop/jars.hpp"
#include "desktop/records.hpp"
#include "runs/flow.hpp"

namespace kestov::desktop::flows {
namespace {
namespace asio = boost::asio;

// The interface passes the flow record; a bare list of steps is read as its `steps` too.
Result<flow::Flow> flow_from(const tree::Node& node) {
  // A bare list such as [a, b] becomes {"steps": [a, b]} and then passes through the same decoder
  // as a full record.
  if (!node.is_sequence()) return flow::from_tree(node);
  tree::Node record = tree::Node::mapping();
  record.add("steps", node);
  return flow::from_tree(record);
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
  return records::to_json(*loaded);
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
  // Bound without const so that the steps and keys can be moved out below; `given` owns them and
  // stays in the coroutine's frame.
  auto& [dir, steps, send, keys] = *given;
  // Must be set before the session is opened, as folder_session receives the folder through
  // `send`; the jar lookup at the end uses it too.
  send.dir = dir;

  auto session = folder_session(context, send, std::move(keys));
  if (!session) co_return fail(std::move(session).error());
  // The session is lent by reference across the suspension, so it has to remain a local of this
  // coroutine until the run is over.
  auto report = co_await flow::run(std::move(steps), *session, dir);
  if (!report) co_return fail(std::move(report).error());
  // The changes are read only after the run has ended; a failed run answers with its error alone.
  co_return records::flow_run_answer(*report, session->changes, unsaved_jar(context, send.dir));
}

}  // namespace kestov::desktop::flows
