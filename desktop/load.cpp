#include "desktop/load.hpp"

#include <mutex>
#include <utility>

#include "base/decode.hpp"
#include "desktop/context.hpp"
#include "desktop/flag.hpp"
#include "desktop/records.hpp"
#include "desktop/state.hpp"
#include "runs/load.hpp"

namespace kestov::desktop::load {
namespace asio = boost::asio;

asio::awaitable<Result<Json>> load_start(Context& context, Args args) {
  auto given = args.read(saved_context, approved, arg::required("users", decode::u64),
                         arg::required("seconds", decode::u64));
  if (!given) co_return fail(std::move(given).error());
  auto& [request, keys, users, seconds] = *given;

  // The test before this one is told to stop, and this one takes its place, in one step under
  // the slot's lock: a flag that another start put there in between is raised too, so no test
  // is ever left running with nobody able to stop it. The flag is in place before the setup
  // below (an OAuth token can take a while), so a stop pressed meanwhile is not lost: the test
  // then starts already stopped and answers at once.
  const Flag stop = make_flag();
  Flag displaced;
  {
    std::lock_guard guard(context.state.load.lock);
    displaced = std::exchange(context.state.load.flag, stop);
  }
  if (displaced) raise(displaced);

  auto ready = co_await filled_with_token(context, std::move(request), std::move(keys));
  if (!ready) co_return fail(std::move(ready).error());

  auto summary = co_await kestov::load::run(std::move(ready->request),
                                            std::move(ready->environment), users, seconds, stop);
  if (!summary) co_return fail(std::move(summary).error());
  co_return records::to_json(*summary);
}

Result<Json> load_stop(Context& context, Args&) {
  stop_load(context.state.load);
  return Json(nullptr);
}

void stop_load(LoadSlot& load) { take_and_raise(load); }

}  // namespace kestov::desktop::load
