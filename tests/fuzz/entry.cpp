// The libFuzzer entry point of one fuzzer; KESTOV_FUZZ_TARGET names its target. With
// KESTOV_FUZZ_MAIN a plain main() calls it once per file argument, or once on standard input
// without arguments: that is how afl-fuzz (forkserver mode) and a person replaying a finding
// run it. A libFuzzer-style driver can link the entry point without that main.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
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

#ifdef KESTOV_FUZZ_MAIN
namespace {
void run_on(std::istream& in) {
  const std::string input(std::istreambuf_iterator<char>(in), {});
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    run_on(std::cin);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    run_on(file);
  }
  return 0;
}
#endif
