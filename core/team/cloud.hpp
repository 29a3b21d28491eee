#pragma once
// The client of a team account server: the address rule for such a server, the live sync
// address of one of its teams, and the one JSON exchange every account call makes. Only the
// desktop calls it; the account token it is given comes from the keychain and goes only to the
// server it belongs to.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kestov::cloud {

// The whole exchange of one account call, from sending to the last byte of the answer.
inline constexpr std::chrono::milliseconds kRequestTimeLimit{30'000};
// The longest reply body an account call reads; a longer one fails the call. Account replies
// are lists of teams and people, far smaller.
inline constexpr std::uint64_t kMaxReplyBytes = 16ull << 20;  // 16 MiB

// The server's origin ("https://host[:port]"), lower case, without path, query, fragment or
// user information; "https://" is assumed without a scheme. https for any host, http only for
// this machine, so a password or token never crosses a network in the clear.
[[nodiscard]] Result<std::string> check_url(std::string_view address);

// "wss://host/sync/TEAM" for an https server, "ws://…" for an http one; `team` is hexadecimal
// and keeps its case.
[[nodiscard]] Result<std::string> sync_url(std::string_view server, std::string_view team);

// One call: `method` on `server` + `path`, with "Bearer TOKEN" when a token is given and the
// body as compact JSON when one is given. Answers the reply's JSON value when the status is 2xx
// and the body is JSON other than null; otherwise fails with the server's `error` text or
// "the server answered …". Redirects are never followed, since every call carries a password or
// a token; one to another origin fails and names that origin.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>> request(
    std::optional<std::string> token, std::string server, std::string path,
    std::optional<nlohmann::json> body, std::string method);

// The keychain account of a server origin's account token.
std::string token_account(std::string_view server);

}  // namespace kestov::cloud
