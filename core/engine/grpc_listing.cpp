// The caller's side of the method listing: the inputs taken from the request, the blocking
// work on a thread of its own in the gRPC module, and the time limit on asking the server.
#include "engine/grpc.hpp"

// g++ 12 reports a mismatched operator delete for Asio coroutine frames awaited through ||;
// the frames use Asio's own matching allocator, so the warning is a false positive here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/grpc_plugin.hpp"
#include "engine/grpc_worker.hpp"
#include "engine/http.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov::grpc {
namespace {

using worker::Done;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Shared by the caller and the worker, so an abandoned worker can finish after the caller has
// gone.
struct Job : worker::Wake {
  plugin::Inputs in;
  plugin::Abandon abandon;
  std::optional<Result<plugin::Channel>> channel;
  std::optional<Result<std::vector<MethodInfo>>> result;
};

// The server's side: the channel first, so the auth's headers (a token request among them) are
// made only once the server answers, then the reflection exchange over it.
asio::awaitable<void> ask_server(std::shared_ptr<Job> job, Done& done,
                                 const model::Request& request, const env::Environment& context,
                                 const plugin::Api& api, const plugin::Listing& listing) {
  co_await worker::run(job, done, [connect = api.connect](Job& j) {
    j.channel = connect(j.in, j.abandon);
  });
  if (!*job->channel) {
    job->result = fail(job->channel->error());
    co_return;
  }
  job->in.headers = co_await http::header_list(request, context);
  co_await worker::run(job, done, [methods = listing.methods](Job& j) {
    j.result = methods(j.in, **j.channel, j.abandon);
  });
}

asio::awaitable<void> expire(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(kTuple);
}

}  // namespace

asio::awaitable<Result<std::vector<MethodInfo>>> list_methods(const model::Request& request,
                                                              const env::Environment& context,
                                                              std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto listing = plugin::listing();
  if (!listing) co_return fail(std::move(listing).error());
  auto api = plugin::api();
  if (!api) co_return fail(std::move(api).error());
  auto job = std::make_shared<Job>();
  if (request.grpc) job->in.proto = std::string(text::trim(request.grpc->proto));
  job->in.root = context.root;
  job->in.address = context.interpolate(request.url);
  Done done(co_await asio::this_coro::executor, 1);
  job->attach(&done);
  worker::Attached attached{*job};
  if (!job->in.proto.empty()) {
    // Compiling the collection's files sends nothing, so no limit applies.
    co_await worker::run(job, done, [methods = (*listing)->methods](Job& j) {
      j.result = methods(j.in, nullptr, j.abandon);
    });
    co_return std::move(*job->result);
  }
  const std::string_view address = text::trim(job->in.address);
  if (!address.starts_with("grpc://") && !address.starts_with("grpcs://")) {
    co_return fail(Error::message("the address must start with grpc:// or grpcs://"));
  }
  auto first = co_await (ask_server(job, done, request, context, **api, **listing) ||
                         expire(limit));
  if (first.index() == 0 && job->result) co_return std::move(*job->result);
  job->abandon.abandon();  // the worker's streams are cancelled and it ends by itself
  const std::string seconds = limit.count() % 1000 == 0
                                  ? fmt::format("{} seconds", limit.count() / 1000)
                                  : fmt::format("{} milliseconds", limit.count());
  co_return fail(fail(fmt::format("the server did not describe itself within {}", seconds)));
}

}  // namespace kestov::grpc
