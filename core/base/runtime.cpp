#include "base/runtime.hpp"

#include <algorithm>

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

void Runtime::stop() {
  context_.stop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

unsigned Runtime::hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace kestov
