#include "desktop/environments.hpp"

#include <utility>

#include "workspace/environments.hpp"

namespace kestov::desktop::environment_commands {

boost::asio::awaitable<Result<Json>> delete_environment(Context& context, Args args) {
  auto dir = args.text("dir");
  if (!dir) co_return fail(std::move(dir).error());
  auto name = args.text("name");
  if (!name) co_return fail(std::move(name).error());
  auto removed = environments::remove(*dir, *name, context.secrets);
  if (!removed) co_return fail(std::move(removed).error());
  co_return Json(nullptr);
}

}  // namespace kestov::desktop::environment_commands
