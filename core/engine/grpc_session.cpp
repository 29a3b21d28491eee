// The caller's side of an interactive gRPC call: the opening (channel, metadata, method) on
// threads of its own within the time limit, and the session that turns the user's texts into
// request messages and the call's reports into events.
#include "engine/grpc_session.hpp"

// g++ 12 reports a mismatched operator delete for Asio coroutine frames awaited through ||;
// the frames use Asio's own matching allocator, so the warning is a false positive here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/grpc.hpp"
#include "engine/grpc_worker.hpp"
#include "engine/http.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov::grpc {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using worker::Done;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kEndShown = "(end of messages)";

struct Job : worker::Wake {
  plugin::Inputs in;
  plugin::Abandon abandon;
  std::optional<Result<plugin::Channel>> channel;
  std::optional<Result<plugin::Target>> target;
};

// The channel first, so the auth's headers (a token request among them) are made only once the
// server answers; then the method over it.
asio::awaitable<void> prepare(std::shared_ptr<Job> job, Done& done, const model::Request& request,
                              const env::Environment& context, const plugin::Api& api,
                              const plugin::Streams& streams) {
  co_await worker::run(job, done, [connect = api.connect](Job& j) {
    j.channel = connect(j.in, j.abandon);
  });
  if (!*job->channel) {
    job->target = fail(job->channel->error());
    co_return;
  }
  job->in.headers = co_await http::header_list(request, context);
  co_await worker::run(job, done, [prepare = streams.prepare](Job& j) {
    j.target = prepare(j.in, **j.channel, j.abandon);
  });
}

asio::awaitable<void> expire(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(kTuple);
}

// One report of the call as an event, with whether it ends the session.
struct Called {
  ws::Event event;
  bool last = false;
};
using Calls = asio::experimental::concurrent_channel<void(error_code, Called)>;
// Whatever reaches the session, in the order it came.
using Item = std::variant<ws::Outgoing, ws::ChannelClosed, Called>;
using Inbox = asio::experimental::concurrent_channel<void(error_code, Item)>;

// The call reads its next answer only after the last one was taken, so at most an answer, a
// failure and the end wait here at once.
constexpr std::size_t kCallsRoom = 8;

// The call's reports, from the library's threads, while the session still takes them.
class Reports final : public plugin::Sink {
 public:
  void attach(Calls* calls) {
    std::lock_guard lock(mutex_);
    calls_ = calls;
  }
  void answer(Result<std::string> message) override {
    if (message) {
      put({ws::Event::make(ws::kIn, *message), false});
    } else {
      put({ws::Event::make(ws::kError, to_string(message.error())), true});
    }
  }
  void done(Status status) override {
    if (status.code == 0) {
      put({ws::Event::make(ws::kClosed, "The call finished: OK"), true});
    } else {
      put({ws::Event::make(ws::kError, to_string(status_error(status))), true});
    }
  }

 private:
  void put(Called called) {
    std::lock_guard lock(mutex_);
    if (calls_) calls_->try_send(error_code{}, std::move(called));
  }

  std::mutex mutex_;
  Calls* calls_ = nullptr;
};

// The user's messages into the inbox, then their end.
// The message is held in a named local: g++ 12 miscompiles a coroutine whose loop condition
// awaits a value with a destructor (the frame traps on its first resumption).
asio::awaitable<void> take_messages(ws::Receiver& outgoing, Inbox& inbox) {
  for (;;) {
    std::optional<ws::Outgoing> message = co_await ws::next(outgoing);
    if (!message) {
      co_await inbox.async_send(error_code{}, Item(ws::ChannelClosed{}), kTuple);
      co_return;
    }
    auto [error] = co_await inbox.async_send(error_code{}, Item(std::move(*message)), kTuple);
    if (error) co_return;
  }
}

asio::awaitable<void> take_reports(Calls& calls, Inbox& inbox) {
  for (;;) {
    auto [error, called] = co_await calls.async_receive(kTuple);
    if (error) co_return;
    auto [refused] = co_await inbox.async_send(error_code{}, Item(std::move(called)), kTuple);
    if (refused) co_return;
  }
}

// One user text: its messages go into the call when every one of them fits the method.
void send_text(const Interactive& call, plugin::Live& live, const std::string& text,
               bool& sending, const Report& report) {
  if (!sending) {
    report(ws::Event::make(ws::kError, "the sending side has ended"), false);
    return;
  }
  auto built = call.streams->build(call.target, text);
  if (!built) {
    report(ws::Event::make(ws::kError, to_string(built.error())), false);
    return;
  }
  for (plugin::Built& message : *built) {
    if (live.write(std::move(message.bytes))) {
      report(ws::Event::make(ws::kOut, message.text), false);
    } else {
      report(ws::Event::make(ws::kError, "the server is not reading: message dropped"), false);
    }
  }
  // A method that takes one message takes no more once it has one.
  if (!call.target.client_streaming) {
    sending = false;
    live.end();
  }
}

// Handles the inbox until the session ends; `over` tells whether the call said it was.
asio::awaitable<void> handle(const Interactive& call, plugin::Live& live, Inbox& inbox,
                             const Report& report, bool& over) {
  bool sending = true;
  for (;;) {
    auto [error, item] = co_await inbox.async_receive(kTuple);
    if (error) co_return;
    if (auto* called = std::get_if<Called>(&item)) {
      const bool answer = called->event.kind == ws::kIn;
      report(std::move(called->event), called->last);
      if (called->last) {
        over = true;
        co_return;
      }
      if (answer) live.next();
      continue;
    }
    if (std::holds_alternative<ws::ChannelClosed>(item)) {
      live.cancel();
      report(ws::Event::make(ws::kClosed, "Cancelled"), true);
      co_return;
    }
    auto& message = std::get<ws::Outgoing>(item).value;
    if (std::holds_alternative<ws::Outgoing::End>(message)) {
      if (sending) {
        sending = false;
        live.end();
        report(ws::Event::make(ws::kOut, kEndShown), false);
      }
    } else if (std::holds_alternative<ws::Outgoing::Binary>(message)) {
      report(ws::Event::make(ws::kError, "gRPC messages are typed as JSON"), false);
    } else {
      send_text(call, live, std::get<ws::Outgoing::Text>(message).text, sending, report);
    }
  }
}

}  // namespace

asio::awaitable<Result<Interactive>> open(const model::Request& request,
                                          const env::Environment& context,
                                          std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  if (!request.grpc || text::trim(request.grpc->method).empty()) {
    co_return fail(fail("choose a method first"));
  }
  auto api = plugin::api();
  if (!api) co_return fail(std::move(api).error());
  auto streams = plugin::streams();
  if (!streams) co_return fail(std::move(streams).error());
  auto job = std::make_shared<Job>();
  job->in = worker::inputs(request, context);
  Done done(co_await asio::this_coro::executor, 1);
  job->attach(&done);
  worker::Attached attached{*job};
  auto first = co_await (prepare(job, done, request, context, **api, **streams) || expire(limit));
  if (first.index() == 0 && job->target) {
    if (!*job->target) co_return fail(job->target->error());
    co_return Interactive{std::move(**job->target), *streams};
  }
  job->abandon.abandon();  // the worker's streams are cancelled and it ends by itself
  const std::string within = limit.count() % 1000 == 0
                                 ? fmt::format("{} seconds", limit.count() / 1000)
                                 : fmt::format("{} milliseconds", limit.count());
  co_return fail(fail(fmt::format("the server did not answer within {}", within)));
}

asio::awaitable<void> session(Interactive call, ws::Receiver outgoing, Report report) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  Calls calls(executor, kCallsRoom);
  Inbox inbox(executor, 1);
  auto reports = std::make_shared<Reports>();
  reports->attach(&calls);
  std::shared_ptr<plugin::Live> live = call.streams->start(call.target, reports);
  bool over = false;
  // However the session ends (cancelled with its task too), the call ends with it and its
  // late reports go nowhere.
  struct Ending {
    Reports& reports;
    plugin::Live& live;
    bool& over;
    ~Ending() {
      reports.attach(nullptr);
      if (!over) live.cancel();
    }
  } ending{*reports, *live, over};
  report(ws::Event::make(ws::kOpen, "Stream opened"), false);
  co_await (handle(call, *live, inbox, report, over) ||
            (take_messages(outgoing, inbox) && take_reports(calls, inbox)));
}

}  // namespace kestov::grpc
