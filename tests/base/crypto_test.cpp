#include "base/crypto.hpp"

#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
// The engine swap below is the one way to make the generator fail on purpose.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

namespace kestov::crypto {
namespace {

using namespace std::string_view_literals;

TEST(CryptoSha256, MatchesKnownDigests) {
  struct Case { std::string_view in, hex; };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sha256_hex(c.in), c.hex);
    EXPECT_EQ(sha256(c.in).size(), 32u);
    EXPECT_EQ(hex(sha256(c.in)), c.hex);
  }
}

TEST(CryptoHex, RoundTripsAndRefusesBadDigits) {
  EXPECT_EQ(hex("\x00\x7f\xff"sv), "007fff");
  EXPECT_EQ(from_hex("007FfF").value(), "\x00\x7f\xff"sv);
  EXPECT_EQ(from_hex("").value(), "");
  for (std::string_view bad : {"0", "0g", "zz", "0 1"}) {
    SCOPED_TRACE(bad);
    auto decoded = from_hex(bad);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(to_string(decoded.error()), "invalid hex text");
  }
}

TEST(CryptoBase64, EncodesBothAlphabets) {
  struct Case { std::string_view in, standard, url; };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64(c.in), c.standard);
    EXPECT_EQ(base64url(c.in), c.url);
    EXPECT_EQ(from_base64(c.standard).value(), c.in);
    EXPECT_EQ(from_base64url(c.url).value(), c.in);
  }
}

TEST(CryptoBase64, RefusesMalformedText) {
  struct Case { std::string_view text; bool url; };
  const Case cases[] = {
      {"Zg", false},      // standard needs its padding
      {"Zg=", false},     // padding must complete the group
      {"Z", false},       // one digit holds no byte
      {"Zh==", false},    // leftover bits set: another text decodes to the same byte
      {"-__-", false},    // URL alphabet in standard text
      {"+//+", true},     // standard alphabet in URL text
      {"Zm 9v", false},
      {"===", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = c.url ? from_base64url(c.text) : from_base64(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(to_string(decoded.error()), "invalid base64 text");
  }
  EXPECT_EQ(from_base64url("Zg==").value(), "f");  // padding is optional, not forbidden
}

TEST(CryptoRandom, GivesDistinctBytesOfTheAskedLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto bytes = random_bytes(16);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 16u);
    seen.insert(*bytes);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(random_bytes(0).value(), "");
}

// A generator that always fails, installed for one scope.
class FailingGenerator {
 public:
  FailingGenerator() : old_(RAND_get_rand_method()) { RAND_set_rand_method(&failing_); }
  ~FailingGenerator() { RAND_set_rand_method(old_); }

 private:
  static int no_bytes(unsigned char*, int) { return 0; }
  static int no_status() { return 0; }
  const RAND_METHOD* old_;
  RAND_METHOD failing_{nullptr, no_bytes, nullptr, nullptr, no_bytes, no_status};
};

TEST(CryptoRandom, AFailingGeneratorIsAnErrorNotZeros) {
  {
    FailingGenerator failing;
    auto bytes = random_bytes(16);
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(to_string(bytes.error()).starts_with("random number generator failed: "));
  }
  EXPECT_TRUE(random_bytes(16));
}

}  // namespace
}  // namespace kestov::crypto
