#include "base/runtime.hpp"

#include <algorithm>

namespace kestov {

Runtime::Runtime() : context_(static_cast<int>(size())), busy_(context_.get_executor()) {
  const unsigned count = size();
  threads_.reserve(count);
  try {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { context_.run(); });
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

unsigned Runtime::size() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace kestov
