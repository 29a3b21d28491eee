/*
 * Checks the JSON that desktop records are written as and, for run reports, read back from. Small
 * cases compare exact text, including key order, nulls and error wording. A toy description then
 * shows that the description checker really reports each kind of fault. Last, samples of the
 * records go through the encoders and are checked against the real description, which remembers
 * what it has been shown; the final check demands that no part stayed unseen. A new field or
 * variant therefore needs a sample here as well as a description.
 */
#include "desktop/records.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/agent.hpp"
#include "base/json.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/support/description.hpp"
#include "engine/approvals.hpp"
#include "engine/cookies.hpp"
#include "engine/grpc.hpp"
#include "engine/mcp.hpp"
#include "engine/response.hpp"
#include "interchange/curl_paste.hpp"
#include "interchange/docs.hpp"
#include "interchange/openapi.hpp"
#include "live/client.hpp"
#include "model/request.hpp"
#include "runs/flow.hpp"
#include "runs/load.hpp"
#include "runs/runner.hpp"
#include "runs/script.hpp"
#include "team/git.hpp"
#include "workspace/environments.hpp"
#include "workspace/files.hpp"
#include "workspace/folders.hpp"
#include "workspace/storage.hpp"

namespace kestov::records {
namespace {

// Parse errors and reader errors come back through the same Result, so a test sees either as a
// failed report.
Result<runner::Report> read_report(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return fail(std::move(node).error());
  // Arguments reach readers as parsed values, without positions.
  return report_from(json::from_value(json::to_value(*node)));
}

// Holds both a null status and a set error, and a test with an error beside one with null, so the
// round trip covers both forms. It is passed to fmt as an argument, so its braces need no
// doubling; those of the surrounding format string do.
constexpr std::string_view kItem =
    R"({"iteration":1,"path":"a/r.kv.yaml","name":"r","method":"GET","passed":false,)"
    R"("status":null,"time_ms":12,"error":"boom",)"
    R"("tests":[{"name":"t","passed":false,"error":"no"},{"name":"u","passed":true,"error":null}],)"
    R"("logs":["line"]})";

TEST(RecordsReport, ReadsWhatItWritesAndRefusesBrokenItems) {
  const std::string text = fmt::format(R"({{"items":[{}],"passed":0,"failed":1}})", kItem);
  auto report = read_report(text);
  ASSERT_TRUE(report) << to_string(report.error());
  // Compares text and not values, so a key written out of order fails too.
  EXPECT_EQ(json::dump(to_json(*report)), text);

  struct Case { std::string_view item, error; };
  // An empty `error` means the item is accepted. The first case leaves out `status` and `error`,
  // which may be absent; the second leaves out `tests`, which may not. The numbers fail by sign
  // (-1), by kind (1.5) and by range (65536 does not fit 16 bits), each with its own wording.
  const Case cases[] = {
      {R"({"iteration":0,"path":"p","name":"n","method":"GET","passed":true,"time_ms":1,)"
       R"("tests":[],"logs":[]})", ""},
      {R"({"iteration":0,"path":"p","name":"n","method":"GET","passed":true,"time_ms":1,)"
       R"("logs":[]})", "missing field `tests`"},
      {R"({"iteration":0,"path":"p","name":"n","method":"GET","passed":true,"time_ms":-1,)"
       R"("tests":[],"logs":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"iteration":0,"path":"p","name":"n","method":"GET","passed":true,"time_ms":1.5,)"
       R"("tests":[],"logs":[]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"iteration":0,"path":"p","name":"n","method":"GET","passed":true,"time_ms":1,)"
       R"("status":65536,"tests":[],"logs":[]})", "invalid value: integer `65536`, expected u16"},
      {R"("item")", "invalid type: string \"item\", expected struct Item"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    // Only the item varies; the counts around it are present and valid, so an error can come from
    // nothing but the item.
    auto got = read_report(fmt::format(R"({{"items":[{}],"passed":1,"failed":0}})", c.item));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << to_string(got.error());
      EXPECT_FALSE(got->items[0].status);
      EXPECT_FALSE(got->items[0].error);
    } else {
      // The error is read next, which needs a failed result, so the test stops here otherwise.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().payload(), c.error);
    }
  }
  // Both counts are missing, and the message names `passed`, the first of them.
  auto no_counts = read_report(R"({"items":[]})");
  ASSERT_FALSE(no_counts);
  EXPECT_EQ(no_counts.error().payload(), "missing field `passed`");
  auto not_object = read_report("[]");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().payload(), "invalid type: sequence, expected struct Report");
}

// A load summary with only its tallies, whose keys the load answer writes in numeric order.
load::Summary tallied(std::map<std::uint16_t, std::uint64_t> statuses,
                      std::map<std::string, std::uint64_t> errors) {
  load::Summary summary;
  summary.statuses = std::move(statuses);
  summary.errors = std::move(errors);
  return summary;
}

// Each value is compared as dumped text, which makes key order part of the expectation.
TEST(RecordsWriters, WriteEveryKeyInOrderWithNullsAndSortedMaps) {
  script::Changes changes;
  // A variable without a value is written as null rather than dropped, which keeps "removed" apart
  // from "untouched". `b` is given first and `a` is written first.
  changes.environment = {{"b", "2"}, {"a", std::nullopt}};
  struct Case { Json written; std::string_view expected; };
  // The status tallies must come in numeric order: 50, 200, 404. Sorting the keys as text would
  // put "50" last, since '5' follows '2' and '4'. Empty maps and lists are written as `{}` and
  // `[]`, not left out, and a missing port is written as null.
  const Case cases[] = {
      {to_json(script::TestResult{"t", true, std::nullopt}),
       R"({"name":"t","passed":true,"error":null})"},
      {to_json(changes), R"({"environment":{"a":null,"b":"2"},"globals":{}})"},
      {records::to_json(tallied({{404, 1}, {200, 3}, {50, 2}}, {}))["statuses"],
       R"({"50":2,"200":3,"404":1})"},
      {records::to_json(tallied({{200, 7}}, {}))["statuses"], R"({"200":7})"},
      {records::to_json(tallied({}, {}))["errors"], "{}"},
      {records::to_json(tallied({}, {{"b", 1}, {"a", 2}}))["errors"], R"({"a":2,"b":1})"},
      {list(std::vector<git::Change>{{"a", "new"}, {"b", "deleted"}, {"c", "changed"}}),
       R"([{"path":"a","status":"new"},{"path":"b","status":"deleted"},)"
       R"({"path":"c","status":"changed"}])"},
      {to_json(ImportSummary{"n", 2, {}, {}}),
       R"({"name":"n","count":2,"variables":[],"warnings":[]})"},
      {to_json(ImportSummary{"n", 0, {{"base", "x"}}, {"w"}}),
       R"({"name":"n","count":0,"variables":[["base","x"]],"warnings":["w"]})"},
      {to_json(MockStatus{std::nullopt, {{"GET", "/a", "A"}}}),
       R"({"port":null,"routes":[{"method":"GET","path":"/a","name":"A"}]})"},
      {to_json(MockStatus{8080, {}}), R"({"port":8080,"routes":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::dump(c.written), c.expected);
}


// A small description of its own, so each fault the check is there for is shown to fail it.
const Json kToyDescription = Json::parse(R"({
  "records": {
    "Pet": {"fields": {"name": "string", "age?": "number | null", "tags": "string[]"}},
    "Mood": {"type": "'glad' | 'sad'"},
    "Owner": {"fields": {"pet": "Pet", "mood": "Mood", "pairs": "[string, number][]",
                         "counts": "Record<string, number>"}},
    "Shape": {"fields": {"id": "string"}, "tag": "kind",
              "variants": {"circle": {"r": "number"}, "dot": {}}},
    "Asked": {"fields": {"owner": "Owner"}},
    "Group": {"fields": {"one": "string", "...": "Asked"}}
  },
  "commands": [{"name": "owner", "kind": "sync", "args": {"...": "Group"}, "answer": "Owner"},
               {"name": "shapes", "kind": "sync", "args": {}, "answer": "Shape[]"}],
  "events": []
})");

// A valid owner that leaves some parts out on purpose: the pet has no `age`, and the mood is
// `glad`, so `sad` stays unshown. The expected `unseen` list depends on exactly these gaps.
constexpr std::string_view kOwner =
    R"({"pet":{"name":"Rex","tags":["a"]},"mood":"glad","pairs":[["x",1]],"counts":{"a":2}})";

// Order matters here: the good value is checked first, the faulty ones next, and only then is the
// list of unseen parts compared, to show that faulty values add nothing to what counts as shown.
TEST(RecordsDescription, RefusesARenamedMissingMisplacedOrMistypedKey) {
  using ::testing::ElementsAre;
  using ::testing::HasSubstr;
  using ::testing::IsEmpty;
  // Not const, because each check also records which parts it has been shown.
  kestov::testing::Description toy(kToyDescription);
  EXPECT_THAT(toy.check_answer("owner", Json::parse(kOwner)), IsEmpty());
  struct Case { std::string_view value, type, problem; };
  // One fault can raise several problems: `nam` in place of `name` is both an unknown field and a
  // missing one, hence two cases with the same value. An optional field may be left out, but when
  // present it must keep its place, so `age` after `tags` is refused. In a tagged record the
  // common fields come first, then the tag, then the variant's own fields; `r` belongs to
  // `circle`, so `dot` refuses it.
  const Case cases[] = {
      {R"({"nam":"Rex","tags":[]})", "Pet", "`nam` is no field of Pet"},
      {R"({"nam":"Rex","tags":[]})", "Pet", "`name` of Pet is missing"},
      {R"({"name":"Rex"})", "Pet", "`tags` of Pet is missing"},
      {R"({"name":"Rex","tags":[],"age":1})", "Pet", "`age` comes after `tags`"},
      {R"({"name":"Rex","age":"3","tags":[]})", "Pet", "\"3\" is none of the choices"},
      {R"({"name":"Rex","tags":[1]})", "Pet", "Pet.tags[0]: 1 is no string"},
      {R"("happy")", "Mood", "\"happy\" is none of the choices"},
      {R"({"pet":{"name":"Rex","tags":[]},"mood":"sad","pairs":[["x"]],"counts":{}})", "Owner",
       "Owner.pairs[0]: [\"x\"] is no array of 2"},
      {R"({"pet":{"name":"Rex","tags":[]},"mood":"sad","pairs":[],"counts":{"a":"2"}})", "Owner",
       "Owner.counts[a]: \"2\" is no number"},
      {R"([{"id":"s","kind":"square"}])", "Shape[]", "`square` is no variant of Shape"},
      {R"([{"id":"s","kind":"dot","r":1}])", "Shape[]", "`r` is no field of Shape 'dot'"},
      {R"([{"kind":"circle","id":"s","r":1}])", "Shape[]", "`id` comes after `kind`"},
      {R"([{"id":"s","r":1}])", "Shape[]", "Shape has no tag `kind`"},
      {R"("Rex")", "Pet", "\"Rex\" is no object (Pet)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // `check` takes a type expression directly, so a case can name `Shape[]` or a single record
    // without a command that answers it.
    const auto problems = toy.check(Json::parse(c.value), c.type);
    // Asks only that the expected problem is among those reported, as some values raise more than
    // one.
    EXPECT_THAT(problems, ::testing::Contains(HasSubstr(c.problem)));
  }
  // What the one good value did not show; a value that failed showed nothing.
  EXPECT_THAT(toy.unseen(), ElementsAre("Mood 'sad'", "Pet.age", "Shape 'circle'",
                                        "Shape 'circle'.id", "Shape 'circle'.kind",
                                        "Shape 'circle'.r", "Shape 'dot'", "Shape 'dot'.id",
                                        "Shape 'dot'.kind"));
  // An unknown name is reported as a problem and does not throw, so a misspelt name in a sample
  // shows up as an ordinary failure.
  EXPECT_THAT(toy.check_answer("owners", Json::array()),
              ElementsAre("owners is no command or event of the description"));
  // A broken description fails when it is built, before any value is checked: here the type names
  // a record `B` that is not declared.
  EXPECT_THROW(kestov::testing::Description(Json::parse(
                   R"({"records": {"A": {"type": "B[]"}}, "commands": [], "events": []})")),
               std::out_of_range);
  // A choice with nothing after its bar is also refused at construction, with another exception
  // type.
  EXPECT_THROW(kestov::testing::Description(Json::parse(
                   R"({"records": {"A": {"type": "string |"}}, "commands": [], "events": []})")),
               std::runtime_error);
}

// The text an answer carries outside its JSON must be a text field of the answer's record, or
// the window would hand the page the whole answer as JSON after all.
TEST(RecordsDescription, NamesTheTextEachCommandDetaches) {
  const auto described = kestov::testing::Description::of_source();
  // Counted so the test cannot pass by skipping every command.
  std::size_t detaching = 0;
  for (const desktop::Command& command : desktop::table()) {
    // An empty path means the command sends no text apart from its JSON.
    if (command.detached.empty()) continue;
    ++detaching;
    EXPECT_TRUE(described.holds_text(command.name, command.detached))
        << command.name << " " << command.detached;
  }
  EXPECT_GT(detaching, 0u);
  kestov::testing::Description toy(kToyDescription);
  // The path must lead to a single string. `/pet/tags` ends at an array, `/pet/nam` at no field,
  // `/pet` at a record, and `pet/name` lacks the leading slash; only `/pet/name` holds text.
  EXPECT_FALSE(toy.holds_text("owner", "/pet/tags"));
  EXPECT_FALSE(toy.holds_text("owner", "/pet/nam"));
  EXPECT_FALSE(toy.holds_text("owner", "/pet"));
  EXPECT_FALSE(toy.holds_text("owner", "pet/name"));
  EXPECT_TRUE(toy.holds_text("owner", "/pet/name"));
}

// Fills the optional parts of a request together, since the closing check wants each part shown by
// some sample. It carries the `OAuth2Code` kind of auth; the other kinds are sampled one at a time
// through `with_auth`. A part added to the request and its description should be filled here too.
model::Request full_request() {
  model::Request request = model::Request::make("POST", "https://api.test/{{id}}");
  request.name = "Every part";
  // One header is on and one is off.
  request.headers = {{"Accept", "*/*", true}, {"X-Off", "1", false}};
  request.auth = model::auth::OAuth2Code{"https://id.test/auth", "https://id.test/token", "c",
                                         "s", "read", "http://127.0.0.1:8765/callback"};
  request.body = "{}";
  request.form = {{"file", "a.txt", true, true}, {"note", "hi", false, false}};
  request.body_file = "body.bin";
  request.path_vars = {{"id", "7", true}};
  request.settings = model::Settings{5000, false};
  request.graphql = model::GraphQl{"{ me }", R"({"a":1})"};
  request.grpc = model::Grpc{"shop.Shop/Get", "shop.proto"};
  request.mcp = model::Mcp{"prompt", "greet", "{}"};
  request.example = model::Example{200, "application/json", "{}"};
  request.pre_request = "pm.variables.set('a', 1)";
  request.tests = "pm.test('ok', () => {})";
  request.seq = 3;
  return request;
}

// A request holds one auth at a time, so each further kind needs a request of its own.
model::Request with_auth(model::Auth auth) {
  model::Request request = model::Request::make("GET", "https://api.test");
  request.auth = std::move(auth);
  return request;
}

// The fields are given by position, as in many samples below, so a change in the record's member
// order changes what these values mean.
http::Response response() {
  return http::Response{200, "OK", {{"content-type", "text/plain"}}, "hi", 12, 2};
}

// One variable is set and one has no value, which shows both the string and the null form.
script::Changes changes() {
  script::Changes out;
  out.environment = {{"token", "t"}, {"gone", std::nullopt}};
  out.globals = {{"g", "1"}};
  return out;
}

// Pushes the same item twice: first with status 500 and an error, then with both cleared. That
// gives the report one sample with values and one with nulls. The two tests inside do the same for
// a test's error.
runner::Report report() {
  runner::Report out;
  runner::Item item;
  item.path = "a.kv.yaml";
  item.name = "a";
  item.method = "GET";
  item.tests = {{"ok", true, std::nullopt}, {"bad", false, "expected 1"}};
  item.logs = {"line"};
  item.error = "boom";
  item.status = 500;
  out.push(item);
  item.status.reset();
  item.error.reset();
  out.push(item);
  return out;
}

// The second step is a copy of the first without its status, so the status is shown both as a
// number and as null.
flow::Report flow_report() {
  flow::Ran ran;
  ran.step = "login";
  ran.request = "auth/login.kv.yaml";
  ran.problems = {"status 500"};
  ran.captured = {{"token", "t"}};
  ran.time_ms = 9;
  ran.status = 500;
  flow::Ran skipped = ran;
  skipped.status.reset();
  return flow::Report{{ran, skipped}, false};
}

// Names the event type for the braces, so the list of events below can begin with a plain `{name,
// role}`.
live::client::Event live(live::client::Event::Connected connected) { return {connected}; }

// Every command's answer and every event's payload, as the encoders write them, checked
// against the description; then everything the answered records can hold must have been shown
// by some sample, so a key the description names and the encoder no longer writes (or writes
// under another name) fails here too.
TEST(RecordsDescription, EveryAnswerIsWrittenAsDescribedAndShowsEveryPart) {
  // One description for the whole test: it gathers what the samples show, and the check at the end
  // reads that. A second object for some samples would lose their share.
  auto described = kestov::testing::Description::of_source();
  // Uses EXPECT, so one badly written answer does not hide the others; the message adds the name
  // and the full value.
  const auto expect = [&](std::string_view name, const Json& value) {
    EXPECT_THAT(described.check_answer(name, value), ::testing::IsEmpty())
        << name << ": " << value.dump();
  };
  using Event = live::client::Event;

  const model::Request request = full_request();
  expect("load_request", records::to_json(request));
  // These five kinds and the one in `full_request` are the auth samples. The loop variable is a
  // copy, so it can be moved from.
  for (model::Auth auth : std::vector<model::Auth>{
           model::auth::None{}, model::auth::Bearer{"t"}, model::auth::Basic{"u", "p"},
           model::auth::ApiKey{"X-Key", "v", true},
           model::auth::OAuth2{"https://id.test/token", "c", "s", "read"}}) {
    expect("inherit", records::to_json(with_auth(std::move(auth))));
  }
  expect("list_requests", list(std::vector<storage::Entry>{{"a.kv.yaml", "a", "GET"}}));
  // All parts are set here, while the default folder sent after it shows how the same record looks
  // with nothing filled in.
  folders::Folder settings{"About", model::auth::Bearer{"t"}, {{"A", "b", true}}, "pre", "tests"};
  expect("load_folder", records::to_json(settings));
  expect("load_folder", records::to_json(folders::Folder{}));
  expect("api_catalog",
         list(std::vector<docs::Api>{{"users", "People", {{"users/a.kv.yaml", "a", "GET", "u"}}}}));
  expect("list_environments",
         list(std::vector<environments::EnvFile>{{"dev", {{"base", "x", false}, {"key", "", true}}}}));
  expect("import_any", records::to_json(ImportSummary{"n", 1, {{"base", "x"}}, {"w"}}));
  expect("import_curl", records::to_json(curl_paste::Draft{request, {"a warning"}}));
  expect("openapi_check", records::to_json(openapi::Check{"API", {"GET /a"}, {"p"}, {"w"}}));
  expect("cookie_list", list(std::vector<cookies::Cookie>{{"a.test", "/", "sid", "1"}}));
  expect("grpc_methods",
         list(std::vector<grpc::MethodInfo>{{"shop.Shop/Get", "unary", "{}"}}));

  // Response, tests, log and error are all set at once so that each is shown, even though the
  // error text speaks of a failed script.
  runner::Outcome outcome{{{"ok", true, std::nullopt}, {"bad", false, "no"}}, {"log"},
                          response(), "pre-request script failed"};
  expect("send_request", send_answer(outcome, changes(), "the cookie file was not written"));
  // The opposite sample: no response, no changes and no cookie message, which must still fit the
  // described answer.
  expect("send_request", send_answer(runner::Outcome{}, script::Changes{}, std::nullopt));
  expect("upload_approvals",
         list(std::vector<files::Upload>{{"/tmp/a.txt", "https://api.test", "k"}}));
  expect("mcp_launch", records::to_json(approvals::Launch{{"node", "server.js"}, {{"A", "1"}}, "k"}));
  // This command may also answer null, so the description has to allow both forms.
  expect("mcp_launch", Json(nullptr));
  // One sample for each of the three kinds: tool, resource and prompt. Only the prompt has an
  // entry in its last list, which would otherwise be seen empty.
  mcp::Tool tool{"echo", "Echoes", "{}", nullptr, "tool", {}};
  mcp::Tool resource{"file:///a", "A file", "", nullptr, "resource", {}};
  mcp::Tool prompt{"greet", "Greets", "", nullptr, "prompt", {"name"}};
  expect("mcp_tools", list(std::vector<mcp::Tool>{tool, resource, prompt}));

  // Together with the empty report on the next line this shows the cookie message both as text and
  // as null.
  expect("run_collection", run_answer(report(), changes(), "the cookie file was not written"));
  expect("run_collection", run_answer(runner::Report{}, changes(), std::nullopt));
  // The first step has every field filled, captures included; the second leaves the optional ones
  // empty or zero.
  flow::Flow flow{{{"login", "auth/login.kv.yaml", 100, {{"token", "json.token"}}, "next", "stop"},
                   {"me", "me.kv.yaml", 0, {}, "", ""}}};
  expect("flow_load", records::to_json(flow));
  expect("flow_run", flow_run_answer(flow_report(), changes(), "the cookie file was not written"));
  // Both tallies need at least one entry, because an empty map shows nothing of what it holds.
  load::Summary summary;
  summary.requests = 10;
  summary.seconds = 1.5;
  summary.per_second = 6.7;
  summary.statuses = {{200, 9}, {500, 1}};
  summary.errors = {{"request failed: timeout", 1}};
  expect("load_start", records::to_json(summary));
  // The two mock samples split the work: this one has a null port and a route, the next a number
  // and no routes.
  expect("mock_status", records::to_json(MockStatus{std::nullopt, {{"GET", "/a", "A"}}}));
  expect("mock_start", records::to_json(MockStatus{8080, {}}));

  // The changes cover `new`, `changed` and `deleted`. The default summary sent afterwards covers a
  // folder whose git details are all unset.
  git::Summary status;
  status.repo = true;
  status.branch = "main";
  status.branches = {"main"};
  status.upstream = true;
  status.changes = {{"a.kv.yaml", "new"}, {"b.kv.yaml", "changed"}, {"c.kv.yaml", "deleted"}};
  status.remote = "https://***@git.test/a.git";
  status.review_url = "https://git.test/a/compare/main";
  expect("git_status", records::to_json(status));
  expect("git_status", records::to_json(git::Summary{}));
  expect("git_history", list(std::vector<git::Commit>{{"abc", "Ana", 1700000000, "Add", "a"}}));
  // Answers with a whole request, so the same full sample as for `load_request` is used.
  expect("git_version", records::to_json(request));

  // `edit` has a request before and after, and `added` has no earlier one, which shows that field
  // as an object and as null. Only `edit` carries a warning of its own.
  agent::Change edit{"a.kv.yaml", "", request, request, "before", "after", {"another server"}};
  agent::Change added{"", "users", std::nullopt, request, "", "after", {}};
  expect("agent_propose", records::to_json(agent::Reply{"Proposed.", {edit, added}, {"a warning"}}));
  expect("agent_apply", records::to_json(agent::Applied{{"a.kv.yaml"}, {"b.kv.yaml"}}));

  // The last argument is true only for `closed`, so the flag is shown with both values across the
  // five kinds.
  for (std::string_view kind : {"open", "in", "out", "error", "closed"}) {
    expect("ws", ws_event("s1", kind, "text", kind == "closed"));
  }
  // `Changed` comes twice, once with a name and once without, so the name is seen as text and as
  // null; `Presence` does the same for the open file. The roles are spread out: owner in the first
  // event, editor and viewer in `Presence`. A new kind of event or role needs an entry here.
  const std::vector<Event> events = {
      live({"Ana", live::Role::Owner}),
      Event{Event::Offline{"the server went away"}},
      Event{Event::Stopped{"signed out"}},
      Event{Event::Changed{{"a.kv.yaml"}, "Bob"}},
      Event{Event::Changed{{"a.kv.yaml"}, std::nullopt}},
      Event{Event::Conflict{"a.kv.yaml", "a.conflict.kv.yaml"}},
      Event{Event::Presence{{{"Bob", live::Role::Editor, "a.kv.yaml"},
                             {"Cy", live::Role::Viewer, std::nullopt}}}},
      Event{Event::Comments{{{1, "a.kv.yaml", "Bob", "Looks good", 1700000000}}}},
      Event{Event::Problem{"not connected; try again"}},
      Event{Event::History{{{2, "a.kv.yaml", "Bob", 1700000000, true}}}},
  };
  for (const Event& event : events) expect("live", live_event("run-1", event));

  // Has to stay last, after all samples. Anything listed is described but was not written by a
  // sample: either the encoder lost the key or the sample for it is missing above.
  EXPECT_THAT(described.unseen(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kestov::records
