/*
 * Checks that `to_string` turns each kind of error into its prefix and payload, with a plain
 * message standing alone, and that an I/O error built from a system code shows that code too.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace kestov {
namespace {

TEST(ErrorText, EachKindPrefixesItsPayload) {
  struct Case { Error error; std::string text; };
  const Case cases[] = {
      {Error::method("get me"), "invalid method: get me"},
      {Error::request("builder error"), "request failed: builder error"},
      {Error::parse(""), "parse error: "},
      {Error::message(""), ""},
      {Error::message("the environment needs a name"), "the environment needs a name"},
      {Error::io(std::string("stream closed")), "io error: stream closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(c.error), c.text);
  }
}

TEST(ErrorText, IoShowsTheSystemWordsAndTheCode) {
  const Error missing = Error::io(std::error_code(ENOENT, std::system_category()));
  // `strerror` supplies the expected words, so the literal fixes just the layout and ENOENT's
  // number, 2.
  EXPECT_EQ(to_string(missing),
            std::string("io error: ") + std::strerror(ENOENT) + " (os error 2)");
  EXPECT_EQ(missing.kind(), Error::Kind::Io);
}

}  // namespace
}  // namespace kestov
