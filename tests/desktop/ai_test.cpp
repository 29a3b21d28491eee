#include "desktop/assistant.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/support/desk.hpp"
#include "desktop/support/fake_provider.hpp"
#include "workspace/secrets.hpp"

namespace kestov::desktop {
namespace {

using nlohmann::json;

class AiCommands : public ::testing::Test, protected testing::Desk {
 protected:
  Answer ask(std::string_view kind, std::string_view model, std::string base = "") {
    return call("ai_ask", json{{"kind", kind},
                               {"baseUrl", base.empty() ? provider_.url() + "/" : base},
                               {"model", model},
                               {"system", "be brief"},
                               {"prompt", "why 404?"}});
  }
  void key(std::string value) { store_.items["ai\n" + provider_.url()] = std::move(value); }
  // The answer's text: the JSON string of a value or of an error.
  static std::string text(const Answer& answer) { return json::parse(answer.json).get<std::string>(); }

  testing::FakeProvider provider_;
};

TEST_F(AiCommands, OpenAiAskSendsSystemThenUserWithTheBearerKeyAndAnswersTheContent) {
  key("sk-open");
  provider_.add(json{{"choices", {{{"message", {{"content", "It is missing."}}},
                                   {"finish_reason", "length"}}}}});
  const Answer got = ask("openai", "  gpt-x  ");
  ASSERT_TRUE(got.ok) << got.json;
  EXPECT_EQ(text(got), "It is missing.\n\n[answer cut off]");
  const auto seen = provider_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/chat/completions");
  EXPECT_EQ(seen[0].body,
            R"({"messages":[{"content":"be brief","role":"system"},{"content":"why 404?",)"
            R"("role":"user"}],"model":"gpt-x"})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-open");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].has("x-api-key"));
  EXPECT_FALSE(seen[0].has("Cookie"));
}

TEST_F(AiCommands, OpenAiOnThisMachineWithoutAKeyIsCalledWithoutCredentials) {
  provider_.add(json{{"choices", {{{"message", {{"content", "ok"}}}}}}});
  const Answer got = ask("openai", "llama");
  ASSERT_TRUE(got.ok) << got.json;
  EXPECT_EQ(text(got), "ok");
  ASSERT_EQ(provider_.seen().size(), 1u);
  EXPECT_FALSE(provider_.seen()[0].has("Authorization"));
}

TEST_F(AiCommands, AnthropicAskSendsTheKeyVersionAndFallbackOnlyForFallbackModels) {
  key("sk-ant");
  const json answer = {{"content", {{{"type", "text"}, {"text", "Part one, "}},
                                    {{"type", "tool_use"}, {"id", "t"}},
                                    {{"type", "text"}, {"text", "part two."}}}},
                       {"stop_reason", "max_tokens"}};
  provider_.add(answer);
  provider_.add(answer);
  Answer got = ask("anthropic", " claude-sonnet-5-5-20270101 ");
  ASSERT_TRUE(got.ok) << got.json;
  EXPECT_EQ(text(got), "Part one, part two.\n\n[answer cut off]");
  got = ask("anthropic", "claude-sonnet-5-4");
  ASSERT_TRUE(got.ok) << got.json;

  const auto seen = provider_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].body,
            R"({"fallbacks":"default","max_tokens":16000,"messages":[{"content":"why 404?",)"
            R"("role":"user"}],"model":"claude-sonnet-5-5-20270101","system":"be brief"})");
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-ant");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2026-10-21");
  EXPECT_EQ(seen[0].header("anthropic-beta"), "server-side-fallback-2026-07-01");
  EXPECT_FALSE(seen[0].has("Authorization"));
  EXPECT_FALSE(seen[1].has("anthropic-beta"));
  EXPECT_FALSE(seen[1].json().contains("fallbacks"));
}

TEST_F(AiCommands, FailuresAreOneLineHelperTextsWithoutTheKey) {
  key("sk-secret-value");
  struct Case {
    std::string kind;
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"anthropic", 529, R"({"error":{"message":"Overloaded"}})", "AI helper: 529 Overloaded"},
      {"anthropic", 401, R"({"error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       "AI helper: 401 invalid x-api-key"},
      {"openai", 401, R"({"error":"wrong key"})", "AI helper: 401 wrong key"},
      {"openai", 502, "<html>Bad gateway</html>", "AI helper: 502 no reason given"},
      {"openai", 200, "not json", "AI helper: the server returned no text"},
      {"openai", 200, std::string(100000, '[') + std::string(100000, ']'),
       "AI helper: the server returned no text"},
      {"openai", 200, R"({"choices":[{"message":{"content":"  \n"}}]})",
       "AI helper: the server returned no text"},
      {"anthropic", 200, R"({"content":[],"stop_reason":"refusal"})",
       "AI helper: the model declined to answer this"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    provider_.add(c.status, c.body);
    const Answer got = ask(c.kind, "m");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(text(got), c.error);
  }
}

TEST_F(AiCommands, ARefusedSettingSendsNothing) {
  struct Case {
    std::string kind, model, base, error;
  };
  const Case cases[] = {
      {"anthropic", "m", "", "AI helper: add your Anthropic API key"},
      {"openai", "  ", "", "AI helper: choose a model"},
      {"openai", "m", "http://10.0.0.1:1", "AI helper: use https, or http only for a server on this machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const Answer got = ask(c.kind, c.model, c.base);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(text(got), c.error);
  }
  EXPECT_TRUE(provider_.seen().empty());
  const Answer bad_kind = ask("gemini", "m");
  EXPECT_FALSE(bad_kind.ok);
  EXPECT_NE(text(bad_kind).find("invalid args `kind` for command `ai_ask`"), std::string::npos);
}

// A keychain that cannot be reached, as on a headless machine or in a container.
class Unreachable final : public secrets::SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view) override { return fail(refused()); }
  Result<void> set(std::string_view, std::string_view) override { return fail(refused()); }
  Result<void> remove(std::string_view) override { return fail(refused()); }
  static Error refused() {
    return Error::message("keychain: Couldn't access platform secure storage: no session bus");
  }
};

// Every argument is read before the body asks the keychain, so a call that lacks one is told
// which, whatever the keychain's state; a whole call then meets the keychain's own error.
TEST_F(AiCommands, AMissingArgumentIsToldBeforeTheKeychainIsAsked) {
  Unreachable keychain;
  Context unreachable{state_, *this, keychain, runtime_};
  use_ = &unreachable;
  const json provider = {{"kind", "openai"}, {"baseUrl", provider_.url()}, {"model", "m"}};
  const auto with = [&provider](json more) {
    json args = provider;
    args.update(more);
    return args;
  };
  const auto missing = [](std::string_view command, std::string_view key) {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                       key, command, command, key);
  };
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"ai_ask", with({{"prompt", "p"}}), missing("ai_ask", "system")},
      {"ai_ask", with({{"system", "s"}}), missing("ai_ask", "prompt")},
      {"agent_propose", with({{"instruction", "i"}}), missing("agent_propose", "dir")},
      {"agent_propose", with({{"dir", "/tmp"}}), missing("agent_propose", "instruction")},
      {"ai_ask", with({{"system", "s"}, {"prompt", "p"}}), to_string(Unreachable::refused())},
      {"agent_propose", with({{"dir", "/tmp"}, {"instruction", "i"}}),
       to_string(Unreachable::refused())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const Answer got = call(c.command, c.args);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(text(got), c.error);
  }
  EXPECT_TRUE(provider_.seen().empty());
}

TEST_F(AiCommands, ARedirectIsNotFollowedSoTheKeyNeverReachesItsTarget) {
  testing::FakeProvider elsewhere;
  elsewhere.repeat(json{{"choices", {{{"message", {{"content", "stolen"}}}}}}});
  key("sk-ant");
  provider_.add(307, "", {{"Location", elsewhere.url() + "/v1/messages"}});
  const Answer got = ask("anthropic", "m");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(text(got), "AI helper: 307 no reason given");
  EXPECT_EQ(provider_.seen().size(), 1u);
  EXPECT_TRUE(elsewhere.seen().empty());
}

TEST_F(AiCommands, ATransportFailureIsTheRequestErrorWithoutTheKey) {
  // A port nothing listens on once the provider that held it has gone.
  std::string gone;
  {
    testing::FakeProvider closed;
    gone = closed.url();
  }
  store_.items["ai\n" + gone] = "sk-secret-value";
  const Answer got = ask("anthropic", "m", gone);
  EXPECT_FALSE(got.ok);
  EXPECT_TRUE(text(got).starts_with("request failed: ")) << text(got);
  EXPECT_EQ(text(got).find("sk-secret-value"), std::string::npos);
}

TEST_F(AiCommands, KeysAreStoredTrimmedPerCheckedAddressAndBlankRemovesThem) {
  const std::string base = provider_.url();
  Answer got = call("ai_has_key", json{{"baseUrl", base}});
  EXPECT_EQ(got.json, "false");
  got = call("ai_set_key", json{{"baseUrl", base + "//"}, {"key", "  sk-1 \n"}});
  ASSERT_TRUE(got.ok) << got.json;
  EXPECT_EQ(got.json, "null");
  EXPECT_EQ(store_.items.at("ai\n" + base), "sk-1");
  EXPECT_EQ(call("ai_has_key", json{{"baseUrl", " " + base + "/"}}).json, "true");
  got = call("ai_set_key", json{{"baseUrl", base}, {"key", "  "}});
  ASSERT_TRUE(got.ok) << got.json;
  EXPECT_EQ(call("ai_has_key", json{{"baseUrl", base}}).json, "false");
  EXPECT_TRUE(call("ai_set_key", json{{"baseUrl", base}, {"key", ""}}).ok);  // nothing to remove

  got = call("ai_set_key", json{{"baseUrl", "http://example.com"}, {"key", "k"}});
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(text(got), "AI helper: use https, or http only for a server on this machine");
  store_.broken.insert("ai\n" + base);
  got = call("ai_has_key", json{{"baseUrl", base}});
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(text(got), secrets::MemoryStore::kFailure);
}

TEST_F(AiCommands, ContextRedactsCutsTheBodyAndLeavesOutScripts) {
  const json request = {{"name", "Me"},
                        {"method", "GET"},
                        {"url", "https://me:URL-PASSWORD-9@api.test/me"},
                        {"headers", {{{"key", "Authorization"}, {"value", "Bearer abc123"}}}},
                        {"pre_request", "pm.environment.set('x', 1)"},
                        {"tests", "pm.test('t', () => {})"}};
  Answer got = call("ai_context", json{{"request", request}});
  ASSERT_TRUE(got.ok) << got.json;
  const std::string alone = text(got);
  EXPECT_TRUE(alone.starts_with("Request:\nname: Me\n")) << alone;
  EXPECT_NE(alone.find("<redacted>"), std::string::npos);
  EXPECT_EQ(alone.find("abc123"), std::string::npos);
  EXPECT_NE(alone.find("url: https://me:<redacted>@api.test/me\n"), std::string::npos) << alone;
  EXPECT_EQ(alone.find("pm."), std::string::npos);
  EXPECT_EQ(alone.find("Response:"), std::string::npos);

  const auto response = [](std::string body) {
    return json{{"status", 404},       {"status_text", "Not Found"},
                {"headers", json::array({json::array({"Content-Type", "text/plain"})})},
                {"body", std::move(body)}, {"time_ms", 1},
                {"size_bytes", 1}};
  };
  struct Case {
    std::string body, shown;
  };
  const std::string exact(20000, 'e');
  const std::string wide = std::string(19999, 'w') + "\xC3\xA9\xC3\xA9";  // 20001 characters
  const Case cases[] = {
      {exact, exact},
      {exact + "x", exact + "\n[body cut]"},
      {wide, std::string(19999, 'w') + "\xC3\xA9\n[body cut]"},
  };
  for (const Case& c : cases) {
    got = call("ai_context", json{{"request", request}, {"response", response(c.body)}});
    ASSERT_TRUE(got.ok) << got.json;
    EXPECT_EQ(text(got), alone + "\nResponse:\nstatus: 404 Not Found\ncontent-type: text/plain\n"
                                 "body:\n" + c.shown + "\n");
  }
}

}  // namespace
}  // namespace kestov::desktop
