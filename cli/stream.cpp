#include "cli/stream.hpp"

// g++ 12 reports a mismatched operator delete for Asio coroutine frames awaited through ||;
// the frames use Asio's own matching allocator, so the warning is a false positive here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/options.hpp"
#include "cli/render.hpp"
#include "engine/subscribe.hpp"
#include "engine/ws.hpp"
#include "model/request.hpp"
#include "runs/prepare.hpp"
#include "runs/runner.hpp"
#include "workspace/env.hpp"

namespace kestov {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint64_t kDefaultWaitSeconds = 2;
constexpr std::uint64_t kDefaultSubscribeSeconds = 30;
// Longer waits are held at this; a timer cannot count nanoseconds much past 292 years.
constexpr std::uint64_t kMaxWaitSeconds = 100ull * 365 * 24 * 3600;

struct WsCall {
  model::Request request = model::Request::make("WS", "");
  std::vector<ws::Outgoing> messages;
  std::uint64_t wait = kDefaultWaitSeconds;
};

Result<WsCall> ws_call(Words words) {
  WsCall call;
  call.request = model::Request::make("WS", words[1]);
  const env::Environment empty = env::Environment::make();
  auto flagged = flag_pairs(words.subspan(2), [&](std::string_view flag,
                                                  const std::string& value) -> Result<bool> {
    if (flag == "-d") {
      call.messages.push_back(ws::Outgoing{ws::Outgoing::Text{value}});
    } else if (flag == "-b") {
      auto message = ws::Outgoing::parse("base64", value, empty);
      if (!message) return fail(std::move(message).error());
      call.messages.push_back(std::move(*message));
    } else if (flag == "-H") {
      auto header = header_flag(value);
      if (!header) return fail(std::move(header).error());
      call.request.headers.push_back(std::move(*header));
    } else if (flag == "--wait") {
      auto seconds = number(value);
      if (!seconds) return fail(Error::message("--wait needs seconds"));
      call.wait = *seconds;
    } else {
      return false;
    }
    return true;
  });
  if (!flagged) return fail(std::move(flagged).error());
  return call;
}

// Runs `session` until it ends by itself or `seconds` pass, whichever is first.
template <class Session>
asio::awaitable<void> for_at_most(std::uint64_t seconds, Session session) {
  asio::steady_timer limit(co_await asio::this_coro::executor,
                           std::chrono::seconds(std::min(seconds, kMaxWaitSeconds)));
  co_await (std::move(session) || limit.async_wait(asio::use_awaitable));
}

}  // namespace

asio::awaitable<Command> ws_main(Words words) {
  auto call = ws_call(words);
  if (!call) co_return fail(std::move(call).error());
  auto connection = co_await ws::connect(call->request, env::Environment::make());
  if (!connection) co_return fail(std::move(connection).error());
  auto box = ws::Outbox::make(co_await asio::this_coro::executor, call->messages.size());
  // The capacity holds them all, so none waits; the sender stays open until the time is up.
  for (ws::Outgoing& message : call->messages) box.sender.try_send(std::move(message));
  EventPrinter printer;
  co_await for_at_most(call->wait,
                       ws::session(std::move(*connection), std::move(box.receiver),
                                   [&printer](ws::Event event) { printer(event); }));
  co_return exit_for(printer.ok);
}

asio::awaitable<Command> subscribe_main(Words words) {
  auto flags = options(words.subspan(2));
  if (!flags) co_return fail(std::move(flags).error());
  auto prepared = runner::prepare(keychain(), words[1], settings(*flags));
  if (!prepared) co_return fail(std::move(prepared).error());
  auto context = runner::variables(prepared->session, prepared->request);
  if (!context) co_return fail(std::move(context).error());
  auto connection = co_await subscribe::connect(prepared->request, *context);
  if (!connection) co_return fail(std::move(connection).error());
  // The command line sends nothing; the channel only keeps the subscription open.
  auto box = ws::Outbox::make(co_await asio::this_coro::executor, 1);
  EventPrinter printer;
  co_await for_at_most(flags->seconds.value_or(kDefaultSubscribeSeconds),
                       subscribe::session(std::move(*connection), std::move(box.receiver),
                                          [&printer](ws::Event event) { printer(event); }));
  co_return exit_for(printer.ok);
}

}  // namespace kestov
