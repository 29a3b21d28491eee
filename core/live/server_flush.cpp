/*
 * Blocks the calling thread and repeats a failed journal flush until one succeeds.
 */
#include "live/server_flush.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

namespace kestov::live::server {

void sync_until_done(const Journal::Pending& pending, const std::filesystem::path& folder) {
  for (bool told = false;;) {
    auto flushed = Journal::sync(pending);
    if (flushed) break;
    if (!told) {
      fmt::print(stderr, "cannot flush {} to disk ({}); trying again\n", folder.string(),
                 to_string(flushed.error()));
      told = true;
    }
    // Without this pause a failing disk would make the loop spin; with it, there are at most about
    // ten tries a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace kestov::live::server
