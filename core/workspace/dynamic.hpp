#pragma once
// Built-in "$" names that interpolation fills with fresh identifiers, times and random values.
// Stateless apart from the byte source, which tests may swap; safe on any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestov::dynamic {

// The value of one of the built-in names (the leading "$" included, already trimmed), made
// afresh on every call. Absent for every other name, and also when the random source fails:
// a reference then stays as written instead of taking a predictable value such as a zero UUID.
std::optional<std::string> value(std::string_view name);

// How many times the process has asked for a "$" name so far (failed asks included). A text
// interpolated with no change in this count came out as it will every time.
std::uint64_t asked_for();

// A random number below `bound` (plain remainder of 64 random bits). Fails when the random
// source fails or when `bound` is 0.
[[nodiscard]] Result<std::uint64_t> number(std::uint64_t bound);

// A copy of a random entry of `table`; fails when the table is empty or the source fails.
[[nodiscard]] Result<std::string> pick(std::span<const std::string_view> table);

// `time` as UTC "YYYY-MM-DDTHH:MM:SS.mmmZ", truncated to milliseconds; times before 1970 read
// as 1970-01-01T00:00:00.000Z.
std::string iso_timestamp(std::chrono::system_clock::time_point time);

// Where random bytes come from: fills `length` bytes (at most 256) and returns 0, or -1 with
// errno set, like getentropy. Tests install a failing one to check that failures surface.
using Source = int (*)(void* buffer, std::size_t length);
// Installs `source` (nullptr restores getentropy) and returns the one it replaces.
Source swap_source(Source source);

}  // namespace kestov::dynamic
