#pragma once
// The AI assistant's commands: questions to the user's provider, its keys in the keychain,
// the context text of a request, and the agent's proposals and their application.

#include <string_view>
#include <vector>

#include "ai/ai.hpp"
#include "desktop/dispatcher.hpp"

namespace kestov::secrets { class SecretStore; }

namespace kestov::desktop::assistant {

Body ai_ask(Context& context, Args args);
Result<Json> ai_has_key(Context& context, Args& args);
Result<Json> ai_set_key(Context& context, Args& args);
Result<Json> ai_context(Context& context, Args& args);
Body agent_propose(Context& context, Args args);
Result<Json> agent_apply(Context& context, Args& args);

// Keeps `values`, read from the secret store for a send, for ai_context to blank.
void remember_revealed(State& state, const std::vector<std::string>& values);

// The settings of one AI call.
using Provider = ai::Provider;

// The provider settings with the key stored under "ai\n" + the checked address. Fails with
// the address check's text or the keychain's; a missing key is no failure.
[[nodiscard]] Result<Provider> ai_key(std::string_view kind, std::string_view base_url,
                                      std::string_view model, secrets::SecretStore& store);

}  // namespace kestov::desktop::assistant
