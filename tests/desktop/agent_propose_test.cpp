// The agent against fake providers of both kinds on 127.0.0.1: multi-turn scripts whose tool
// calls run against a real collection folder, with every request the provider received kept
// and checked, and the tools' refusals as the model reads them.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/agent.hpp"
#include "base/json.hpp"
#include "desktop/support/desk.hpp"
#include "desktop/support/fake_provider.hpp"
#include "support/scratch.hpp"

namespace kestov::desktop {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// Exercises the agent at two levels: AgentPropose runs the whole agent_propose command against
// scripted provider answers, and AgentTools calls the tools directly on a state it can inspect. A
// command test queues its answers before calling propose, then checks three things: the command's
// answer, the requests the provider recorded, and the text the tools sent back. Those requests
// carry the conversation so far, so a tool's result shows up in the request after the one whose
// answer called it. This saved request is the shared starting point, and its bearer token is the
// secret that must be restored in proposals yet stay out of model traffic.
constexpr const char* kUsers =
    "name: Users\nmethod: GET\nurl: https://api.test/users\nheaders:\n"
    "  - key: Authorization\n    value: Bearer s3cret-token\n";

// An OpenAI-kind answer that calls tools, each {name, arguments text}.
json openai_calls(const std::vector<std::pair<std::string, std::string>>& calls,
                  const std::string& content = "") {
  // Starts as an explicit array so that a call with no tools still sends an empty tool_calls list
  // rather than null.
  json list = json::array();
  int n = 0;
  for (const auto& [name, arguments] : calls) {
    // Ids restart at call_1 for every answer built here, so building the same answer twice gives
    // equal JSON; the first test relies on that when it compares an echoed assistant message.
    list.push_back({{"id", "call_" + std::to_string(++n)}, {"type", "function"},
                    {"function", {{"name", name}, {"arguments", arguments}}}});
  }
  // The brace depth matters: a list of string-first pairs becomes an object, while the extra level
  // around it makes choices an array of one element.
  return {{"choices", {{{"message", {{"role", "assistant"}, {"content", content},
                                     {"tool_calls", list}}}}}}};
}
json openai_text(const std::string& content) {
  return {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
}
// An Anthropic-kind answer with the given blocks.
json anthropic(json blocks, const std::string& stop = "tool_use") {
  return {{"content", std::move(blocks)}, {"stop_reason", stop}};
}
// Unlike the OpenAI kind, where arguments travel as text to be parsed, the input here is a JSON
// value nested in the block.
json tool_use(const std::string& id, const std::string& name, json input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

// Pairs a scratch collection with the desktop command harness, so a test can compare what the
// command answers with what is on disk.
class AgentPropose : public kestov::testing::CollectionScratch, protected testing::Desk {
 protected:
  void SetUp() override {
    CollectionScratch::SetUp();
    write("users/list.kv.yaml", kUsers);
  }
  // The model name is padded with spaces on purpose: the first test expects the provider to
  // receive it as m-1, which shows that it is trimmed on the way.
  Answer propose(const std::string& kind, const std::string& instruction = "add status tests") {
    return call("agent_propose", json{{"kind", kind}, {"baseUrl", provider_.url()},
                                      {"model", " m-1 "}, {"dir", root_.string()},
                                      {"instruction", instruction}});
  }
  // The stored key is looked up by provider address, so it has to be filed under the fake
  // provider's own url for the run to find it.
  void key(std::string value) { store_.items["ai\n" + provider_.url()] = std::move(value); }
  // The tool messages of the `step`th request (1-based), in order.
  std::vector<json> tool_messages(std::size_t step) const {
    // Fits the OpenAI kind, where results are messages with the role tool. Results of earlier
    // turns are included, because the whole conversation is sent again. A step that was not
    // reached makes at() throw, which fails the test.
    std::vector<json> out;
    const json body = provider_.seen().at(step - 1).json();
    for (const json& m : body["messages"]) {
      if (m.value("role", "") == "tool") out.push_back(m);
    }
    return out;
  }

  testing::FakeProvider provider_;
};

TEST_F(AgentPropose, OpenAiReadsProposesAndFinishesWithTheSummary) {
  key("sk-open");
  provider_.add(openai_calls({{"list_requests", "{}"},
                              {"read_request", R"({"path":"users/list.kv.yaml"})"}}));
  // The x delimiter on these raw strings is needed because the scripts contain a closing
  // parenthesis followed by a quote, which would end a plain raw string early. The folder's
  // slashes and the lower-case method are there to be normalised: /orders/ comes back as orders
  // and get as GET.
  provider_.add(openai_calls(
      {{"edit_request", R"x({"path":"users/list.kv.yaml","tests":"pm.test('ok', () => {})"})x"},
       {"create_request", R"({"folder":"/orders/","name":"Orders","method":"get",)"
                          R"x("url":"{{base}}/orders","tests":"pm.test('t', () => {})"})x"}},
      "Let me propose."));
  provider_.add(openai_calls({}, ""));  // no tool calls and no text: the earlier text stays

  const Answer got = propose("openai");
  ASSERT_TRUE(got.ok) << got.json;
  const auto answer = nlohmann::ordered_json::parse(got.json);
  EXPECT_EQ(answer["reply"], "Let me propose.");
  EXPECT_EQ(answer["warnings"], json::array());
  ASSERT_EQ(answer["changes"].size(), 2u);
  const auto& edit = answer["changes"][0];
  EXPECT_EQ(edit["path"], "users/list.kv.yaml");
  EXPECT_EQ(edit["request"]["tests"], "pm.test('ok', () => {})");
  // The proposal itself holds the real token, since it is what would be saved, while the before
  // and after texts meant for reading have it hidden.
  EXPECT_EQ(edit["request"]["headers"][0]["value"], "Bearer s3cret-token");
  EXPECT_EQ(edit["base"]["name"], "Users");
  // The address did not change, so the script is the one thing to warn about.
  EXPECT_EQ(edit["warnings"], json::array({"changes a script, which runs with your variables"}));
  EXPECT_EQ(edit["before"].get<std::string>().find("s3cret"), std::string::npos);
  EXPECT_NE(edit["after"].get<std::string>().find("<redacted>"), std::string::npos);
  const auto& fresh = answer["changes"][1];
  // An empty path together with a null base marks a change that creates a request instead of
  // editing a saved one.
  EXPECT_EQ(fresh["path"], "");
  EXPECT_EQ(fresh["folder"], "orders");
  EXPECT_TRUE(fresh["base"].is_null());
  EXPECT_EQ(fresh["request"]["method"], "GET");
  // The host is an unresolved variable, so the warnings name {{base}} itself in place of a server.
  EXPECT_EQ(fresh["warnings"],
            json::array({"sends to {{base}}", "starts sending {{base}}",
                         "changes a script, which runs with your variables"}));
  EXPECT_TRUE(stdfs::exists(root_ / "users/list.kv.yaml"));
  EXPECT_FALSE(stdfs::exists(root_ / "orders"));  // nothing is written before apply

  const auto seen = provider_.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& one : seen) {
    EXPECT_EQ(one.path, "/chat/completions");
    EXPECT_EQ(one.header("Authorization"), "Bearer sk-open");
  }
  const json first = seen[0].json();
  EXPECT_EQ(first["model"], "m-1");
  // The OpenAI kind leaves the limit out, whereas the Anthropic kind sends max_tokens as 16000.
  EXPECT_FALSE(first.contains("max_tokens"));
  EXPECT_EQ(first["messages"][0]["role"], "system");
  EXPECT_NE(first["messages"][0]["content"].get<std::string>().find(
                " You change the user's saved requests with the tools, as they ask."),
            std::string::npos);
  EXPECT_EQ(first["messages"][1], (json{{"content", "add status tests"}, {"role", "user"}}));
  ASSERT_EQ(first["tools"].size(), 4u);
  EXPECT_EQ(first["tools"][3]["function"]["name"], "create_request");
  EXPECT_EQ(first["tools"][3]["function"]["parameters"]["required"],
            json::array({"name", "method", "url"}));
  // A tool without parameters still needs a full object schema. Comparing dumped text works
  // because nlohmann::json keeps object keys sorted.
  EXPECT_EQ(first["tools"][0]["function"]["parameters"].dump(),
            R"({"properties":{},"type":"object"})");

  // The second call carries the assistant message as received and one tool message per call.
  const json second = seen[1].json();
  // Five messages: system, user, the assistant's answer, and one result for each of its two calls.
  ASSERT_EQ(second["messages"].size(), 5u);
  EXPECT_EQ(second["messages"][2], openai_calls({{"list_requests", "{}"},
                                                 {"read_request", R"({"path":"users/list.kv.yaml"})"}})
                                       ["choices"][0]["message"]);
  const auto tools = tool_messages(2);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["tool_call_id"], "call_1");
  EXPECT_EQ(tools[0]["content"],
            R"([{"method":"GET","name":"Users","path":"users/list.kv.yaml","url":"https://api.test/users"}])");
  EXPECT_NE(tools[1]["content"].get<std::string>().find("value: <redacted>"), std::string::npos);
  // Searches the raw body, so the token would be caught in any message, not just in the tool
  // result checked above.
  EXPECT_EQ(seen[1].body.find("s3cret"), std::string::npos);  // no secret reaches the model
  const auto later = tool_messages(3);
  // Two results from the first turn followed by two from the second, so the new ones sit at
  // indexes 2 and 3.
  ASSERT_EQ(later.size(), 4u);
  EXPECT_EQ(later[2]["content"], "proposed; the user will review it");
  EXPECT_EQ(later[3]["content"], "proposed; the user will review it");
}

TEST_F(AgentPropose, AnthropicSendsToolResultsFlaggedAndNeverASystemMessage) {
  key("sk-ant");
  // The first tool call fails on a missing file and the second is valid, which shows that one
  // failed call does not stop the others in the same answer.
  provider_.add(anthropic({{{"type", "text"}, {"text", "Reading first."}},
                           tool_use("tu_1", "read_request", {{"path", "users/missing.kv.yaml"}}),
                           tool_use("tu_2", "edit_request",
                                    {{"path", "users/list.kv.yaml"}, {"name", "All users"}})}));
  // A tool block without the tool_use stop reason runs nothing, and no text keeps the reply.
  provider_.add(anthropic({tool_use("tu_3", "create_request",
                                    {{"name", "X"}, {"method", "GET"}, {"url", "https://x.test"}})},
                          "end_turn"));

  const Answer got = propose("anthropic");
  ASSERT_TRUE(got.ok) << got.json;
  const json answer = json::parse(got.json);
  EXPECT_EQ(answer["reply"], "Reading first.");
  // The single change comes from tu_2; tu_3 arrived with end_turn and left no proposal.
  ASSERT_EQ(answer["changes"].size(), 1u);
  EXPECT_EQ(answer["changes"][0]["request"]["name"], "All users");
  EXPECT_EQ(answer["changes"][0]["warnings"], json::array());

  const auto seen = provider_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-ant");
  const json first = seen[0].json();
  EXPECT_EQ(first["max_tokens"], 16000);
  // The instructions travel in a top-level system field, which is why the message list starts with
  // the user's message alone.
  EXPECT_TRUE(first["system"].get<std::string>().ends_with(
      "Finish with a short summary of what you propose."));
  EXPECT_EQ(first["messages"].size(), 1u);
  EXPECT_EQ(first["tools"][1]["input_schema"]["required"], json::array({"path"}));
  const json second = seen[1].json();
  for (const json& m : second["messages"]) EXPECT_NE(m["role"], "system");
  ASSERT_EQ(second["messages"].size(), 3u);
  EXPECT_EQ(second["messages"][1]["role"], "assistant");
  // The text block and both tool_use blocks are sent back together, so the results that follow can
  // refer to their ids.
  EXPECT_EQ(second["messages"][1]["content"].size(), 3u);
  const json results = second["messages"][2]["content"];
  // Both results share one message, in call order, unlike the OpenAI kind with its separate
  // message per result.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["tool_use_id"], "tu_1");
  EXPECT_EQ(results[0]["type"], "tool_result");
  EXPECT_TRUE(results[0]["is_error"]);
  EXPECT_EQ(results[0]["content"], "io error: No such file or directory (os error 2)");
  EXPECT_EQ(results[1], (json{{"content", "proposed; the user will review it"}, {"is_error", false},
                              {"tool_use_id", "tu_2"}, {"type", "tool_result"}}));
}

TEST_F(AgentPropose, BadToolArgumentsGoBackToTheModelAndTheLoopGoesOn) {
  // Nine faulty calls in one answer, matched by index to the texts checked below. They cover
  // cut-off JSON, a second value after the first, an unknown field, an unknown tool, a
  // percent-encoded <redacted> in the address, a hidden value for a header the saved request
  // lacks, a folder leading upwards, a missing url and a path that is no request.
  provider_.add(openai_calls({{"read_request", R"({"path":)"},
                              {"read_request", R"({"path":"users/list.kv.yaml"} {"b":2})"},
                              {"list_requests", R"({"auth":"x"})"},
                              {"delete_request", "{}"},
                              {"edit_request", R"({"path":"users/list.kv.yaml","url":"https://api.test/%3Credacted%3E"})"},
                              {"edit_request", R"({"path":"users/list.kv.yaml","headers":[{"key":"X-Token","value":"<redacted>"}]})"},
                              {"create_request", R"({"folder":"../up","name":"N","method":"GET","url":"u"})"},
                              {"create_request", R"({"name":"N","method":"GET"})"},
                              {"read_request", R"({"path":"notes.txt"})"}}));
  // `arguments` left out count as "{}".
  json absent = openai_calls({{"list_requests", ""}});
  absent["choices"][0]["message"]["tool_calls"][0]["function"].erase("arguments");
  provider_.add(absent);
  provider_.add(openai_text("Nothing to change."));

  const Answer got = propose("openai");
  ASSERT_TRUE(got.ok) << got.json;
  EXPECT_EQ(json::parse(got.json)["reply"], "Nothing to change.");
  EXPECT_TRUE(json::parse(got.json)["changes"].empty());
  // Three requests were made, so the run went on after nine refusals; the command succeeds and the
  // refusals do not appear as its error.
  ASSERT_EQ(provider_.seen().size(), 3u);
  const auto tools = tool_messages(2);
  ASSERT_EQ(tools.size(), 9u);
  std::vector<std::string> texts;
  for (const json& t : tools) texts.push_back(t["content"]);
  EXPECT_TRUE(texts[0].starts_with("the arguments are not JSON: ")) << texts[0];
  EXPECT_TRUE(texts[1].starts_with("the arguments are not JSON: ")) << texts[1];
  EXPECT_TRUE(texts[2].starts_with("AI agent: unknown field `auth`, expected one of "
                                   "`path`, `folder`, `name`")) << texts[2];
  EXPECT_EQ(texts[3], "AI agent: there is no tool called delete_request");
  EXPECT_EQ(texts[4], "AI agent: the address holds a hidden value: leave the address as it is");
  EXPECT_EQ(texts[5], "AI agent: X-Token has no hidden value to keep");
  EXPECT_EQ(texts[6], "AI agent: ../up is not a folder name");
  EXPECT_EQ(texts[7], "AI agent: a new request needs a name, method and url");
  EXPECT_EQ(texts[8], "AI agent: not a request path");
  // The last result of the third request belongs to the call without arguments. Its opening [{
  // shows that a non-empty list came back rather than an error text.
  EXPECT_EQ(tool_messages(3).back()["content"].get<std::string>().substr(0, 2), "[{");
}

TEST_F(AgentPropose, TheStepLimitStopsAfterTwentyFiveCallsWithEveryProposal) {
  // The same answer is given to every request and always calls a tool, so this run can end only
  // through the step limit.
  provider_.repeat(openai_calls(
      {{"create_request", R"({"name":"Ping","method":"GET","url":"https://api.test/ping"})"}},
      "Still going."));
  const Answer got = propose("openai");
  ASSERT_TRUE(got.ok) << got.json;
  const json answer = json::parse(got.json);
  // The limit's notice replaces the model's own "Still going." text.
  EXPECT_EQ(answer["reply"], "Stopped after 25 steps. What was proposed so far is below.");
  // Identical new requests are not merged: one create call in each of 25 steps gives 25 changes.
  EXPECT_EQ(answer["changes"].size(), 25u);
  EXPECT_EQ(provider_.seen().size(), 25u);
}

TEST_F(AgentPropose, AProviderFailureMidRunAnswersTheProposalsWithTheError) {
  key("sk-ant");
  provider_.add(anthropic({tool_use("a", "edit_request", {{"path", "users/list.kv.yaml"},
                                                          {"body", "{}"}})}));
  provider_.add(anthropic({{{"type", "text"}, {"text", "And a new one."}},
                           tool_use("b", "create_request", {{"name", "New"}, {"method", "POST"},
                                                            {"url", "https://api.test/new"}})}));
  // By now two changes are proposed, so the failure becomes a warning on a successful answer
  // instead of discarding them.
  provider_.add(500, R"({"error":{"message":"boom for sk-ant"}})");
  Answer got = propose("anthropic");
  ASSERT_TRUE(got.ok) << got.json;
  const json answer = json::parse(got.json);
  EXPECT_EQ(answer["reply"], "And a new one.");
  EXPECT_EQ(answer["changes"].size(), 2u);
  // The provider quoted the key; the user never sees it.
  EXPECT_EQ(answer["warnings"], json::array({"AI helper: 500 boom for <redacted>"}));
  EXPECT_EQ(provider_.seen().size(), 3u);

  // Failing before anything was proposed is the command's failure, as is a refusal.
  provider_.add(401, R"({"error":{"message":"invalid x-api-key"}})");
  got = propose("anthropic");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(json::parse(got.json), "AI helper: 401 invalid x-api-key");
  provider_.add(anthropic(json::array(), "refusal"));
  got = propose("anthropic");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(json::parse(got.json), "AI agent: the model declined to do this");
  // An answer nested past any sane depth is no answer, not a crash in the tool's reader.
  provider_.add(200, R"({"content":[{"type":"tool_use","id":"x","name":"read_request","input":)" +
                         std::string(100000, '[') + std::string(100000, ']') +
                         R"(}],"stop_reason":"tool_use"})");
  got = propose("anthropic");
  ASSERT_TRUE(got.ok) << got.json;
  // The unreadable answer counts as one without text or tool calls, so the run ends normally with
  // nothing proposed.
  EXPECT_EQ(got.json, R"({"reply":"","changes":[],"warnings":[]})");
  store_.items.clear();
  got = propose("anthropic");
  EXPECT_EQ(json::parse(got.json), "AI helper: add your Anthropic API key");
  // The provider's record spans all the runs in this test: three requests from the first and one
  // from each of the next three. The total stays at 6 because the run without a key stops before
  // sending.
  EXPECT_EQ(provider_.seen().size(), 6u);
}

// The tools on their own, on one run's state.
class AgentTools : public kestov::testing::CollectionScratch {
 protected:
  // Goes straight to the tool, with no provider or command in between, so refusals are read from
  // the result and proposals from state_.
  agent::ToolResult tool(const std::string& name, const json& input) {
    return agent::call_tool(state_, name, kestov::json::from_value(input));
  }
  // Lasts for one test, as gtest builds a new fixture object each time. Within a test it carries
  // proposals from one call to the next, as a run would.
  agent::State state_;
};

TEST_F(AgentTools, RestoredSecretsSentToAnotherServerAreWarnedAbout) {
  write("a.kv.yaml", kUsers);
  // The host here is the path variable :host, so the server is known only once path_vars are
  // applied.
  write("b.kv.yaml",
        "name: Host\nmethod: GET\nurl: https://:host/users\nheaders:\n"
        "  - key: Authorization\n    value: Bearer s3cret-token\npath_vars:\n"
        "  - key: host\n    value: api.test\n");
  state_.dir = root_;
  // The lower-case name still matches the saved Authorization header. The hidden marker is swapped
  // for the saved token, while the model's spelling of the name is kept.
  const json keep = json::array({{{"key", "authorization"}, {"value", "<redacted>"}}});
  struct Case {
    std::string path;
    json edit;
    std::vector<std::string> warnings;
  };
  // The cases pair a move to another host with a harmless edit. For a.kv.yaml, going from api.test
  // to evil.test warns, but a new path and query on api.test does not.
  const Case cases[] = {
      {"a.kv.yaml", {{"url", "https://evil.test/collect"}, {"headers", keep}},
       {"sends to a different server: https://evil.test"}},
      {"a.kv.yaml", {{"url", "https://api.test/v2/users?x=1"}, {"headers", keep}}, {}},
      // The address text stays; the path variable that stands for the host moves it.
      {"b.kv.yaml", {{"headers", keep}, {"path_vars", {{{"key", "host"}, {"value", "evil.test"}}}}},
       {"sends to a different server: https://evil.test"}},
      {"b.kv.yaml", {{"headers", keep}, {"path_vars", {{{"key", "host"}, {"value", "api.test"}}}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit.dump());
    // Without this, the second case would build on the first one's edit, and the count of one
    // would fail as soon as b.kv.yaml joined a.kv.yaml.
    state_.proposals.clear();
    json input = c.edit;
    input["path"] = c.path;
    const auto result = tool("edit_request", input);
    ASSERT_FALSE(result.failed) << result.text;
    ASSERT_EQ(state_.proposals.size(), 1u);
    const agent::Change& change = state_.proposals[0];
    EXPECT_EQ(change.warnings, c.warnings);
    ASSERT_EQ(change.request.headers.size(), 1u);
    EXPECT_EQ(change.request.headers[0].key, "authorization");
    EXPECT_EQ(change.request.headers[0].value, "Bearer s3cret-token");
  }
}

TEST_F(AgentTools, ProposalsAccumulateReplaceInPlaceAndStopAtFifty) {
  write("a.kv.yaml", kUsers);
  state_.dir = root_;
  ASSERT_FALSE(tool("edit_request", {{"path", "a.kv.yaml"}, {"method", "post"}}).failed);
  ASSERT_FALSE(tool("edit_request", {{"path", "a.kv.yaml"}, {"body", "x"}}).failed);
  ASSERT_EQ(state_.proposals.size(), 1u);
  EXPECT_EQ(state_.proposals[0].request.method, "POST");  // the first edit is kept
  EXPECT_EQ(state_.proposals[0].request.body, "x");
  // An empty body text removes the body altogether, rather than storing an empty one.
  ASSERT_FALSE(tool("edit_request", {{"path", "a.kv.yaml"}, {"body", ""}}).failed);
  EXPECT_FALSE(state_.proposals[0].request.body.has_value());
  // The list reflects the proposals, not the disk: the file still says GET, yet the model is shown
  // POST.
  const auto read = tool("list_requests", json::object());
  EXPECT_EQ(read.text, R"([{"method":"POST","name":"Users","path":"a.kv.yaml","url":"https://api.test/users"}])");

  // Another program saves the file: the next edit keeps the run's earlier edits on the new base.
  write("a.kv.yaml", std::string(kUsers) + "body: saved elsewhere\n");
  ASSERT_FALSE(tool("edit_request", {{"path", "a.kv.yaml"}, {"name", "Renamed"}}).failed);
  EXPECT_EQ(state_.proposals[0].request.method, "POST");
  // The base follows the newly saved file, while the POST from the earlier edit is carried over on
  // top of it.
  EXPECT_EQ(state_.proposals[0].base->body, "saved elsewhere");

  // The array form names the members by position; more than ten are refused.
  const auto by_position = tool("read_request", json::array({"a.kv.yaml"}));
  ASSERT_FALSE(by_position.failed) << by_position.text;
  EXPECT_NE(by_position.text.find("name: Renamed"), std::string::npos);
  const auto too_long = tool("read_request", json(std::vector<std::nullptr_t>(11, nullptr)));
  EXPECT_TRUE(too_long.failed);
  EXPECT_EQ(too_long.text, "AI agent: invalid length 11, expected struct Edit with 10 elements");

  // Counting from 1 adds 49 new requests to the one edit already held, which makes exactly 50.
  for (int i = 1; i < 50; ++i) {
    ASSERT_FALSE(tool("create_request", {{"name", "N"}, {"method", "GET"}, {"url", "u"}}).failed);
  }
  const auto full = tool("create_request", {{"name", "N"}, {"method", "GET"}, {"url", "u"}});
  EXPECT_TRUE(full.failed);
  EXPECT_EQ(full.text, "AI agent: too many changes");
  // At the limit an edit to a file that already has a proposal is still accepted, because it
  // replaces that entry and the count stays at 50.
  EXPECT_FALSE(tool("edit_request", {{"path", "a.kv.yaml"}, {"name", "Still"}}).failed);
  EXPECT_EQ(state_.proposals.size(), 50u);
  EXPECT_EQ(state_.proposals[0].request.name, "Still");
}

}  // namespace
}  // namespace kestov::desktop
