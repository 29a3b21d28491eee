// gRPC status codes: their names, the HTTP statuses they stand for, and the two error makers
// every gRPC operation reports through.
#include "engine/grpc.hpp"

#include <array>

#include <fmt/format.h>

namespace kestov::grpc {
namespace {

struct Code {
  std::string_view name;
  std::uint16_t http;
};

// The position in the table is the status code, so the order must stay as it is: code 5 gives
// "NotFound" and 404.
constexpr std::array<Code, 17> kCodes = {{
    {"Ok", 200},
    {"Cancelled", 499},
    {"Unknown", 500},
    {"InvalidArgument", 400},
    {"DeadlineExceeded", 504},
    {"NotFound", 404},
    {"AlreadyExists", 409},
    {"PermissionDenied", 403},
    {"ResourceExhausted", 429},
    {"FailedPrecondition", 400},
    {"Aborted", 409},
    {"OutOfRange", 400},
    {"Unimplemented", 501},
    {"Internal", 500},
    {"Unavailable", 503},
    {"DataLoss", 500},
    {"Unauthenticated", 401},
}};

constexpr int kUnknown = 2;

// Codes outside 0 to 16 read the kUnknown entry, so 17 or -1 gives "Unknown" and 500 and the index
// stays inside the table.
const Code& lookup(int code) {
  return kCodes[code >= 0 && code < int(kCodes.size()) ? code : kUnknown];
}

}  // namespace

// The view points at a string literal, so it stays valid after the call.
std::string_view code_name(int code) { return lookup(code).name; }

std::uint16_t http_status(int code) { return lookup(code).http; }

Error fail(std::string_view text) { return Error::message(fmt::format("gRPC: {}", text)); }

// Causes follow the message in their stored order: code 14, "down" and the cause "refused" give
// "gRPC: Unavailable: down: refused".
Error status_error(const Status& status) {
  std::string text = fmt::format("gRPC: {}: {}", code_name(status.code), status.message);
  for (const auto& cause : status.causes) text += ": " + cause;
  return Error::message(std::move(text));
}

}  // namespace kestov::grpc
