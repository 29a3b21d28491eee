#pragma once
// The AI assistant's commands: questions to the user's provider, its keys in the keychain,
// the context text of a request, and the agent's proposals and their application.

#include <boost/asio/awaitable.hpp>

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::assistant {

boost::asio::awaitable<Result<Json>> ai_ask(Context& context, Args args);
Result<Json> ai_has_key(Context& context, Args& args);
Result<Json> ai_set_key(Context& context, Args& args);
Result<Json> ai_context(Context& context, Args& args);
Result<Json> agent_apply(Context& context, Args& args);

}  // namespace kestov::desktop::assistant
