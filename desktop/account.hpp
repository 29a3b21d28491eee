#pragma once
// The team account commands: sign in and out of a team account server, the calls the
// interface makes on it, and the live sync address of a team. The account token lives only in
// the keychain, under the server's origin.

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::account {

Body account_sign_in(Context& context, Args args);
Body account_sign_out(Context& context, Args args);
Body account_call(Context& context, Args args);
Result<Json> account_sync_url(Context& context, Args& args);

}  // namespace kestov::desktop::account
