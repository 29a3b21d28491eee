#include "base/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <system_error>

namespace kestov {

Runtime::Runtime(unsigned threads)
    // Served by a caller alone (no threads), the context makes no single-thread assumption:
    // other threads post completions to it.
    : context_(threads == 0 ? BOOST_ASIO_CONCURRENCY_HINT_DEFAULT : static_cast<int>(threads)),
      busy_(context_.get_executor()) {
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  } catch (...) {
    stop();  // threads already started must be joined before the failure leaves
    throw;
  }
}

boost::asio::io_context& Runtime::lane() {
  std::lock_guard guard(lane_lock_);
  // After stop() nothing is served any more, as on the pool: work given to it never runs.
  if (!lane_thread_.joinable() && !stopped_) {
    lane_busy_.emplace(lane_.get_executor());
    lane_thread_ = std::thread([this] { lane_.run(); });
  }
  return lane_;
}

void Runtime::stop() {
  context_.stop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  std::lock_guard guard(lane_lock_);
  stopped_ = true;
  lane_.stop();
  if (lane_thread_.joinable()) lane_thread_.join();
}

// The cores this process may run on: one pinned to two cores (taskset, a container's CPU set)
// is served best by two threads, however many the machine has.
unsigned Runtime::hardware_threads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void share_out(std::size_t count, unsigned threads, std::size_t least,
               const std::function<void(std::size_t, std::size_t)>& part) {
  const std::size_t parts =
      std::clamp<std::size_t>(count / std::max<std::size_t>(least, 1), 1, std::max(threads, 1u));
  std::vector<std::thread> helpers;
  helpers.reserve(parts - 1);
  std::size_t from = 0;
  for (std::size_t i = 1; i < parts; ++i) {
    const std::size_t to = count * i / parts;
    try {
      helpers.emplace_back(part, from, to);
    } catch (const std::system_error&) {
      break;
    }
    from = to;
  }
  part(from, count);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace kestov
