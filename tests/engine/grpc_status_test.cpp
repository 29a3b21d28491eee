/*
 * Checks the small conversions of the gRPC layer by direct calls, without a server: status codes
 * to names and HTTP statuses, statuses to error texts, and request headers to metadata. Most
 * checks run from tables, with a trace that names the failing row.
 */
#include "engine/grpc.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestov::grpc {
namespace {

// Numbers outside 0 to 16, such as 42 and -1, are treated like code 2: "Unknown" and 500.
TEST(GrpcStatus, EveryCodeHasItsNameAndHttpStatus) {
  struct Case { int code; std::string_view name; std::uint16_t http; };
  const Case cases[] = {
      {0, "Ok", 200},
      {1, "Cancelled", 499},
      {2, "Unknown", 500},
      {3, "InvalidArgument", 400},
      {4, "DeadlineExceeded", 504},
      {5, "NotFound", 404},
      {6, "AlreadyExists", 409},
      {7, "PermissionDenied", 403},
      {8, "ResourceExhausted", 429},
      {9, "FailedPrecondition", 400},
      {10, "Aborted", 409},
      {11, "OutOfRange", 400},
      {12, "Unimplemented", 501},
      {13, "Internal", 500},
      {14, "Unavailable", 503},
      {15, "DataLoss", 500},
      {16, "Unauthenticated", 401},
      {42, "Unknown", 500},
      {-1, "Unknown", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(code_name(c.code), c.name);
    EXPECT_EQ(http_status(c.code), c.http);
  }
}

// Causes follow the message in order, each after ": ". An unlisted code still keeps its message.
TEST(GrpcStatus, ErrorsCarryThePrefixNameMessageAndCauses) {
  EXPECT_EQ(to_string(status_error({5, "no such order", {}})), "gRPC: NotFound: no such order");
  EXPECT_EQ(to_string(status_error({14, "down", {"socket closed", "reset by peer"}})),
            "gRPC: Unavailable: down: socket closed: reset by peer");
  EXPECT_EQ(to_string(status_error({42, "odd", {}})), "gRPC: Unknown: odd");
  const auto made = fail("choose a method first");
  EXPECT_EQ(made.kind(), Error::Kind::Message);
  EXPECT_EQ(to_string(made), "gRPC: choose a method first");
}

// Six headers go in and three come out: te, host and content-type are dropped whatever their case.
// Repeated keys both stay, in order, and a tab or an empty value is allowed.
TEST(GrpcMetadata, KeysAreLoweredFilteredAndChecked) {
  auto made = metadata({{"X-Trace", "a"}, {"TE", "trailers"}, {"Host", "h"},
                        {"content-type", "x"}, {"x-trace", "b\tc"}, {"Auth_Key.v2", ""}});
  ASSERT_TRUE(made) << to_string(made.error());
  const http::Headers expected = {{"x-trace", "a"}, {"x-trace", "b\tc"}, {"auth_key.v2", ""}};
  EXPECT_EQ(*made, expected);

  struct Case { std::string key, value, text; };
  // A "-bin" key is refused in either case, as is an empty key; a newline or 0x7f spoils the
  // value.
  const Case cases[] = {
      {"x-trace-bin", "a", "gRPC: invalid gRPC metadata key name"},
      {"X-Data-BIN", "a", "gRPC: invalid gRPC metadata key name"},
      {"bad key", "a", "gRPC: invalid gRPC metadata key name"},
      {"", "a", "gRPC: invalid gRPC metadata key name"},
      {"x-value", "line\nbreak", "gRPC: failed to parse metadata value"},
      {"x-value", "\x7f", "gRPC: failed to parse metadata value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    auto refused = metadata({{c.key, c.value}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), c.text);
  }
}

}  // namespace
}  // namespace kestov::grpc
