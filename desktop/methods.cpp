#include "desktop/methods.hpp"

#include <utility>

#include "desktop/jars.hpp"
#include "engine/grpc.hpp"
#include "engine/oauth.hpp"
#include "model/request.hpp"
#include "runs/runner.hpp"

namespace kestov::desktop::commands {

boost::asio::awaitable<Result<Json>> grpc_methods(Context& context, Args args) {
  auto request = args.request("request");
  if (!request) co_return fail(std::move(request).error());
  auto send = send_context(args);
  if (!send) co_return fail(std::move(send).error());
  auto environment = runner::variables(session(context, *send), *request);
  if (!environment) co_return fail(std::move(environment).error());
  auto attached = co_await oauth::attach(*request, *environment, context.secrets);
  if (!attached) co_return fail(std::move(attached).error());
  auto listed = co_await grpc::list_methods(*request, *environment);
  if (!listed) co_return fail(std::move(listed).error());
  Json out = Json::array();
  for (grpc::MethodInfo& method : *listed) {
    Json entry = Json::object();
    entry["name"] = std::move(method.name);
    entry["kind"] = std::move(method.kind);
    entry["sample"] = std::move(method.sample);
    out.push_back(std::move(entry));
  }
  co_return out;
}

}  // namespace kestov::desktop::commands
