// Sending a saved request by its method.
#include "engine/http.hpp"

#include "engine/grpc.hpp"
#include "engine/mcp.hpp"
#include "engine/subscribe.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov::http {

asio::awaitable<Result<Response>> send(const model::Request& request,
                                       const env::Environment& context) {
  if (request.method == "GRPC") co_return co_await grpc::run(request, context, grpc::kCallTimeLimit);
  if (request.method == "MCP") co_return co_await mcp::call(request, context);
  if (subscribe::is_subscription(request)) {
    co_return fail(Error::message(
        "a subscription stays open: use Connect in the app, or `kestov subscribe`"));
  }
  auto built = client(context, request);
  if (!built) co_return fail(std::move(built).error());
  auto prepared = co_await build(std::move(*built), request, context);
  if (!prepared) co_return fail(std::move(prepared).error());
  co_return co_await send_with(std::move(*prepared));
}

}  // namespace kestov::http
