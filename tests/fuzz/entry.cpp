// The libFuzzer entry point of one fuzzer; KESTOV_FUZZ_TARGET names its target. AFL++'s driver
// (or libFuzzer, or a plain main replaying files) calls it once per input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/support/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kestov::fuzz::Target* target = [] {
    const auto* found = kestov::fuzz::find(KESTOV_FUZZ_TARGET);
    if (found == nullptr) std::abort();
    return found;
  }();
  target->run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
