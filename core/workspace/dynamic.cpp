/*
 * Produces the values of dynamic variables such as $guid or $randomInt, each made afresh when
 * asked for. `value` counts the request and hands the name to `made`, which picks a generator. The
 * random ones get their bytes through `fill` from one process-wide source that `swap_source` can
 * replace, while the two timestamps read the system clock. A failing source is an error in
 * `number` and `pick`, but becomes an empty optional by the time it leaves `value`.
 */
#include "workspace/dynamic.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"

namespace kestov::dynamic {
namespace {

constexpr std::string_view kColours[] = {"red", "blue", "green", "yellow", "purple", "orange",
                                         "teal"};
constexpr std::string_view kWords[] = {"river", "amber", "cloud", "mango", "pixel",
                                       "summit", "coral", "ember", "harbor"};
constexpr std::string_view kCities[] = {"Jaipur", "Mumbai", "Delhi", "Goa",  "Pune",
                                        "London", "Dubai",  "Tokyo", "Paris"};
constexpr std::string_view kFirstNames[] = {"Asha", "Ravi", "Meera", "Arjun", "Nisha",
                                            "Kabir", "Sara", "John", "Maya", "Leo"};
constexpr std::string_view kLastNames[] = {"Patel", "Shah", "Iyer", "Khan", "Rao",
                                           "Smith", "Das",  "Mehta", "Lee", "Garcia"};
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// getentropy gives 0 on success and refuses more than 256 bytes a call; the largest request here
// is 16.
int system_source(void* buffer, std::size_t length) { return getentropy(buffer, length); }

// Atomic so that a swap during a draw on another thread leaves that draw with either the old
// source or the new one.
std::atomic<Source> g_source{&system_source};

// Any result but 0 is a failure. The message is taken from errno, so a replacement source should
// set it before failing.
Result<void> fill(void* buffer, std::size_t length) {
  if (g_source.load()(buffer, length) != 0) {
    return fail(Error::message(fmt::format("random source failed: {}", std::strerror(errno))));
  }
  return {};
}

Result<std::uint64_t> draw() {
  std::uint64_t bits = 0;
  auto filled = fill(&bits, sizeof bits);
  if (!filled) return fail(filled.error());
  return bits;
}

std::optional<std::string> uuid() {
  std::array<unsigned char, 16> bytes{};
  if (!fill(bytes.data(), bytes.size())) return std::nullopt;
  // Fixes the bits that mark a random, version 4 UUID: the high half of byte 6 becomes 4 and the
  // top two bits of byte 8 become 10. For example 0xAB turns into 0x4B, and 0xFF into 0xBF.
  bytes[6] = static_cast<unsigned char>(0x40 | (bytes[6] & 0x0F));
  bytes[8] = static_cast<unsigned char>(0x80 | (bytes[8] & 0x3F));
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

// Each part takes a whole random byte, 0 to 255, with no range left out, so private and loopback
// addresses can come up.
std::optional<std::string> address() {
  std::array<unsigned char, 4> bytes{};
  if (!fill(bytes.data(), bytes.size())) return std::nullopt;
  return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::optional<std::string> from_table(std::span<const std::string_view> table) {
  auto entry = pick(table);
  if (!entry) return std::nullopt;
  return *std::move(entry);
}

// A lower-cased first name followed by a random number below `bound`.
std::optional<std::string> name_with_number(std::uint64_t bound, std::string_view suffix) {
  auto first = pick(kFirstNames);
  if (!first) return std::nullopt;
  auto n = number(bound);
  if (!n) return std::nullopt;
  return fmt::format("{}{}{}", text::ascii_lower(*first), *n, suffix);
}

std::optional<std::string> full_name() {
  auto first = pick(kFirstNames);
  if (!first) return std::nullopt;
  auto last = pick(kLastNames);
  if (!last) return std::nullopt;
  return fmt::format("{} {}", *first, *last);
}

// Calls `format` only once a number below `bound` has been drawn, so the callers' lambdas need no
// failure path.
template <class Format>
std::optional<std::string> with_number(std::uint64_t bound, Format format) {
  auto n = number(bound);
  if (!n) return std::nullopt;
  return format(*n);
}

std::optional<std::string> timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock set before 1970 gives 0, not a negative number.
  return fmt::format("{}", seconds < 0 ? 0 : seconds);
}

}  // namespace

// Answers 0 to `bound` - 1; a zero bound is refused first because the remainder would be
// undefined. Bits of 2007 with a bound of 1001 give 5. The remainder favours low results slightly,
// by an amount too small to notice for the bounds used here, as 64 bits are drawn.
Result<std::uint64_t> number(std::uint64_t bound) {
  if (bound == 0) return fail(Error::message("a random number needs a bound above 0"));
  auto bits = draw();
  if (!bits) return fail(bits.error());
  return *bits % bound;
}

// An empty table fails through the zero bound in `number`, so the index is always within the
// table.
Result<std::string> pick(std::span<const std::string_view> table) {
  auto index = number(table.size());
  if (!index) return fail(index.error());
  return std::string(table[*index]);
}

std::string iso_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(time.time_since_epoch());
  if (ms.count() < 0) ms = milliseconds(0);
  // Splits the time into whole days for the date and a rest for the clock. 90061001 ms is day 1
  // with 3661001 ms left, giving 1970-01-02T01:01:01.001Z. Times before 1970 were raised to 0
  // above.
  const auto day = floor<days>(ms);
  const year_month_day date{sys_days(day)};
  const hh_mm_ss clock{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

namespace {

// A plain tally that orders no other memory, so relaxed access is enough.
std::atomic<std::uint64_t> asked{0};

// Names match exactly, case included. An unknown name and a failed random source both give an
// empty optional, so callers cannot tell them apart.
std::optional<std::string> made(std::string_view name) {
  if (name == "$guid" || name == "$randomUUID") return uuid();
  if (name == "$timestamp") return timestamp();
  if (name == "$isoTimestamp") return iso_timestamp(std::chrono::system_clock::now());
  if (name == "$randomInt") {
    // The bound is exclusive, so 1000 is the largest result.
    return with_number(1001, [](std::uint64_t n) { return fmt::format("{}", n); });
  }
  if (name == "$randomIP") return address();
  if (name == "$randomBoolean") {
    return with_number(2, [](std::uint64_t n) { return std::string(n ? "true" : "false"); });
  }
  if (name == "$randomAlphaNumeric") {
    return with_number(kAlphabet.size(),
                       [](std::uint64_t n) { return std::string(1, kAlphabet[n]); });
  }
  if (name == "$randomColor") return from_table(kColours);
  if (name == "$randomWord") return from_table(kWords);
  if (name == "$randomCity") return from_table(kCities);
  if (name == "$randomFirstName") return from_table(kFirstNames);
  if (name == "$randomLastName") return from_table(kLastNames);
  if (name == "$randomFullName") return full_name();
  if (name == "$randomUserName") return name_with_number(1000, "");
  if (name == "$randomEmail") return name_with_number(10000, "@example.com");
  if (name == "$randomPhoneNumber") {
    // Padding to nine digits keeps the length at ten: 42 gives "9000000042".
    return with_number(1000000000, [](std::uint64_t n) { return fmt::format("9{:09}", n); });
  }
  return std::nullopt;
}

}  // namespace

// Returns the source that was in use, so a caller can put it back later; null restores the system
// source.
Source swap_source(Source source) {
  return g_source.exchange(source ? source : &system_source);
}

std::optional<std::string> value(std::string_view name) {
  // Counted before the name is looked up, so unknown "$" names and failed draws count too.
  if (name.starts_with('$')) asked.fetch_add(1, std::memory_order_relaxed);
  return made(name);
}

std::uint64_t asked_for() { return asked.load(std::memory_order_relaxed); }

}  // namespace kestov::dynamic
