#pragma once
// The OAuth 2 browser login of `oauth2code` requests: `oauth_login` signs in through the
// system browser with PKCE and a loopback redirect, and stores the tokens in the secret
// store; `oauth_status` tells whether tokens are stored, `oauth_logout` forgets them.
// `oauth_cancel` (commands.hpp) ends a login that waits for the browser.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "desktop/dispatcher.hpp"

namespace kestov::desktop {

// A redirect port a login just gave up is free again within moments: a new login retries its
// checks this often before it answers with the last failure.
inline constexpr int kLoginTries = 11;
inline constexpr std::chrono::milliseconds kLoginRetryPause{100};

namespace commands {

boost::asio::awaitable<Result<Json>> oauth_status(Context& context, Args args);
boost::asio::awaitable<Result<Json>> oauth_logout(Context& context, Args args);
boost::asio::awaitable<Result<Json>> oauth_login(Context& context, Args args);

}  // namespace commands
}  // namespace kestov::desktop
