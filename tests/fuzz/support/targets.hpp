#pragma once
// The fuzz targets: each feeds one reader of outside text with arbitrary bytes. A target returns
// normally for any input, valid or not; a crash, a hang, a sanitizer report or a broken
// round trip (it aborts) is a finding. Built into the fuzzers (entry.cpp) and into the test
// that replays kept crash inputs.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestov::fuzz {

struct Target {
  std::string_view name;
  void (*run)(std::string_view input);
};

std::span<const Target> targets();

// The target of that name, or nullptr.
const Target* find(std::string_view name);

}  // namespace kestov::fuzz
