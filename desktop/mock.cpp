#include "desktop/mock.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/decode.hpp"
#include "desktop/records.hpp"
#include "desktop/state.hpp"
#include "serve/mock.hpp"

namespace kestov::desktop::mock {
namespace {

// The answer of status and start; `Mock` is held by the caller.
Result<Json> status(const Mock& mock, const std::filesystem::path& dir) {
  records::MockStatus out;
  if (mock.server) out.port = mock.server->port();
  auto routes = kestov::mock::routes(dir);
  if (!routes) return fail(std::move(routes).error());
  out.routes.reserve(routes->size());
  for (kestov::mock::Route& route : *routes) {
    out.routes.push_back({std::move(route.method), std::move(route.path), std::move(route.name)});
  }
  return records::to_json(out);
}

// Dropping the last handle stops the listener and joins the serving thread.
void stop(Mock& mock) { mock.server.reset(); }

}  // namespace

Result<Json> mock_status(Context& context, Args& args) {
  auto dir = args.text("dir");
  if (!dir) return fail(std::move(dir).error());
  std::lock_guard guard(context.state.mock.lock);
  return status(context.state.mock, *dir);
}

Result<Json> mock_start(Context& context, Args& args) {
  // Read before anything stops: a bad port leaves the running server alone.
  auto given = args.read(arg::text("dir"), arg::required("port", decode::u16));
  if (!given) return fail(std::move(given).error());
  const auto& [dir, port] = *given;
  Mock& mock = context.state.mock;
  std::lock_guard guard(mock.lock);
  // Stopped first, so a restart on the same port can bind it again.
  stop(mock);
  auto started = kestov::mock::Server::start(dir, port);
  if (!started) return fail(std::move(started).error());
  mock.server = std::shared_ptr<kestov::mock::Server>(std::move(*started));
  return status(mock, dir);
}

Result<Json> mock_stop(Context& context, Args&) {
  std::lock_guard guard(context.state.mock.lock);
  stop(context.state.mock);
  return Json(nullptr);
}

}  // namespace kestov::desktop::mock
