#pragma once
// Puts a run's network settings (insecure mode, proxy, client certificate by host) onto the
// client of one HTTP send or token request.

#include <string_view>

#include "base/error.hpp"
#include "engine/http.hpp"
#include "model/network.hpp"

namespace kestov::network {

// Hosts that never go through the proxy.
inline constexpr std::string_view kNoProxy = "localhost,127.0.0.1,::1";
inline constexpr std::uint16_t kSocksPort = 1080;

// `client` with the settings applied. `url` (interpolated) only picks the client certificate,
// and is parsed only when there are certificates to pick from (its parse taken from `known`
// when that holds the same text); a request that presents one never follows redirects.
// Without a proxy setting the process environment's proxy variables stay in force.
[[nodiscard]] Result<http::Client> apply(const Network& settings, http::Client client,
                                         std::string_view url,
                                         const url::Parsed* known = nullptr);

}  // namespace kestov::network
