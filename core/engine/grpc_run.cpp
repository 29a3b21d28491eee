// The caller's side of one gRPC send: the inputs taken from the request, the blocking work on
// a thread of its own in the gRPC module, and the time limit.
#include "engine/grpc.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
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

using plugin::Abandon;
using plugin::Inputs;
using Clock = std::chrono::steady_clock;

// How long an abandoned send may take to wind down before the caller stops waiting for it.
constexpr std::chrono::milliseconds kWindDown{5'000};

using worker::Done;

// A send's work and its result, shared by the caller and the worker thread.
struct Job : worker::Wake {
  Inputs in;
  Abandon abandon;
  std::optional<Result<plugin::Channel>> channel;
  std::optional<Result<http::Response>> result;
};

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) {
    return fmt::format("no complete answer within {} seconds", limit.count() / 1000);
  }
  return fmt::format("no complete answer within {} milliseconds", limit.count());
}

asio::awaitable<void> work(std::shared_ptr<Job> job, Done& done, const model::Request& request,
                           const env::Environment& context, Clock::time_point start) {
  auto api = plugin::api();
  if (!api) {
    job->result = fail(std::move(api).error());
    co_return;
  }
  // The channel first: a token request of the auth goes out only once the server answers.
  co_await worker::run(job, done, [connect = (*api)->connect](Job& j) {
    j.channel = connect(j.in, j.abandon);
  });
  if (!*job->channel) {
    job->result = fail(job->channel->error());
    co_return;
  }
  job->in.headers = co_await http::header_list(request, context);
  co_await worker::run(job, done, [start, perform = (*api)->perform](Job& j) {
    j.result = perform(j.in, **j.channel, j.abandon, start);
  });
}

asio::awaitable<void> expire(std::shared_ptr<Job> job, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) job->abandon.abandon();  // cancels the stream in flight; the worker ends soon
}

}  // namespace

plugin::Inputs worker::inputs(const model::Request& request, const env::Environment& context) {
  plugin::Inputs in;
  in.method = context.interpolate(request.grpc ? request.grpc->method : std::string());
  in.address = context.interpolate(request.url);
  in.proto = std::string(text::trim(request.grpc ? request.grpc->proto : std::string()));
  in.root = context.root;
  in.body = context.interpolate(request.body.value_or(""));
  if (request.auth) {
    const auto* key = std::get_if<model::auth::ApiKey>(&*request.auth);
    in.key_in_query = key && key->in_query && !text::trim(key->key).empty();
  }
  return in;
}

asio::awaitable<Result<http::Response>> run(const model::Request& request,
                                            const env::Environment& context,
                                            std::chrono::milliseconds limit, Limits limits) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = Clock::now();
  if (!request.grpc || text::trim(request.grpc->method).empty()) {
    co_return fail(fail("choose a method first"));
  }
  auto job = std::make_shared<Job>();
  Done done(co_await asio::this_coro::executor, 1);
  job->attach(&done);
  worker::Attached attached{*job};
  job->in = worker::inputs(request, context);
  job->in.connect_limit = limits.connect;
  job->in.max_answer_bytes = limits.answer_bytes;
  auto finished = co_await (work(job, done, request, context, start) || expire(job, limit));
  // Once the limit has fired the worker's answer, if it still comes first, is only what the
  // cancelled stream left: the call did not complete in time.
  if (finished.index() == 0 && job->result && !job->abandon.abandoned()) {
    co_return std::move(*job->result);
  }
  if (job->running && finished.index() != 0) {
    // The abandoned worker ends within moments; waiting for it keeps its last steps inside
    // the caller's lifetime (a program about to exit must not pull the runtime away from it).
    asio::steady_timer grace(co_await asio::this_coro::executor, kWindDown);
    co_await (done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              grace.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  co_return fail(fail(limit_text(limit)));
}

}  // namespace kestov::grpc
