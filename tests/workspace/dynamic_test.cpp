/*
 * Checks the `$name` values made at run time, the bounded random numbers beneath them and the UTC
 * time format. Real randomness can only be checked by form, so one test matches many draws against
 * patterns. The others swap in a byte source with a known result through `WithSource`: all-ones
 * bytes make each value predictable, and a failing source shows how errors come through. The
 * source is shared state, so it must be put back before the next test.
 */
#include "workspace/dynamic.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestov::dynamic {
namespace {

// Installs a byte source for one test and puts the system's back afterwards.
class WithSource {
 public:
  // `swap_source` returns the source it replaces, which is kept here for the destructor to
  // reinstall, even when an assertion leaves the test early.
  explicit WithSource(Source source) : previous_(swap_source(source)) {}
  ~WithSource() { swap_source(previous_); }

 private:
  Source previous_;
};

int all_ones(void* buffer, std::size_t length) {
  std::memset(buffer, 0xFF, length);
  return 0;
}

// Sets `errno` as a failing system call does, since the error text expected further down is built
// from it.
int broken(void*, std::size_t) {
  errno = EIO;
  return -1;
}

TEST(DynamicValue, EveryNameHasItsForm) {
  struct Case { std::string_view name, pattern; };
  const Case cases[] = {
      {"$guid", "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"},
      {"$randomUUID", "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"},
      {"$timestamp", "[1-9][0-9]*"},
      {"$isoTimestamp", "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"},
      {"$randomInt", "1000|[1-9][0-9]{0,2}|0"},
      {"$randomIP", "((25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\\.){3}"
                    "(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])"},
      {"$randomBoolean", "true|false"},
      {"$randomAlphaNumeric", "[a-z0-9]"},
      {"$randomColor", "red|blue|green|yellow|purple|orange|teal"},
      {"$randomWord", "river|amber|cloud|mango|pixel|summit|coral|ember|harbor"},
      {"$randomCity", "Jaipur|Mumbai|Delhi|Goa|Pune|London|Dubai|Tokyo|Paris"},
      {"$randomFirstName", "Asha|Ravi|Meera|Arjun|Nisha|Kabir|Sara|John|Maya|Leo"},
      {"$randomLastName", "Patel|Shah|Iyer|Khan|Rao|Smith|Das|Mehta|Lee|Garcia"},
      {"$randomFullName", "[A-Z][a-z]+ [A-Z][a-z]+"},
      {"$randomUserName", "[a-z]+(0|[1-9][0-9]{0,2})"},
      {"$randomEmail", "[a-z]+(0|[1-9][0-9]{0,3})@example\\.com"},
      {"$randomPhoneNumber", "9[0-9]{9}"},
  };
  // `regex_match` must cover the whole text, so stray characters at either end fail too. Fifty
  // draws per name give rare forms a chance to appear.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::regex pattern{std::string(c.pattern)};
    for (int draw = 0; draw < 50; ++draw) {
      auto text = value(c.name);
      ASSERT_TRUE(text);
      ASSERT_TRUE(std::regex_match(*text, pattern)) << *text;
    }
  }
}

// Names are matched exactly: the `$` is required, case counts, and a trailing space is not
// trimmed.
TEST(DynamicValue, OtherNamesHaveNoValue) {
  for (std::string_view name : {"", "$", "guid", "$GUID", "$Guid", "$randomint", "$guid ",
                                "$unknown", "randomInt"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(value(name));
  }
}

TEST(DynamicValue, IdentifiersAreFreshAndTimeIsNow) {
  EXPECT_NE(value("$guid"), value("$guid"));
  // Taken before the stamp, so the stamp cannot be smaller; the five seconds above allow for a
  // slow machine.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const long long stamp = std::stoll(*value("$timestamp"));
  EXPECT_GE(stamp, now);
  EXPECT_LE(stamp, now + 5);
}

// The draw is 18446744073709551615. Modulo 1001 it leaves 15, the `$randomInt`; modulo 36 it also
// leaves 15, which is `p` counting from `a` as 0; modulo 7 it leaves 1, the second colour. The
// last digits show directly in `kabir615`, `kabir1615` and the phone number, a 9 followed by
// 709551615. In the identifier the fixed version and variant bits turn two of the `f` digits into
// `4` and `b`.
TEST(DynamicValue, BytesMapToValuesByRemainder) {
  WithSource ones(&all_ones);  // every draw is 2^64 - 1
  struct Case { std::string_view name, expected; };
  const Case cases[] = {
      {"$guid", "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {"$randomInt", "15"},
      {"$randomIP", "255.255.255.255"},
      {"$randomBoolean", "true"},
      {"$randomAlphaNumeric", "p"},
      {"$randomColor", "blue"},
      {"$randomWord", "coral"},
      {"$randomCity", "Dubai"},
      {"$randomFirstName", "Kabir"},
      {"$randomLastName", "Smith"},
      {"$randomFullName", "Kabir Smith"},
      {"$randomUserName", "kabir615"},
      {"$randomEmail", "kabir1615@example.com"},
      {"$randomPhoneNumber", "9709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value(c.name), std::string(c.expected));
  }
}

TEST(DynamicValue, AFailingSourceGivesNoValueInsteadOfZeros) {
  WithSource failing(&broken);
  for (std::string_view name : {"$guid", "$randomUUID", "$randomInt", "$randomIP",
                                "$randomBoolean", "$randomFullName", "$randomEmail",
                                "$randomPhoneNumber"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(value(name));
  }
  EXPECT_TRUE(value("$timestamp"));  // needs no randomness
  // `value` only reports that there is none; `number` carries the reason.
  auto n = number(10);
  ASSERT_FALSE(n);
  EXPECT_EQ(to_string(n.error()), "random source failed: Input/output error");
}

TEST(DynamicNumber, RefusesAnEmptyRange) {
  auto zero = number(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(to_string(zero.error()), "a random number needs a bound above 0");
  // With a bound of 1 the only possible result is 0, so it can be compared exactly.
  EXPECT_EQ(number(1), 0u);
  EXPECT_FALSE(pick({}));
  const std::string_view one[] = {"only"};
  EXPECT_EQ(pick(one), "only");
}

// Digits below the millisecond are cut, not rounded: 59.999999 seconds stays `59.999` and does not
// roll into March. A time before 1970 is written as the epoch itself.
TEST(DynamicIsoTimestamp, WritesUtcToTheMillisecond) {
  using namespace std::chrono;
  struct Case { system_clock::time_point time; std::string_view expected; };
  const Case cases[] = {
      {system_clock::time_point(milliseconds(7)), "1970-01-01T00:00:00.007Z"},
      {system_clock::time_point(milliseconds(-1500)), "1970-01-01T00:00:00.000Z"},
      {sys_days(2024y / February / 29) + 23h + 59min + 59s + 999ms + 999us,
       "2024-02-29T23:59:59.999Z"},
      {sys_days(2000y / March / 1) + 1s, "2000-03-01T00:00:01.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(iso_timestamp(c.time), c.expected);
  }
}

}  // namespace
}  // namespace kestov::dynamic
