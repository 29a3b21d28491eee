/*
 * Runs desktop commands through the dispatcher and checks the answers the page receives. Calls
 * enter either as a name with arguments or as message text that `read_message` turns into a call;
 * the dispatcher finds the command's row in the table and runs its body at once or as a task on
 * the runtime. The resulting `Answer` holds JSON, and may hold one long text detached from it,
 * which `message_text` and `message_pieces` lay out for sending. Later tests cover error texts,
 * which are shortened and kept on one line, and the behaviour of individual commands against
 * scratch folders and the fixture's secret store.
 */
#include "desktop/dispatcher.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "desktop/state.hpp"
#include "desktop/support/desk.hpp"
#include "support/scratch.hpp"

namespace kestov::desktop {
namespace {
namespace stdfs = std::filesystem;

class Dispatcher : public kestov::testing::Scratch, protected testing::Desk {};

TEST_F(Dispatcher, NamesOutsideTheTableAreNotHandledAndNothingAnswers) {
  // Near misses of real names: another case, a missing last letter, a trailing space. Lookup is
  // exact, so none of them may fall through to the command it resembles.
  for (std::string_view name : {"Inherit", "inheri", "inherit ", "", "flow_lis",
                                "plugin:dialog|open", "send_requests"}) {
    SCOPED_TRACE(name);
    bool answered = false;
    // A false return leaves the callback uncalled, so the caller has to produce the answer itself,
    // for which `not_found` supplies the text.
    EXPECT_FALSE(dispatch(context_, {std::string(name), tree::Node::mapping(),
                                     [&](Answer) { answered = true; }}));
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(not_found("Inherit"), "Command Inherit not found");
}

TEST_F(Dispatcher, ArgumentErrorsNameTheKeyTheCommandAndTheProblem) {
  struct Case { std::string_view name, args, error; };
  // Arguments are read in a fixed order and the first problem ends the reading: `{}` for `inherit`
  // reports `dir`, and `request` comes up once `dir` and `path` are there. An array in place of
  // the arguments, as for `ws_close`, counts as having no keys.
  const Case cases[] = {
      {"inherit", "{}",
       "invalid args `dir` for command `inherit`: command inherit missing required key dir"},
      {"inherit", R"({"dir": 5, "path": "a"})",
       "invalid args `dir` for command `inherit`: invalid type: integer `5`, expected a string"},
      {"inherit", R"({"dir": "d", "path": "a"})",
       "invalid args `request` for command `inherit`: command inherit missing required key "
       "request"},
      {"inherit", R"({"dir": "d", "path": "a", "request": "GET"})",
       "invalid args `request` for command `inherit`: invalid type: string \"GET\", expected "
       "struct Request"},
      {"inherit", R"({"dir": "d", "path": "a", "request": {"name": "r"}})",
       "invalid args `request` for command `inherit`: missing field `method`"},
      {"list_environments", R"({"dir": null})",
       "invalid args `dir` for command `list_environments`: invalid type: unit value, expected "
       "a string"},
      {"set_network", R"({"network": "x"})",
       "invalid args `network` for command `set_network`: invalid type: string \"x\", expected "
       "struct Network"},
      {"set_network", R"({"network": {"proxy": 5}})",
       "invalid args `network` for command `set_network`: invalid type: integer `5`, expected "
       "a string"},
      {"set_network", R"({"network": {"insecure": "yes"}})",
       "invalid args `network` for command `set_network`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"set_network", R"({"network": {"certs": [{"host": "h", "cert": "c"}]}})",
       "invalid args `network` for command `set_network`: missing field `key`"},
      {"set_network", R"({"network": {"certs": ["h"]}})",
       "invalid args `network` for command `set_network`: invalid type: string \"h\", expected "
       "struct ClientCert"},
      {"ws_close", "[]",
       "invalid args `id` for command `ws_close`: command ws_close missing required key id"},
      {"save_environment", R"({"dir": "d", "env": {"variables": []}})",
       "invalid args `env` for command `save_environment`: missing field `name`"},
      {"save_environment", R"({"dir": "d", "env": {"name": "n"}, "previous": 1})",
       "invalid args `previous` for command `save_environment`: invalid type: integer `1`, "
       "expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Answer got = call(c.name, nlohmann::json::parse(c.args));
    EXPECT_FALSE(got.ok);
    // The error travels as a JSON string, so the expected text is dumped as well to get the same
    // quotes and escapes.
    EXPECT_EQ(got.json, nlohmann::json(c.error).dump());
  }
}

TEST_F(Dispatcher, SyncCommandsAnswerBeforeReturningAndTasksOnlyOnTheRuntime) {
  std::vector<std::string> answers;
  auto record = [&](Answer answer) { answers.push_back(answer.json); };
  // `load_stop` has a synchronous body, so its answer is recorded before `dispatch` returns. A
  // true return means the name was found, not that the command succeeded.
  ASSERT_TRUE(dispatch(context_, {"load_stop", tree::Node::mapping(), record}));
  ASSERT_EQ(answers, std::vector<std::string>{"null"});

  // The runtime has not run yet: the task has not even read its (missing) arguments.
  ASSERT_TRUE(dispatch(context_, {"save_environment", tree::Node::mapping(), record}));
  ASSERT_EQ(answers.size(), 1u);
  runtime_.run();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1],
            nlohmann::json("invalid args `dir` for command `save_environment`: command "
                           "save_environment missing required key dir")
                .dump());
}

TEST_F(Dispatcher, EveryTableRowHasExactlyOneBodyAndAUniqueName) {
  std::vector<std::string_view> names;
  for (const Command& command : table()) {
    SCOPED_TRACE(command.name);
    // Exactly one of the two pointers may be null. With only `sync` set this compares false with
    // true and passes; with both or neither set the two sides are equal and it fails.
    EXPECT_NE(command.sync == nullptr, command.task == nullptr);
    // Addresses are compared, not names: if two rows shared a name, `find` could return just one
    // of them and the other row would fail here.
    EXPECT_EQ(find(command.name), &command);
    names.push_back(command.name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// A detached body must reach the page as the same text the JSON string gave it: every invalid
// UTF-8 sequence replaced just as the JSON writer replaces it, every other byte kept.
TEST(DetachedText, IsTheTextTheJsonStringHeld) {
  const std::string_view pointer = "/outcome/response/body";
  // The string with the NUL needs its length, 3 + 1 + 6 = 10, or it would end at the NUL. The
  // invalid samples include cut-off sequences, an encoded surrogate, overlong forms and a value
  // above U+10FFFF. The last entry is valid: a byte order mark followed by U+FFFE.
  std::vector<std::string> bodies = {
      "", "plain", std::string("nul\0inside", 10), "line\nfeed \"quoted\" \\ tab\t",
      "caf\xc3\xa9 \xf0\x9f\x98\x80", "\xff", "\xc3", "a\xc3", "\xc3(", "\xe2\x82", "\xe2\x82(",
      "\xed\xa0\x80", "\xc0\x80", "\xe0\x80\x80", "\xf4\x90\x80\x80", "\xf0\x9f\x98",
      "\x80\x80\xbf", "\xf8\x88\x80\x80\x80", "\xef\xbb\xbf\xef\xbf\xbe"};
  // And short runs of the bytes that make and break sequences, from a fixed seed.
  const unsigned char pieces[] = {'a', 0x00, 0x7f, 0x80, 0xbf, 0xc2, 0xc3, 0xdf, 0xe0, 0xe2,
                                  0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 0xa0, 0x9f, 0x90, 0x8f};
  std::uint32_t seed = 7;
  for (int i = 0; i < 3000; ++i) {
    std::string bytes;
    // Lengths run from 1 to 9 bytes as `i` grows.
    for (int n = 0; n < 1 + i % 9; ++n) {
      // The unsigned product wraps around by definition, so the sequence is the same on every
      // platform. The pick below uses the upper bits because the low bits of such a generator
      // repeat after a short period.
      seed = seed * 1664525u + 1013904223u;
      bytes += static_cast<char>(pieces[(seed >> 16) % std::size(pieces)]);
    }
    bodies.push_back(std::move(bytes));
  }
  for (const std::string& body : bodies) {
    // The dump replaces invalid bytes and escapes the rest to ASCII. With the default handler
    // nlohmann throws on invalid UTF-8, and the trace itself would end the test.
    SCOPED_TRACE(nlohmann::json(body).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    Json value{{"outcome", {{"response", {{"status", 200}, {"body", body}}}}}, {"changes", {}}};
    // The reference is taken by the ordinary route, writing the whole value with the body still in
    // it. Parsing that back gives the text the page would have read, replacements included, and
    // the detached text must equal it.
    const std::string before = json::dump(value);
    const Answer got = answer(value, pointer);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.detached, pointer);
    // The place of the body stays in the JSON as null, so the page can put the text back where
    // `detached` points. `changes` is null too, because an empty brace list builds a null value.
    EXPECT_EQ(got.json, R"({"outcome":{"response":{"status":200,"body":null}},"changes":null})");
    EXPECT_EQ(got.text, nlohmann::json::parse(before)["outcome"]["response"]["body"].get<std::string>());
  }
}

TEST(DetachedText, StaysInTheJsonWhenItsPlaceHoldsNoTextAndNeverOnAFailure) {
  const std::string_view pointer = "/outcome/response/body";
  // The pointer misses in different ways: its parent is null or absent, the root is not an object,
  // or the place holds a number. In these cases the JSON stays as it was and `detached` is empty.
  for (const char* text : {R"({"outcome":{"response":null}})", R"({"outcome":{"response":{"body":7}}})",
                           R"({"outcome":{}})", "[1]", "null"}) {
    SCOPED_TRACE(text);
    const Answer got = answer(Json::parse(text), pointer);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.json, text);
    EXPECT_TRUE(got.detached.empty());
    // Without a detached text the message is the plain envelope, with no line break and no
    // `detached` key. No id was passed, so that key is left out as well.
    EXPECT_EQ(message_text(got), fmt::format(R"({{"ok":true,"value":{}}})", text));
  }
  // A failure ignores the pointer: the error stays inside the envelope.
  const Answer failed = answer(fail(Error::message("boom")), pointer);
  EXPECT_EQ(message_text(failed, "3"), R"({"id":3,"ok":false,"error":"boom"})");
}

TEST(DetachedText, FollowsItsEnvelopeLineInTheMessage) {
  // The text holds a line break, a brace, a quote and a final NUL, so a reader has to split the
  // message at the first line break and take the remainder as it is. The lengths are explicit
  // because of the NUL: 74 bytes of envelope, 1 line break and 6 of text make 81, and `"id":12,`
  // adds 8 for 89.
  const Answer got = answer(Json{{"response", {{"body", std::string("a\n{\"b\0", 6)}}}}, "/response/body");
  EXPECT_EQ(message_text(got), std::string("{\"detached\":\"/response/body\",\"ok\":true,"
                                           "\"value\":{\"response\":{\"body\":null}}}\na\n{\"b\0", 81));
  EXPECT_EQ(message_text(got, "12"), std::string("{\"detached\":\"/response/body\",\"id\":12,\"ok\":true,"
                                                 "\"value\":{\"response\":{\"body\":null}}}\na\n{\"b\0", 89));
}

// A long detached text leaves in pieces that end on whole UTF-8 sequences and make the text
// again; everything else is the one message message_text writes.
TEST(DetachedText, ComesInPiecesOfWholeSequencesPastThePieceSize) {
  struct Case { std::string_view text; std::size_t piece; std::vector<std::string_view> pieces; };
  // The piece size is an upper limit in bytes. In the mixed text with a limit of 4, `a` and `é`
  // take 3 bytes and the 3 bytes of `€` no longer fit, so the first piece ends early; `€` and the
  // emoji then stand alone. With a limit of 5, one emoji fills 4 bytes and the second shares its
  // piece with `x`.
  const Case cases[] = {
      {"", 4, {""}},
      {"abcd", 4, {"abcd"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"abcdefgh", 4, {"abcd", "efgh"}},
      // a, é, €, 😀: one, two, three and four bytes
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 4, {"a\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80x", 5, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80x"}},
      {"ab\xc3\xa9\xc3\xa9", 4, {"ab\xc3\xa9", "\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.text).dump());
    const Answer got = answer(Json{{"body", std::string(c.text)}}, "/body");
    const std::vector<std::string> messages = message_pieces(got, "5", c.piece);
    ASSERT_EQ(messages.size(), c.pieces.size());
    // The `pieces` count appears just when there is more than one, so the receiver knows how many
    // messages belong to the answer.
    const std::string envelope =
        c.pieces.size() == 1 ? R"({"detached":"/body","id":5,"ok":true,"value":{"body":null}})"
                             : fmt::format(R"({{"detached":"/body","pieces":{},"id":5,"ok":true,)"
                                           R"("value":{{"body":null}}}})", c.pieces.size());
    // The first message carries the envelope line and the first piece. The messages after it are
    // bare text with no id, so their order is what ties them to the answer.
    EXPECT_EQ(messages[0], envelope + "\n" + std::string(c.pieces[0]));
    for (std::size_t i = 1; i < messages.size(); ++i) EXPECT_EQ(messages[i], c.pieces[i]);
    if (c.pieces.size() == 1) EXPECT_EQ(messages[0], message_text(got, "5"));
  }
  // Nothing is detached in these answers, so they go out as one message although they are longer
  // than the piece size of 4. The failure below behaves the same way.
  for (const char* text : {R"({"body":7})", "[1]"}) {
    const Answer whole = answer(Json::parse(text), "/body");
    EXPECT_EQ(message_pieces(whole, "5", 4), std::vector<std::string>{message_text(whole, "5")});
  }
  const Answer failed = answer(fail(Error::message("a long error text")), "/body");
  EXPECT_EQ(message_pieces(failed, {}, 4), std::vector<std::string>{message_text(failed)});
}

TEST_F(Dispatcher, SetNetworkReplacesTheWholeValueAndKeepsItOnABadRead) {
  // No value is stored at first, which differs from the default `Network` that an empty object
  // stores on the next line. The extra key `other` is ignored.
  EXPECT_FALSE(state_.network.value);
  EXPECT_EQ(call("set_network", R"({"network": {}, "other": 1})").json, "null");
  EXPECT_EQ(state_.network.value, network::Network{});

  ASSERT_TRUE(call("set_network", R"({"network": {"insecure": true, "proxy": "http://p:1",
      "certs": [{"host": "h", "cert": "c.pem", "key": "k.pem", "x": 0}]}})").ok);
  const network::Network full{true, "http://p:1", {{"h", "c.pem", "k.pem"}}};
  EXPECT_EQ(state_.network.value, full);

  // The certificate lacks `cert` and `key`. The argument is read completely before it is stored,
  // so the earlier settings survive the failed call.
  EXPECT_FALSE(call("set_network", R"({"network": {"certs": [{"host": "h"}]}})").ok);
  EXPECT_EQ(state_.network.value, full);

  // Only `insecure` is given, and the proxy and certificates set before are gone: the call
  // replaces the settings and does not merge into them.
  ASSERT_TRUE(call("set_network", R"({"network": {"insecure": true}})").ok);
  EXPECT_EQ(state_.network.value, (network::Network{true, "", {}}));
}

// The message as the window sends it: a key given twice inside `network` counts once, with
// its last value, at every depth.
TEST_F(Dispatcher, SetNetworkTakesTheLastOfARepeatedKey) {
  // Repeats at two depths: `proxy` and `insecure` in the settings, and `host` inside a
  // certificate, where `h` gives way to `g`.
  const Answer got = call_message(
      "set_network", R"({"network": {"proxy": "http://a:1", "insecure": false, "proxy": "http://b:2",
          "certs": [{"host": "h", "cert": "c.pem", "key": "k.pem", "host": "g"}],
          "insecure": true}})");
  ASSERT_TRUE(got.ok) << got.json;
  EXPECT_EQ(state_.network.value, (network::Network{true, "http://b:2", {{"g", "c.pem", "k.pem"}}}));
  // The last value decides even when it is the wrong one, and the settings then stay.
  const Answer bad = call_message("set_network", R"({"network": {"proxy": "http://c:3", "proxy": 5}})");
  EXPECT_EQ(bad.json, nlohmann::json("invalid args `network` for command `set_network`: invalid "
                                     "type: integer `5`, expected a string").dump());
  EXPECT_EQ(state_.network.value->proxy, "http://b:2");
}

// A message is read once, by the strict reader with its depth cap: hostile nesting and broken
// envelopes get an answer, and the call's id is kept where it can be found.
TEST_F(Dispatcher, MessagesAreReadOnceAndEveryBadOneIsAnswered) {
  for (std::size_t depth : {20'000u, 200'000u}) {
    SCOPED_TRACE(depth);
    // `id` stands before the nested arguments, so it has already been read when the depth limit
    // stops the reader. That is how the error can still be matched to its call.
    const std::string deep = fmt::format(R"({{"id": 7, "cmd": "inherit", "args": {{"dir": {}1{}}}}})",
                                         std::string(depth, '['), std::string(depth, ']'));
    tree::Node id;
    auto read = read_message(deep, &id);
    ASSERT_FALSE(read);
    EXPECT_TRUE(to_string(read.error()).starts_with(
        "the command call cannot be read: recursion limit exceeded at line 1 column "))
        << to_string(read.error());
    EXPECT_EQ(json::to_value(id), 7);
    const Answer answered = call_message("inherit", std::string(depth, '[') + std::string(depth, ']'));
    EXPECT_FALSE(answered.ok);
  }
  const std::string no_call = "a command call is an object with the command's name in `cmd`";
  struct Case { std::string_view text, error, id; };
  // The expected id is null when none could be read. A cut-off message keeps the id that came
  // before the break, and an id may be a string as well as a number. For unreadable text only the
  // start of the error is compared, since the reader's own words follow.
  const Case cases[] = {
      {"", "the command call cannot be read: ", "null"},
      {"{\"id\": 3, ", "the command call cannot be read: ", "3"},
      {"[]", no_call, "null"},
      {R"({"id": 4, "cmd": 5})", no_call, "4"},
      {R"({"id": "x", "args": {}})", no_call, "\"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tree::Node id;
    auto read = read_message(c.text, &id);
    ASSERT_FALSE(read);
    EXPECT_TRUE(to_string(read.error()).starts_with(c.error)) << to_string(read.error());
    EXPECT_EQ(json::to_value(id).dump(), c.id);
  }
  // A call without `args` is accepted and gets an empty mapping, so command bodies can look up
  // keys without first asking whether arguments were given.
  auto plain = read_message(R"({"cmd": "flow_list", "id": 9})");
  ASSERT_TRUE(plain) << to_string(plain.error());
  EXPECT_EQ(plain->name, "flow_list");
  EXPECT_TRUE(plain->args.is_mapping());
  EXPECT_EQ(json::to_value(plain->id), 9);
}

// A value of megabytes given where a short one belongs comes back in its error cut to a few
// hundred characters, with the sentence around it kept.
TEST_F(Dispatcher, AnEchoedValueIsCutToAReadableLength) {
  // The folder becomes a repository so that the `git_switch` case gets as far as judging the
  // branch name.
  ASSERT_TRUE(call("git_init", nlohmann::json{{"dir", folder_.string()}}).ok);
  const std::string big(3 << 20, 'x');
  const nlohmann::json request = {{"name", "a"}, {"method", "GET"}, {"url", "http://x"}};
  struct Case {
    std::string command;
    nlohmann::json args;
    bool echoed;            // whether the error repeats the value at all
    std::string_view ends;  // how the sentence ends after the value
  };
  const Case cases[] = {
      // A missing environment answers as its file does, with no name in it.
      {"delete_environment", {{"dir", folder_.string()}, {"name", big}}, false, ""},
      {"code", {{"request", request}, {"language", big}}, true, ""},
      {"git_switch", {{"dir", folder_.string()}, {"branch", big}, {"create", false}}, true,
       "` is not a valid branch name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Answer got = call(c.command, c.args);
    ASSERT_FALSE(got.ok);
    // The answer is a JSON string, so it is parsed first; the limit applies to the text a person
    // sees, not to its quoted form.
    const std::string text = nlohmann::json::parse(got.json).get<std::string>();
    // The limit counts characters while `size` counts bytes. The texts are ASCII apart from the
    // ellipsis, which is one character in three bytes, hence the 2 extra.
    EXPECT_LE(text.size(), kMaxErrorChars + 2) << text.substr(0, 100);  // "…" takes three bytes
    if (c.echoed) EXPECT_NE(text.find("xxx…xxx"), std::string::npos) << text;
    // An empty `ends` matches any text, so this line tests something just for the branch case.
    EXPECT_TRUE(text.ends_with(c.ends)) << text;
  }
  const std::string unknown = not_found(big);
  EXPECT_LE(unknown.size(), kMaxErrorChars + 2);
  EXPECT_NE(unknown.find("xxx…xxx"), std::string::npos);
  EXPECT_TRUE(unknown.ends_with(" not found")) << unknown.substr(unknown.size() - 100);
}

// An error answer is one line for a person to read, whatever the call gave: a control character
// in an echoed value shows escaped, a long value is cut on its own to about a hundred
// characters while the sentence around it stays whole, and a number is never written out in
// hundreds of digits.
TEST_F(Dispatcher, ErrorsAreOneLineAndEchoedValuesShort) {
  const std::string big(5000, 'y');
  const nlohmann::json request = {{"name", "a"}, {"method", "GET"}, {"url", "http://x"}};
  // A value of `big` with `before` in front, as an error shows it.
  const auto cut = [](std::string_view before) {
    // The text in front counts toward the head: with `../` the head shows 3 fewer `y` than
    // `kEchoHeadChars`. Cutting by bytes works because both parts are ASCII.
    std::string head = std::string(before) + std::string(kEchoHeadChars, 'y');
    return head.substr(0, kEchoHeadChars) + "…" + std::string(kEchoTailChars, 'y');
  };
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string error;
  };
  // Expected texts are complete here, so a change in wording or in the cut lengths shows up. A
  // line break appears as the four characters `\x0a`, and 1e308 as `1e+308` instead of 309 digits.
  const Case cases[] = {
      {"code", {{"request", request}, {"language", "py\nthon"}}, "unknown language py\\x0athon"},
      {"account_call",
       {{"server", "http://127.0.0.1:9"}, {"method", "GE\nT"}, {"path", "/api/me"},
        {"body", nullptr}},
       "invalid method: GE\\x0aT"},
      {"git_switch", {{"dir", folder_.string()}, {"branch", "-" + big}, {"create", false}},
       "`" + cut("-") + "` is not a valid branch name"},
      {"load_request", {{"dir", folder_.string()}, {"path", "../" + big}},
       "parse error: path escapes the collection: " + cut("../")},
      {"mock_start", {{"dir", folder_.string()}, {"port", 1e308}},
       "invalid args `port` for command `mock_start`: invalid type: floating point `1e+308`, "
       "expected u16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Answer got = call(c.command, c.args);
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(nlohmann::json::parse(got.json).get<std::string>(), c.error);
  }
  // A name given to delete goes into the trash's own words, on the same one line.
  const Answer trashed = call("delete_request", {{"dir", folder_.string()}, {"path", "a\nb"}});
  ASSERT_FALSE(trashed.ok);
  const std::string text = nlohmann::json::parse(trashed.json).get<std::string>();
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_NE(text.find("a\\x0ab"), std::string::npos) << text;
}

// Error texts that an answer carries are cut as well: a flow step's problem and the reason an
// agent's change was skipped echo the path the call gave.
TEST_F(Dispatcher, EchoedValuesInsideAnAnswerAreCutToo) {
  const std::string big(3 << 20, 'x');
  const nlohmann::json request = {{"name", "a"}, {"method", "GET"}, {"url", "http://x"}};
  const nlohmann::json changes = {{"environment", nlohmann::json::object()},
                                  {"globals", nlohmann::json::object()}};
  // The step's request path leaves the collection, yet the command answers ok: the problem is
  // reported inside the step's entry, so the cut made for failed answers would not reach it.
  const Answer ran = call("flow_run", {{"dir", folder_.string()},
                                       {"steps", {{"steps", {{{"id", "s"}, {"request", "../" + big}}}}}},
                                       {"env", nullptr},
                                       {"globals", nlohmann::json::object()},
                                       {"changes", changes},
                                       {"approved", nlohmann::json::array()}});
  ASSERT_TRUE(ran.ok) << ran.json.substr(0, 200);
  const nlohmann::json report = nlohmann::json::parse(ran.json)["report"];
  const std::string problem = report["steps"][0]["problems"][0].get<std::string>();
  // A change for a new request, with an empty path and a null base. Its folder starts with `../`,
  // so it is skipped and the reason repeats the folder.
  const nlohmann::json change = {{"path", ""},        {"folder", "../" + big},
                                 {"base", nullptr},   {"request", request},
                                 {"before", ""},      {"after", ""},
                                 {"warnings", nlohmann::json::array()}};
  const Answer applied =
      call("agent_apply", {{"dir", folder_.string()}, {"changes", nlohmann::json::array({change})}});
  ASSERT_TRUE(applied.ok) << applied.json.substr(0, 200);
  const std::string skipped =
      nlohmann::json::parse(applied.json)["skipped"][0].get<std::string>();
  for (const std::string& text : {problem, skipped}) {
    EXPECT_LE(text.size(), kMaxErrorChars + 2) << text.substr(0, 100);
    EXPECT_NE(text.find("xxx…xxx"), std::string::npos) << text.substr(0, 100);
  }
  EXPECT_TRUE(problem.starts_with("parse error: path escapes the collection: ../x")) << problem;
}

TEST(ShownError, KeepsTextsUpToTheCapAndCutsLongerOnesBetweenCharacters) {
  const auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  // A server's first 500 characters after a sentence are meant to be read whole.
  const std::string reply = "the server answered 404 Not Found: " + repeat("é", 500);
  struct Case { std::string text, shown; };
  // The emoji rows stand on both sides of the limit: a text of exactly `kMaxErrorChars` is kept,
  // and one more character causes a cut to head, ellipsis and tail. In the last row the cut covers
  // the whole sentence, so the opening backquote uses 1 character of the head and the closing
  // words use 28 of the tail.
  const Case cases[] = {
      {reply, reply},
      {repeat("😀", kMaxErrorChars), repeat("😀", kMaxErrorChars)},
      {repeat("😀", kMaxErrorChars + 1),
       repeat("😀", kErrorHeadChars) + "…" + repeat("😀", kErrorTailChars)},
      {"`" + repeat("é", 5000) + "` is not a valid branch name",
       "`" + repeat("é", kErrorHeadChars - 1) + "…" + repeat("é", kErrorTailChars - 28) +
           "` is not a valid branch name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(shown_error(c.text), c.shown);
  }
  // The name a call gave is an echoed value: cut on its own.
  EXPECT_EQ(not_found(repeat("a", 5000)),
            "Command " + repeat("a", kEchoHeadChars) + "…" + repeat("a", kEchoTailChars) +
                " not found");
}

// The page escapes the lone half of a surrogate pair that a JavaScript string can hold; it
// reads as U+FFFD wherever it stands, and the rest of the call as written.
TEST_F(Dispatcher, ALoneSurrogateInACallReadsAsTheReplacementCharacter) {
  // Each call also carries a lone low surrogate in `other`, a key the command does not need, to
  // show that it does not make the whole message unreadable.
  const auto curl = [this](std::string_view url) {
    const Answer got = call_message(
        "code", fmt::format(R"({{"request":{{"name":"a","method":"GET","url":"{}"}},)"
                            R"("language":"curl","other":"\udc00"}})",
                            url));
    EXPECT_TRUE(got.ok) << got.json;
    return got.json;
  };
  EXPECT_EQ(curl("http://x/\\ud800"), curl("http://x/\uFFFD"));
  // A proper pair must still be joined: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
  EXPECT_EQ(curl("http://x/\\ud83d\\ude00"), curl("http://x/\U0001F600"));
  tree::Node id;
  auto read = read_message(R"({"id":1,"cmd":"flow_list","args":{"dir":"a\ud800b"}})", &id);
  ASSERT_TRUE(read) << to_string(read.error());
  EXPECT_EQ(read->args.entries.at(0).value.text, "a\uFFFDb");
}

TEST_F(Dispatcher, CliPathAnswersAKestovFileBesideTheProgramOnly) {
  const stdfs::path bin = root_ / "bin";
  stdfs::create_directories(bin);
  // The answer depends on the folder of this path; the program file itself is not created.
  executable_ = bin / "kestov-desktop";
  EXPECT_EQ(call("cli_path").json, "null");
  // A directory with the right name does not count, since the answer has to be a file. It is
  // removed afterwards so that a file can take the name.
  stdfs::create_directories(bin / "kestov");
  EXPECT_EQ(call("cli_path").json, "null");
  stdfs::remove(bin / "kestov");
  write(bin / "kestov", "#!/bin/sh\n");
  EXPECT_EQ(call("cli_path").json, nlohmann::json((bin / "kestov").string()).dump());
  // With no known program path there is no folder to look in, and the answer is null again, not an
  // error.
  executable_.reset();
  EXPECT_EQ(call("cli_path").json, "null");
  executable_ = stdfs::path("kestov-desktop");  // no parent folder
  EXPECT_EQ(call("cli_path").json, "null");
}

TEST_F(Dispatcher, ListEnvironmentsWritesFileValuesOnly) {
  EXPECT_EQ(call("list_environments", args({{"dir", root_.string()}})).json, "[]");
  write("environments/dev.env.yaml",
        "name: dev\nvariables:\n  - key: host\n    value: h\n  - key: empty\n"
        "  - key: token\n    secret: true\n");
  // The file name sorts before `dev` but the environment inside is called `zz`. It comes second in
  // the answer, so the order follows the names inside the files.
  write("environments/a.env.yaml", "name: zz\n");
  const Answer got = call("list_environments", args({{"dir", root_.string()}}));
  ASSERT_TRUE(got.ok) << got.json;
  // A variable without a value has no `value` key in the answer, and a secret shows its flag
  // alone. The next check makes sure that the store was not asked for the secret.
  EXPECT_EQ(got.json,
            R"([{"name":"dev","variables":[{"key":"host","value":"h"},{"key":"empty"},)"
            R"({"key":"token","secret":true}]},{"name":"zz","variables":[]}])");
  EXPECT_TRUE(store_.calls.empty());

  // One unreadable file fails the whole listing although the other two are still fine, so the page
  // does not get a list with a silent gap.
  write("environments/broken.env.yaml", "name: [\n");
  EXPECT_FALSE(call("list_environments", args({{"dir", root_.string()}})).ok);
}

TEST_F(Dispatcher, InheritAppliesFolderSettingsAndAnswersBodyErrorsUnprefixed) {
  // The header comes from the collection root and the auth from the `api` folder. The request has
  // neither, so both in the answer show that settings are gathered along the whole path.
  write("_folder.yaml", "headers:\n  - key: X-Team\n    value: core\n");
  write("api/_folder.yaml", "auth:\n  type: bearer\n  token: t\n");
  const nlohmann::json request = {{"name", "r"}, {"method", "GET"}, {"url", "http://x"}};
  const Answer got =
      call("inherit", args({{"dir", root_.string()}, {"path", "api/r.kv.yaml"},
                            {"request", request}}));
  ASSERT_TRUE(got.ok) << got.json;
  auto value = nlohmann::json::parse(got.json);
  EXPECT_EQ(value["headers"][0]["key"], "X-Team");
  EXPECT_EQ(value["auth"]["type"], "bearer");
}

// Every command checks a request path the same way: what load_request refuses, inherit does.
TEST_F(Dispatcher, InheritChecksTheRequestPathAsLoadRequestDoes) {
  write("_folder.yaml", "headers:\n  - key: X-Team\n    value: core\n");
  write("a.kv.yaml", "name: a\nmethod: GET\nurl: http://x\n");
  // Through this link `out/a.kv.yaml` leads to the file system root, although its text contains no
  // `..` and does not start with a slash.
  stdfs::create_directory_symlink("/", root_ / "out");
  const nlohmann::json request = {{"name", "r"}, {"method", "GET"}, {"url", "http://x"}};
  // `./a.kv.yaml` would name a file inside the collection and is refused all the same, while
  // `x/./a.kv.yaml` further down is accepted: a dot is a problem at the start of the path, not in
  // the middle.
  for (std::string_view path : {"/a.kv.yaml", "../a.kv.yaml", "./a.kv.yaml", "a/../../a.kv.yaml",
                                "out/a.kv.yaml", "//a.kv.yaml"}) {
    SCOPED_TRACE(path);
    const std::string refused =
        nlohmann::json(fmt::format("parse error: path escapes the collection: {}", path)).dump();
    for (std::string_view command : {"load_request", "inherit"}) {
      SCOPED_TRACE(command);
      // Both commands get the same arguments, with `request` included for `load_request` too, so
      // that one expected text serves for both.
      const Answer got = call(command, args({{"dir", root_.string()}, {"path", path},
                                             {"request", request}}));
      EXPECT_FALSE(got.ok);
      EXPECT_EQ(got.json, refused);
    }
  }
  // No folder `x` exists here. `inherit` works on the request it is given, so the path need not
  // name a saved file.
  const Answer inside = call("inherit", args({{"dir", root_.string()}, {"path", "x/./a.kv.yaml"},
                                              {"request", request}}));
  EXPECT_TRUE(inside.ok) << inside.json;
}

TEST_F(Dispatcher, SaveEnvironmentRunsAsATaskAndKeepsSecretsInTheStore) {
  const Answer got = call("save_environment",
                          args({{"dir", root_.string()},
                                {"env", {{"name", "dev"},
                                         {"variables", {{{"key", "s"}, {"value", "v"},
                                                         {"secret", true}}}}}},
                                {"previous", nullptr}}));
  ASSERT_TRUE(got.ok) << got.json;
  EXPECT_EQ(got.json, "null");
  // The file keeps the key and the secret flag but not the value `v`, which has to turn up in the
  // store instead. Anyone who shares the collection's files therefore does not share the secret.
  EXPECT_EQ(content(root_ / "environments/dev.env.yaml"),
            "name: dev\nvariables:\n- key: s\n  secret: true\n");
  ASSERT_EQ(store_.items.size(), 1u);
  EXPECT_EQ(store_.items.begin()->second, "v");
}

TEST_F(Dispatcher, StopAndCloseCommandsAnswerNullWhetherOrNotAJobRuns) {
  const Flag login = make_flag();
  state_.logging_in.flag = login;
  EXPECT_EQ(call("oauth_cancel").json, "null");
  EXPECT_TRUE(raised(login));
  // Stopping raises the job's flag and also empties the slot, so the second call finds no job and
  // still answers null.
  EXPECT_FALSE(state_.logging_in.flag);
  EXPECT_EQ(call("oauth_cancel").json, "null");

  const Flag load = make_flag();
  state_.load.flag = load;
  EXPECT_EQ(call("load_stop").json, "null");
  EXPECT_TRUE(raised(load));
  EXPECT_EQ(call("load_stop").json, "null");

  // The sessions are null pointers, which is enough here: closing must remove the entry by its id
  // and cope with a session that is not there. An unknown id changes nothing.
  state_.sockets.sessions["a"] = nullptr;
  state_.sockets.sessions["b"] = nullptr;
  EXPECT_EQ(call("ws_close", args({{"id", "a"}})).json, "null");
  EXPECT_EQ(call("ws_close", args({{"id", "missing"}})).json, "null");
  ASSERT_EQ(state_.sockets.sessions.size(), 1u);
  EXPECT_TRUE(state_.sockets.sessions.contains("b"));

  // A stop names the session it means. A late stop for `other` must not end the session `one` that
  // is now running.
  state_.live.session = LiveSession{"one", nullptr};
  EXPECT_EQ(call("live_stop", args({{"id", "other"}})).json, "null");
  ASSERT_TRUE(state_.live.session);
  EXPECT_EQ(call("live_stop", args({{"id", "one"}})).json, "null");
  EXPECT_FALSE(state_.live.session);
}

TEST_F(Dispatcher, FlowListAnswersTheSortedFlowNames) {
  EXPECT_EQ(call("flow_list", "{}").json,
            nlohmann::json("invalid args `dir` for command `flow_list`: command flow_list missing "
                           "required key dir")
                .dump());
  const nlohmann::json dir = {{"dir", folder_.string()}};
  EXPECT_EQ(call("flow_list", dir).json, "[]");  // no flows folder
  // The names are written in reverse order so that the sorted answer cannot come from creation
  // order. `notes.txt` lacks the flow ending and is left out, and the ending is cut from the names
  // that remain.
  for (const char* name : {"zeta.flow.yaml", "alpha.flow.yaml", "notes.txt"}) {
    write(stdfs::path("flows") / name, "steps: []\n");
  }
  EXPECT_EQ(call("flow_list", dir).json, R"(["alpha","zeta"])");
}

}  // namespace
}  // namespace kestov::desktop
