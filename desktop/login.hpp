#pragma once
// The OAuth 2 browser login of `oauth2code` requests: `oauth_login` signs in through the
// system browser with PKCE and a loopback redirect, and stores the tokens in the secret
// store; `oauth_status` tells whether tokens are stored, `oauth_logout` forgets them.
// `oauth_cancel` ends a login that waits for the browser.

#include <chrono>

#include "desktop/dispatcher.hpp"

namespace kestov::desktop {

// A redirect port a login just gave up is free again within moments: a new login retries its
// checks this often before it answers with the last failure.
inline constexpr int kLoginTries = 11;
inline constexpr std::chrono::milliseconds kLoginRetryPause{100};

struct LoggingIn;

namespace login {

Body oauth_status(Context& context, Args args);
Body oauth_logout(Context& context, Args args);
Body oauth_login(Context& context, Args args);
// No arguments: ends the login that waits for the browser, if any; answers null.
Result<Json> oauth_cancel(Context& context, Args& args);

// Takes the pending login's cancel flag out of its slot (leaving it empty) and raises it;
// nothing when no login is pending.
void cancel_login(LoggingIn& logging_in);

}  // namespace login
}  // namespace kestov::desktop
