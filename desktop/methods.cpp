#include "desktop/methods.hpp"

#include <utility>

#include "desktop/context.hpp"
#include "desktop/records.hpp"
#include "engine/grpc.hpp"
#include "engine/oauth.hpp"
#include "model/request.hpp"

namespace kestov::desktop::methods {

boost::asio::awaitable<Result<Json>> grpc_methods(Context& context, Args args) {
  auto request = request_context(args);
  if (!request) co_return fail(std::move(request).error());
  auto environment = desktop::environment(context, *request);
  if (!environment) co_return fail(std::move(environment).error());
  auto attached = co_await oauth::attach(request->request, *environment, context.secrets);
  if (!attached) co_return fail(std::move(attached).error());
  auto listed = co_await grpc::list_methods(request->request, *environment);
  if (!listed) co_return fail(std::move(listed).error());
  co_return records::list(*listed);
}

}  // namespace kestov::desktop::methods
