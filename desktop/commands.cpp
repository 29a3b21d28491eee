/*
 * Reads each command's arguments in turn, returns the first failure, and then either calls a
 * workspace or runs function on the given folder or changes the managed state. The network
 * settings, the sockets and the live session each have a lock of their own, held just long enough
 * to swap or take out a value. What is taken out is destroyed after the lock is released. The stop
 * and close commands answer null whether or not there was anything to stop.
 */
#include "desktop/commands.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "desktop/records.hpp"
#include "desktop/sockets.hpp"
#include "desktop/state.hpp"
#include "model/forms.hpp"
#include "model/request.hpp"
#include "runs/flow.hpp"
#include "runs/prepare.hpp"
#include "workspace/environments.hpp"
#include "workspace/storage.hpp"

namespace kestov::desktop::commands {
namespace stdfs = std::filesystem;

Result<Json> inherit(Context&, Args& args) {
  auto dir = args.text("dir");
  if (!dir) return fail(std::move(dir).error());
  auto path = args.text("path");
  if (!path) return fail(std::move(path).error());
  auto request = args.request("request");
  if (!request) return fail(std::move(request).error());
  // A path that leaves the collection is refused; inside it, the settings are those of the
  // folders the file really lies in, as on the command line.
  auto file = storage::inside(*dir, *path);
  if (!file) return fail(std::move(file).error());
  auto applied = runner::inherited(stdfs::path(*dir), *file, *request);
  if (!applied) return fail(std::move(applied).error());
  // The answer is the request with the folder settings merged in; the request's file is not
  // written here.
  return model::to_json_value(*applied);
}

Result<Json> list_environments(Context&, Args& args) {
  auto dir = args.text("dir");
  if (!dir) return fail(std::move(dir).error());
  auto listed = environments::list(*dir);
  if (!listed) return fail(std::move(listed).error());
  Json out = Json::array();
  for (const environments::EnvFile& environment : *listed) {
    out.push_back(json::to_ordered(environments::to_tree(environment)));
  }
  return out;
}

// Never suspends: once the task starts, the save holds its thread until it is done.
boost::asio::awaitable<Result<Json>> save_environment(Context& context, Args args) {
  auto dir = args.text("dir");
  if (!dir) co_return fail(std::move(dir).error());
  auto environment = args.required("env", environments::from_tree);
  if (!environment) co_return fail(std::move(environment).error());
  auto previous = args.optional_text("previous");
  if (!previous) co_return fail(std::move(previous).error());
  // A view into `previous`, which stays in the coroutine's frame until the save returns. A null
  // argument leaves it empty, which `save` can tell apart from an empty name.
  std::optional<std::string_view> before;
  if (*previous) before = **previous;
  auto saved = environments::save(*dir, *environment, before, context.secrets);
  if (!saved) co_return fail(std::move(saved).error());
  co_return Json(nullptr);
}

Result<Json> set_network(Context& context, Args& args) {
  // Read whole before the lock: a failed read keeps the settings in force.
  auto network = args.required("network", records::network_from);
  if (!network) return fail(std::move(network).error());
  // The new settings replace the old ones whole, so no field of the earlier ones remains, and
  // nobody who takes the lock sees a half-written mix.
  std::lock_guard guard(context.state.network.lock);
  context.state.network.value = std::move(*network);
  return Json(nullptr);
}

Result<Json> cli_path(Context& context, Args&) {
  auto executable = context.host.executable();
  if (!executable || !executable->has_parent_path()) return Json(nullptr);
  // Looks beside the running program: for /opt/app/kestov-desktop the candidate is
  // /opt/app/kestov. Null is the answer when the program's own path is unknown or no such file is
  // there.
  const stdfs::path program = executable->parent_path() / "kestov";
  // With an error code the check does not throw on a file system error; it reads as false, and the
  // command answers null.
  std::error_code code;
  if (!stdfs::is_regular_file(program, code)) return Json(nullptr);
  return Json(text::lossy_utf8(program.string()));
}

Result<Json> oauth_cancel(Context& context, Args&) {
  cancel_login(context.state.logging_in);
  return Json(nullptr);
}

Result<Json> load_stop(Context& context, Args&) {
  stop_load(context.state.load);
  return Json(nullptr);
}

Result<Json> ws_close(Context& context, Args& args) {
  auto id = args.text("id");
  if (!id) return fail(std::move(id).error());
  // Dropped outside the lock: closing the channel may wake the session's task.
  std::shared_ptr<Outgoing> closed;
  {
    std::lock_guard guard(context.state.sockets.lock);
    auto entry = context.state.sockets.sessions.find(*id);
    if (entry != context.state.sockets.sessions.end()) {
      // Moved out first, so `erase` destroys an emptied pointer and the last reference cannot go
      // while the lock is held. An id that is not in the map leaves `closed` null, and the command
      // still answers null.
      closed = std::move(entry->second);
      context.state.sockets.sessions.erase(entry);
    }
  }
  // A ws_send waiting for room keeps the channel open; the session is woken all the same.
  if (closed) closed->stop();
  return Json(nullptr);
}

Result<Json> flow_list(Context&, Args& args) {
  auto dir = args.text("dir");
  if (!dir) return fail(std::move(dir).error());
  auto names = flow::list(*dir);
  if (!names) return fail(std::move(names).error());
  return Json(std::move(*names));
}

Result<Json> live_stop(Context& context, Args& args) {
  auto id = args.text("id");
  if (!id) return fail(std::move(id).error());
  // Declared outside the locked block, so the session taken out is destroyed at the return, when
  // the lock is free again.
  std::optional<LiveSession> stopped;
  {
    std::lock_guard guard(context.state.live.lock);
    // The id must match: with session "b" running, a late stop for "a" changes nothing.
    if (context.state.live.session && context.state.live.session->id == *id) {
      // A plain move would leave the optional engaged, holding a moved-from session; the exchange
      // empties it as well.
      stopped = std::exchange(context.state.live.session, std::nullopt);
    }
  }
  return Json(nullptr);
}

}  // namespace kestov::desktop::commands
