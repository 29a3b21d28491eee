/*
 * Lists, saves and deletes a collection's environments by passing decoded arguments to the
 * workspace layer. Listing answers on the calling thread; saving and deleting are coroutines that
 * never suspend, so each runs straight through on the thread that resumes it. Both hand over the
 * context's secret store along with the folder.
 */
#include "desktop/environments.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "desktop/records.hpp"
#include "workspace/environments.hpp"

namespace kestov::desktop::environments {
namespace env_files = kestov::environments;

Result<Json> list_environments(Context&, Args& args) {
  auto dir = args.text("dir");
  if (!dir) return fail(std::move(dir).error());
  auto listed = env_files::list(*dir);
  if (!listed) return fail(std::move(listed).error());
  return records::list(*listed);
}

boost::asio::awaitable<Result<Json>> save_environment(Context& context, Args args) {
  auto given = args.read(arg::text("dir"), arg::required("env", env_files::from_tree),
                         arg::optional_text("previous"));
  if (!given) co_return fail(std::move(given).error());
  const auto& [dir, environment, previous] = *given;
  // Views the name held in `given`, which must stay alive until save returns. Without a previous
  // name it stays nullopt, which is distinct from an empty name.
  std::optional<std::string_view> before;
  if (previous) before = *previous;
  auto saved = env_files::save(dir, environment, before, context.secrets);
  if (!saved) co_return fail(std::move(saved).error());
  co_return Json(nullptr);
}

boost::asio::awaitable<Result<Json>> delete_environment(Context& context, Args args) {
  auto given = args.read(arg::text("dir"), arg::text("name"));
  if (!given) co_return fail(std::move(given).error());
  const auto& [dir, name] = *given;
  auto removed = env_files::remove(dir, name, context.secrets);
  if (!removed) co_return fail(std::move(removed).error());
  co_return Json(nullptr);
}

}  // namespace kestov::desktop::environments
