/*
 * Carries out the interface's AI commands: single questions, key storage, the context text for a
 * request, and agent runs with a separate call to apply changes. The commands read their arguments
 * first; ai_ask and agent_propose then get a provider from ai_key before they await an answer.
 * Keys are filed under the address as ai::check_url returns it, so storing, testing and using a
 * key must all go through that check. The revealed values are shared state behind a lock:
 * remember_revealed fills the list and ai_context copies it.
 */
#include "desktop/assistant.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/agent.hpp"
#include "ai/ai.hpp"
#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "desktop/records.hpp"
#include "desktop/state.hpp"
#include "engine/response.hpp"
#include "model/request.hpp"
#include "workspace/secrets.hpp"

namespace kestov::desktop::assistant {
namespace {

namespace asio = boost::asio;

Result<std::string> kind_from(const tree::Node& node) {
  auto kind = decode::text(node);
  if (!kind) return kind;
  if (*kind != ai::kAnthropic && *kind != ai::kOpenAi) {
    return fail(decode::error_at(
        "unknown variant " + decode::quoted(*kind) + ", expected `anthropic` or `openai`", node));
  }
  return kind;
}

// The response reader takes JSON text, so the node is turned into a value and dumped to text
// before it is read.
Result<http::Response> response_from(const tree::Node& node) {
  return http::response_from_json(json::dump(json::to_value(node)));
}

// A command's `kind`, `baseUrl` and `model` arguments, as read, before any check of them.
struct Chosen {
  std::string kind, base_url, model;
};

// Has the shape of an Args::read reader, so a command can list it first and have these three keys
// read, and their faults reported, before its own.
Result<Chosen> chosen(Args& args) {
  auto given = args.read(arg::required("kind", kind_from), arg::text("baseUrl"),
                         arg::text("model"));
  if (!given) return fail(std::move(given).error());
  auto& [kind, base_url, model] = *given;
  return Chosen{std::move(kind), std::move(base_url), std::move(model)};
}

// One malformed item fails the whole list, so a caller never sees part of it; an empty sequence
// gives an empty list.
Result<std::vector<agent::Change>> changes_from(const tree::Node& node) {
  const Json value = json::to_ordered(node);
  if (!value.is_array()) return fail(decode::invalid_type(node, "a sequence"));
  std::vector<agent::Change> changes;
  for (const Json& item : value) {
    auto change = agent::change_from_json(item);
    if (!change) return fail(std::move(change).error());
    changes.push_back(std::move(*change));
  }
  return changes;
}

}  // namespace

asio::awaitable<Result<Json>> ai_ask(Context& context, Args args) {
  // Every argument is read before the body's first step, the address check and the keychain,
  // so a call that lacks one is told so whatever state the keychain is in.
  auto given = args.read(chosen, arg::text("system"), arg::text("prompt"));
  if (!given) co_return fail(std::move(given).error());
  auto& [settings, system, prompt] = *given;
  auto provider = ai_key(settings.kind, settings.base_url, settings.model, context.secrets);
  if (!provider) co_return fail(std::move(provider).error());
  // Copied here because the provider is moved into the call below, while answer_text still needs
  // the kind afterwards.
  const std::string kind = provider->kind;
  auto body = ai::ask_body(*provider, system, prompt);
  auto answer = co_await ai::call(std::move(*provider), std::move(body));
  if (!answer) co_return fail(std::move(answer).error());
  auto text = ai::answer_text(kind, *answer);
  if (!text) co_return fail(std::move(text).error());
  co_return Json(std::move(*text));
}

Result<Json> ai_has_key(Context& context, Args& args) {
  auto base_url = args.text("baseUrl");
  if (!base_url) return fail(std::move(base_url).error());
  auto checked = ai::check_url(*base_url);
  if (!checked) return fail(std::move(checked).error());
  // The checked address names the account, so an address typed with a trailing "/" finds the same
  // key as one without. The key itself is not returned, only whether there is one.
  auto key = context.secrets.get(ai::key_account(*checked));
  if (!key) return fail(std::move(key).error());
  return Json(key->has_value());
}

Result<Json> ai_set_key(Context& context, Args& args) {
  auto given = args.read(arg::text("baseUrl"), arg::text("key"));
  if (!given) return fail(std::move(given).error());
  const auto& [base_url, key] = *given;
  auto checked = ai::check_url(base_url);
  if (!checked) return fail(std::move(checked).error());
  const std::string account = ai::key_account(*checked);
  const std::string_view trimmed = text::trim(key);
  // A blank key means removal: "  " clears the stored key, while " abc " stores "abc".
  auto done = trimmed.empty() ? context.secrets.remove(account)
                              : context.secrets.set(account, trimmed);
  if (!done) return fail(std::move(done).error());
  return Json(nullptr);
}

Result<Json> ai_context(Context& context, Args& args) {
  auto given = args.read(arg::request("request"), arg::optional("response", response_from));
  if (!given) return fail(std::move(given).error());
  const auto& [request, response] = *given;
  std::vector<std::string> known;
  {
    // The lock covers only the copy, so building the context does not hold up remember_revealed.
    std::lock_guard held(context.state.revealed.lock);
    known = context.state.revealed.values;
  }
  return Json(ai::context(request, response ? &*response : nullptr, known));
}

// Appends the values not yet kept, then drops the oldest ones beyond the limit. A value that is
// already kept stays where it is, so the order is that of first being added.
void remember_revealed(State& state, const std::vector<std::string>& values) {
  std::lock_guard held(state.revealed.lock);
  std::vector<std::string>& kept = state.revealed.values;
  for (const std::string& value : values) {
    if (std::ranges::find(kept, value) != kept.end()) continue;
    kept.push_back(value);
  }
  if (kept.size() > RevealedSlot::kMaxRevealed) {
    // The size check above keeps the end iterator of this range from falling before begin. With a
    // limit of 3, the list a, b, c, d, e would lose a and b.
    kept.erase(kept.begin(), kept.end() - RevealedSlot::kMaxRevealed);
  }
}

// Fails on the same address and keychain errors as ai_ask, before the agent starts.
asio::awaitable<Result<Json>> agent_propose(Context& context, Args args) {
  auto given = args.read(chosen, arg::text("dir"), arg::text("instruction"));
  if (!given) co_return fail(std::move(given).error());
  auto& [settings, dir, instruction] = *given;
  auto provider = ai_key(settings.kind, settings.base_url, settings.model, context.secrets);
  if (!provider) co_return fail(std::move(provider).error());
  auto reply = co_await agent::run(std::move(*provider), std::move(dir), std::move(instruction));
  if (!reply) co_return fail(std::move(reply).error());
  co_return records::to_json(*reply);
}

// The changes come from the caller's arguments; nothing is remembered here from agent_propose.
Result<Json> agent_apply(Context&, Args& args) {
  // Read whole before anything is written: a malformed change refuses the whole call.
  auto given = args.read(arg::text("dir"), arg::required("changes", changes_from));
  if (!given) return fail(std::move(given).error());
  const auto& [dir, changes] = *given;
  return records::to_json(agent::apply(dir, changes));
}

// An address with no stored key is not a failure here: the Provider then carries an absent key.
// Only a refused address or a failing store gives an error, and kind and model pass through
// unchecked.
Result<Provider> ai_key(std::string_view kind, std::string_view base_url, std::string_view model,
                        secrets::SecretStore& store) {
  auto checked = ai::check_url(base_url);
  if (!checked) return fail(std::move(checked).error());
  auto key = store.get(ai::key_account(*checked));
  if (!key) return fail(std::move(key).error());
  return Provider{std::string(kind), std::string(base_url), std::string(model), std::move(*key)};
}

}  // namespace kestov::desktop::assistant
