#pragma once
// Work that blocks (a git call may run for minutes) runs on a pool of its own, so it never
// holds a runtime thread that sessions and other commands need; the awaiting task resumes on
// its own executor when the work is done.

#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/dispatcher.hpp"

namespace kestov::desktop {

// Blocking jobs at once; more wait their turn. Git calls are mostly short, and a few long
// clones or pushes side by side should not starve the status a window asks for.
inline constexpr int kBlockingThreads = 8;

boost::asio::thread_pool& blocking_pool();

// Runs `work` on the blocking pool and answers its result.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> on_blocking_pool(F work) {
  auto initiate = [work = std::move(work)](auto handler) mutable {
    auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(blocking_pool(), [work = std::move(work), handler = std::move(handler),
                                        guard = std::move(guard)]() mutable {
      R result = work();
      auto executor = guard.get_executor();
      boost::asio::post(executor, [handler = std::move(handler),
                                   result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  // Awaited as a named object: g++ 12 destroys temporaries of an awaited expression twice.
  auto done = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      std::move(initiate), boost::asio::use_awaitable);
  co_return co_await std::move(done);
}

// Runs `work` (answering Result<T>) on the blocking pool and answers `encode` of its value;
// work that answers Result<void> answers null.
template <class Work, class Encode = std::nullptr_t>
Body answer_of(Work work, Encode encode = nullptr) {
  // Awaited as a named object: g++ 12 destroys temporaries of an awaited expression twice.
  auto job = on_blocking_pool(std::move(work));
  auto done = co_await std::move(job);
  if (!done) co_return fail(std::move(done).error());
  if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
    co_return Json(nullptr);
  } else {
    co_return encode(*done);
  }
}

}  // namespace kestov::desktop
