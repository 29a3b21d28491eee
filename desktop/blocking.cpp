/*
 * Holds the one thread pool shared by all blocking work, built on first use.
 */
#include "desktop/blocking.hpp"

namespace kestov::desktop {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(kBlockingThreads);
  return pool;
}

}  // namespace kestov::desktop
