/*
 * Lists the methods a gRPC request can call, with the request filled in and its token in place
 * first, since a server's reflection may ask for credentials too; the first step that fails gives
 * the answer.
 */
#include "desktop/methods.hpp"

#include <utility>

#include "desktop/context.hpp"
#include "desktop/records.hpp"
#include "engine/grpc.hpp"
#include "model/request.hpp"

namespace kestov::desktop::methods {

boost::asio::awaitable<Result<Json>> grpc_methods(Context& context, Args args) {
  auto request = saved_context(args);
  if (!request) co_return fail(std::move(request).error());
  auto ready = co_await filled_with_token(context, std::move(*request));
  if (!ready) co_return fail(std::move(ready).error());
  auto listed = co_await grpc::list_methods(ready->request, ready->environment);
  if (!listed) co_return fail(std::move(listed).error());
  co_return records::list(*listed);
}

}  // namespace kestov::desktop::methods
