/*
 * Pins the JSON text of the messages that pass between client and server, in both directions.
 * Output of write is compared with literal frames byte for byte, and the same frames go through
 * read_to_server or read_to_client and must give equal messages. Further tables hold looser forms
 * the readers also accept, and the exact error text and column for frames they refuse. The other
 * tests cover the memory a written file text takes, the nesting cap, the role words and the
 * printed forms of records.
 */
#include "live/messages.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace kestov::live {
namespace {

// Key order is part of the expectation: type comes first, then the fields in a fixed order, with
// no spaces. An absent optional is written as null and not left out.
TEST(LiveWrite, ClientMessagesAreTheseExactFrames) {
  struct Case { ToServer message; std::string_view frame; };
  const Case cases[] = {
      {{ToServer::Hello{"t0k"}}, R"({"type":"hello","token":"t0k"})"},
      {{ToServer::Put{"a.kv.yaml", std::nullopt, "x"}},
       R"({"type":"put","path":"a.kv.yaml","base":null,"content":"x"})"},
      {{ToServer::Put{"a.kv.yaml", 7, "q\"\\\t\n\x01\x7f/é"}},
       "{\"type\":\"put\",\"path\":\"a.kv.yaml\",\"base\":7,"
       "\"content\":\"q\\\"\\\\\\t\\n\\u0001\x7f/é\"}"},
      {{ToServer::Delete{"a.kv.yaml", 18446744073709551615u}},
       R"({"type":"delete","path":"a.kv.yaml","base":18446744073709551615})"},
      {{ToServer::Comment{"a.kv.yaml", "looks good"}},
       R"({"type":"comment","path":"a.kv.yaml","text":"looks good"})"},
      {{ToServer::Uncomment{0}}, R"({"type":"uncomment","id":0})"},
      {{ToServer::History{std::nullopt}}, R"({"type":"history","path":null})"},
      {{ToServer::History{"b.proto"}}, R"({"type":"history","path":"b.proto"})"},
      {{ToServer::Restore{12}}, R"({"type":"restore","rev":12})"},
      {{ToServer::Open{std::nullopt}}, R"({"type":"open","path":null})"},
      {{ToServer::Open{"x/y.kv.yaml"}}, R"({"type":"open","path":"x/y.kv.yaml"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(write(c.message), c.frame);
    // Reads the literal frame and not the output of write, so a fault in one direction cannot hide
    // a fault in the other.
    auto back = read_to_server(c.frame);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, c.message);
  }
  // {"type":"open", is 15 characters and "path":null} is 12, which makes 27; a default Open
  // therefore still writes its path.
  EXPECT_EQ(write(ToServer{ToServer::Open{}}).size(), 27u);
}

TEST(LiveWrite, ServerMessagesAreTheseExactFrames) {
  // The quotes inside the text check that strings are escaped in nested records too, not just in
  // the fields of the message itself.
  const Comment note{3, "a.kv.yaml", "Ann", "hi \"you\"", 1700000000};
  const Version version{2, "a.kv.yaml", "Bob", 1700000001, true};
  struct Case { ToClient message; std::string_view frame; };
  // The current version of a stale file travels as a two-element array, revision then content, and
  // not as an object. Sending the same note twice checks the comma between list entries; the empty
  // Comments checks that no entries give [] and not null.
  const Case cases[] = {
      {{ToClient::Welcome{"ab12", "Ann", Role::Editor}},
       R"({"type":"welcome","workspace":"ab12","name":"Ann","role":"editor"})"},
      {{ToClient::File{"a.kv.yaml", 4, "name: x\n", std::nullopt}},
       R"({"type":"file","path":"a.kv.yaml","rev":4,"content":"name: x\n","by":null})"},
      {{ToClient::File{"a.kv.yaml", 5, "", "Bob"}},
       R"({"type":"file","path":"a.kv.yaml","rev":5,"content":"","by":"Bob"})"},
      {{ToClient::Deleted{"a.kv.yaml", "Bob"}},
       R"({"type":"deleted","path":"a.kv.yaml","by":"Bob"})"},
      {{ToClient::Ready{}}, R"({"type":"ready"})"},
      {{ToClient::Stored{"a.kv.yaml", 9}}, R"({"type":"stored","path":"a.kv.yaml","rev":9})"},
      {{ToClient::Stored{"a.kv.yaml", std::nullopt}},
       R"({"type":"stored","path":"a.kv.yaml","rev":null})"},
      {{ToClient::Rejected{"", "that version is no longer kept"}},
       R"({"type":"rejected","path":"","reason":"that version is no longer kept"})"},
      {{ToClient::Stale{"a.kv.yaml", std::pair<std::uint64_t, std::string>{4, "c"}}},
       R"({"type":"stale","path":"a.kv.yaml","current":[4,"c"]})"},
      {{ToClient::Stale{"a.kv.yaml", std::nullopt}},
       R"({"type":"stale","path":"a.kv.yaml","current":null})"},
      {{ToClient::Comments{}}, R"({"type":"comments","list":[]})"},
      {{ToClient::Comments{{note, note}}},
       R"({"type":"comments","list":[{"id":3,"path":"a.kv.yaml","author":"Ann",)"
       R"("text":"hi \"you\"","time":1700000000},{"id":3,"path":"a.kv.yaml","author":"Ann",)"
       R"("text":"hi \"you\"","time":1700000000}]})"},
      {{ToClient::Presence{{{"Ann", Role::Owner, std::nullopt}, {"Bob", Role::Viewer, "b.proto"}}}},
       R"({"type":"presence","people":[{"name":"Ann","role":"owner","path":null},)"
       R"({"name":"Bob","role":"viewer","path":"b.proto"}]})"},
      {{ToClient::History{{version}}},
       R"({"type":"history","versions":[{"rev":2,"path":"a.kv.yaml","by":"Bob",)"
       R"("time":1700000001,"deleted":true}]})"},
      {{ToClient::Refused{"the token is not accepted"}},
       R"({"type":"refused","reason":"the token is not accepted"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(write(c.message), c.frame);
    auto back = read_to_client(c.frame);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, c.message);
  }
}

// A join keeps every file's text while members are connected: a text that held twice its
// bytes (a string grown by doubling for the few bytes after the content) would double the
// server's memory.
TEST(LiveWrite, AFileTextHoldsItsBytesOnce) {
  std::string content;
  // Each line holds two quotes and a newline, and each of those takes two bytes once escaped. The
  // content is 46890 bytes and its escaped form 58890, so a buffer reserved from the plain size
  // would be 12000 short and have to grow.
  for (int i = 0; i < 4000; ++i) content += "line \"" + std::to_string(i) + "\"\n";
  // The author is written after the content, so both forms of that tail, null and a name, must fit
  // without making the string grow again.
  for (const std::optional<std::string>& by : {std::optional<std::string>{}, std::optional<std::string>{"Ann"}}) {
    const std::string text = write(ToClient{ToClient::File{"a.kv.yaml", 12, content, by}});
    // Up to 127 spare bytes are tolerated. Growth by doubling at the end of a text of some 59000
    // bytes would leave tens of thousands.
    EXPECT_LT(text.capacity(), text.size() + 128) << text.size();
    auto back = read_to_client(text);
    ASSERT_TRUE(back) << to_string(back.error());
    // std::get throws if the frame was read as another kind of message, so this line checks the
    // type as well as the text.
    EXPECT_EQ(std::get<ToClient::File>(back->value).content, content);
  }
}

// Type may stand anywhere in the object, white space may surround the frame, and a message may
// also come as an array with the type first and the fields in order after it.
TEST(LiveReadToServer, AcceptsEveryFormTheRulesAllow) {
  struct Case { std::string_view frame; ToServer message; };
  const Case cases[] = {
      {R"({"type":"history"})", {ToServer::History{}}},
      {R"({"type":"put","path":"a.kv.yaml","content":"x"})",
       {ToServer::Put{"a.kv.yaml", std::nullopt, "x"}}},
      {R"({"path":"p.proto","type":"open"})", {ToServer::Open{"p.proto"}}},
      {R"({"type":"open","Path":"p.proto"})", {ToServer::Open{}}},
      {R"({"type":"put","path":"a","text":"t","zz":[1,{"q":2}],"zz":3,"content":"c","base":1})",
       {ToServer::Put{"a", 1, "c"}}},
      {R"({"type":"restore","rev":0})", {ToServer::Restore{0}}},
      {R"({"type":"uncomment","id":18446744073709551615})",
       {ToServer::Uncomment{18446744073709551615u}}},
      {R"(["restore",12])", {ToServer::Restore{12}}},
      {R"(["put","a",null,"c"])", {ToServer::Put{"a", std::nullopt, "c"}}},
      {" \t\r\n{\"type\":\"open\",\"path\":null}\n  ", {ToServer::Open{}}},
      {R"({"type":"comment","path":"a","text":"\u00e9\ud83d\ude00\n"})",
       {ToServer::Comment{"a", "é😀\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    auto read = read_to_server(c.frame);
    ASSERT_TRUE(read) << to_string(read.error());
    EXPECT_EQ(*read, c.message);
  }
}

// The texts are compared whole, position included. A bad value is reported at its first character,
// a duplicate at the second key, and a missing field at the start of the object.
TEST(LiveReadToServer, RefusesWithTheseTexts) {
  struct Case { std::string_view frame; std::string_view error; };
  // Columns count from 1: in {"type":"Open"} the value starts at 9. For arrays the stated length
  // leaves out the type, so ["restore"] has length 0. A put may lack a base or send null, but a
  // delete needs a number. Revisions are plain unsigned integers: -0, 1.0 and 1e2 are refused, and
  // 18446744073709551616, one past the largest, is already read as floating point.
  const Case cases[] = {
      {"", "parse error: EOF while parsing a value at line 1 column 1"},
      {R"("hello")",
       "parse error: invalid type: string \"hello\", expected internally tagged enum ToServer "
       "at line 1 column 1"},
      {"null",
       "parse error: invalid type: null, expected internally tagged enum ToServer at line 1 "
       "column 1"},
      {R"({"path":"a"})", "parse error: missing field `type` at line 1 column 1"},
      {"[]", "parse error: missing field `type` at line 1 column 1"},
      {R"({"type":"Open"})",
       "parse error: unknown variant `Open`, expected one of `hello`, `put`, `delete`, "
       "`comment`, `uncomment`, `history`, `restore`, `open` at line 1 column 9"},
      {R"({"type":" open"})",
       "parse error: unknown variant ` open`, expected one of `hello`, `put`, `delete`, "
       "`comment`, `uncomment`, `history`, `restore`, `open` at line 1 column 9"},
      {R"({"type":3})",
       "parse error: invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})",
       "parse error: invalid type: null, expected variant identifier at line 1 column 9"},
      {R"({"type":"open","type":"open"})",
       "parse error: duplicate field `type` at line 1 column 16"},
      {R"({"type":"open","path":"a","path":"b"})",
       "parse error: duplicate field `path` at line 1 column 27"},
      {R"({"type":"put","path":"a"})", "parse error: missing field `content` at line 1 column 1"},
      {R"({"type":"put","path":"a","content":null})",
       "parse error: invalid type: null, expected a string at line 1 column 36"},
      {R"({"type":"delete","path":"a","base":null})",
       "parse error: invalid type: null, expected u64 at line 1 column 36"},
      {R"({"type":"delete","path":"a"})", "parse error: missing field `base` at line 1 column 1"},
      {R"({"type":"restore","rev":-1})",
       "parse error: invalid value: integer `-1`, expected u64 at line 1 column 25"},
      {R"({"type":"restore","rev":-0})",
       "parse error: invalid value: integer `-0`, expected u64 at line 1 column 25"},
      {R"({"type":"restore","rev":1.0})",
       "parse error: invalid type: floating point `1.0`, expected u64 at line 1 column 25"},
      {R"({"type":"restore","rev":1e2})",
       "parse error: invalid type: floating point `100.0`, expected u64 at line 1 column 25"},
      {R"({"type":"uncomment","id":18446744073709551616})",
       "parse error: invalid type: floating point `18446744073709551616.0`, expected u64 at "
       "line 1 column 26"},
      {R"({"type":"delete","path":"a","base":"1"})",
       "parse error: invalid type: string \"1\", expected u64 at line 1 column 36"},
      {R"(["restore"])",
       "parse error: invalid length 0, expected struct variant ToServer::Restore with 1 element "
       "at line 1 column 1"},
      {R"(["restore",12,13])",
       "parse error: invalid length 2, expected struct variant ToServer::Restore with 1 element "
       "at line 1 column 1"},
      {R"(["restore","12"])",
       "parse error: invalid type: string \"12\", expected u64 at line 1 column 12"},
      {R"({"type":"open","path":null}{"type":"open","path":null})",
       "parse error: trailing characters at line 1 column 28"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    auto read = read_to_server(c.frame);
    // Fatal, since the next line reads error(), which a successful read does not have.
    ASSERT_FALSE(read);
    EXPECT_EQ(to_string(read.error()), c.error);
  }
}

TEST(LiveReadToServer, RefusesNestingPastTheCapEvenInSkippedMembers) {
  // Builds arrays inside one another: nested(3) is [[[]]].
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The enclosing object is a level too, so 126 arrays make 127 levels, the deepest that passes.
  const std::string fits = R"({"type":"open","path":null,"x":)" + nested(126) + "}";
  EXPECT_TRUE(read_to_server(fits));
  // One array more makes 128 levels. x is no field of open and its value is dropped, yet the
  // reader still has to walk through it, so the cap must hold there as well.
  const std::string deep = R"({"type":"open","path":null,"x":)" + nested(127) + "}";
  auto read = read_to_server(deep);
  ASSERT_FALSE(read);
  // Compares just the beginning, which leaves out whatever position follows the reason.
  EXPECT_TRUE(to_string(read.error()).starts_with("parse error: recursion limit exceeded"));
}

// The same freedom as for the server's reader: extra members are ignored, order is free, and a
// missing optional field reads as empty.
TEST(LiveReadToClient, AcceptsEveryFormTheRulesAllow) {
  struct Case { std::string_view frame; ToClient message; };
  // A role may come as a plain word or as an object with the word as its key and null as its
  // value. Records in a list may be arrays or objects, mixed in one list, and a person without a
  // path member gets none.
  const Case cases[] = {
      {R"({"type":"ready","path":"x","n":1})", {ToClient::Ready{}}},
      {R"({"rev":3,"path":"a","type":"stored"})", {ToClient::Stored{"a", 3}}},
      {R"({"type":"stored","path":"a"})", {ToClient::Stored{"a", std::nullopt}}},
      {R"({"type":"file","path":"a","rev":1,"content":"c","size":9})",
       {ToClient::File{"a", 1, "c", std::nullopt}}},
      {R"({"type":"stale","path":"a"})", {ToClient::Stale{"a", std::nullopt}}},
      {R"({"type":"stale","path":"a","current":[4,"t"]})",
       {ToClient::Stale{"a", std::pair<std::uint64_t, std::string>{4, "t"}}}},
      {R"({"type":"welcome","workspace":"w","name":"n","role":{"viewer":null}})",
       {ToClient::Welcome{"w", "n", Role::Viewer}}},
      {R"(["welcome","w","n","owner"])", {ToClient::Welcome{"w", "n", Role::Owner}}},
      {R"({"type":"presence","people":[["Ann","editor",null],{"role":"owner","name":"Bo"}]})",
       {ToClient::Presence{{{"Ann", Role::Editor, std::nullopt}, {"Bo", Role::Owner, std::nullopt}}}}},
      {R"({"type":"stored","path":"a","rev":18446744073709551615})",
       {ToClient::Stored{"a", 18446744073709551615u}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    auto read = read_to_client(c.frame);
    ASSERT_TRUE(read) << to_string(read.error());
    EXPECT_EQ(*read, c.message);
  }
}

// Errors inside nested records keep their own position: in the history row the 3 is refused at
// column 31, where it stands, and not at the start of the list or the frame.
TEST(LiveReadToClient, RefusesWithTheseTexts) {
  struct Case { std::string_view frame; std::string_view error; };
  // Lengths of records count every element, so a comment given as four values is refused for want
  // of the fifth. The stale pair needs exactly two. In the last row the reader passes over the
  // space after the object and reports the second brace, at column 18.
  const Case cases[] = {
      {"5", "parse error: invalid type: integer `5`, expected internally tagged enum ToClient "
            "at line 1 column 1"},
      {R"({"type":"Welcome"})",
       "parse error: unknown variant `Welcome`, expected one of `welcome`, `file`, `deleted`, "
       "`ready`, `stored`, `rejected`, `stale`, `comments`, `presence`, `history`, `refused` "
       "at line 1 column 9"},
      {R"({"type":"ready","type":"ready"})",
       "parse error: duplicate field `type` at line 1 column 17"},
      {R"({"path":"a"})", "parse error: missing field `type` at line 1 column 1"},
      {"[]", "parse error: missing field `type` at line 1 column 1"},
      {R"({"type":"stale","path":"a","current":[4]})",
       "parse error: invalid length 1, expected a tuple of size 2 at line 1 column 38"},
      {R"({"type":"stale","path":"a","current":4})",
       "parse error: invalid type: integer `4`, expected a tuple of size 2 at line 1 column 38"},
      {R"({"type":"stored","path":"a","rev":-1})",
       "parse error: invalid value: integer `-1`, expected u64 at line 1 column 35"},
      {R"({"type":"stored","path":"a","rev":1.0})",
       "parse error: invalid type: floating point `1.0`, expected u64 at line 1 column 35"},
      {R"({"type":"welcome","workspace":"w","name":"n","role":"Owner"})",
       "parse error: unknown variant `Owner`, expected one of `owner`, `editor`, `viewer` at "
       "line 1 column 53"},
      {R"({"type":"welcome","workspace":"w","name":"n","role":5})",
       "parse error: invalid type: integer `5`, expected string or map at line 1 column 53"},
      {R"({"type":"welcome","workspace":"w","name":"n"})",
       "parse error: missing field `role` at line 1 column 1"},
      {R"(["welcome","w"])",
       "parse error: invalid length 1, expected struct variant ToClient::Welcome with 3 elements "
       "at line 1 column 1"},
      {R"({"type":"comments","list":{}})",
       "parse error: invalid type: map, expected a sequence at line 1 column 27"},
      {R"({"type":"comments","list":[[1,"a","b","c"]]})",
       "parse error: invalid length 4, expected struct Comment with 5 elements at line 1 column "
       "28"},
      {R"({"type":"history","versions":[3]})",
       "parse error: invalid type: integer `3`, expected struct Version at line 1 column 31"},
      {R"({"type":"history","versions":[{"rev":1,"path":"a","by":"b","time":2,"deleted":1}]})",
       "parse error: invalid type: integer `1`, expected a boolean at line 1 column 79"},
      {R"({"type":"presence","people":[{"name":"a","role":"owner","path":1}]})",
       "parse error: invalid type: integer `1`, expected a string at line 1 column 64"},
      {R"({"type":"refused"})", "parse error: missing field `reason` at line 1 column 1"},
      {R"({"type":"ready"} {})", "parse error: trailing characters at line 1 column 18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    auto read = read_to_client(c.frame);
    ASSERT_FALSE(read);
    EXPECT_EQ(to_string(read.error()), c.error);
  }
}

TEST(LiveRole, ParsesOnlyTheExactWords) {
  EXPECT_EQ(role_from_str("owner"), Role::Owner);
  EXPECT_EQ(role_from_str("editor"), Role::Editor);
  EXPECT_EQ(role_from_str("viewer"), Role::Viewer);
  // No trimming and no folding of case is done, and each bad word, the empty one included, gets
  // the same text, which lists the accepted words instead of quoting the bad one.
  for (std::string_view word : {"Owner", " owner", "admin", ""}) {
    SCOPED_TRACE(word);
    auto role = role_from_str(word);
    ASSERT_FALSE(role);
    EXPECT_EQ(to_string(role.error()), "the role is owner, editor or viewer");
  }
  // The display form starts with a capital, a spelling role_from_str refuses for Owner above, so
  // it is for showing and not for frames.
  EXPECT_EQ(display_name(Role::Editor), "Editor");
}

TEST(LiveRecords, PrettyAndDebugForms) {
  std::string out;
  // The last argument is the depth the record sits at. At depth 1 the fields are indented by four
  // spaces and the closing brace by two, while the opening brace gets none, since it continues the
  // line the caller has begun.
  write_pretty(out, Comment{1, "a", "Ann", "x\ty", 5}, 1);
  EXPECT_EQ(out,
            "{\n    \"id\": 1,\n    \"path\": \"a\",\n    \"author\": \"Ann\",\n"
            "    \"text\": \"x\\ty\",\n    \"time\": 5\n  }");
  out.clear();
  // At depth 0 the same rule gives fields two spaces and the closing brace none; no newline
  // follows the brace.
  write_pretty(out, Version{2, "b", "Bo", 6, false}, 0);
  EXPECT_EQ(out,
            "{\n  \"rev\": 2,\n  \"path\": \"b\",\n  \"by\": \"Bo\",\n  \"time\": 6,\n"
            "  \"deleted\": false\n}");
  // Unlike the JSON forms, debug leaves field names unquoted, writes the role with a capital and
  // shows a missing path as None.
  EXPECT_EQ(debug(Person{"Ann", Role::Editor, std::nullopt}),
            R"(Person { name: "Ann", role: Editor, path: None })");
  // A list is joined by a comma and a space inside brackets, a present path is wrapped in Some,
  // and the quote in the name is escaped.
  EXPECT_EQ(debug(std::vector<Person>{{"A\"", Role::Owner, "p"}, {"B", Role::Viewer, {}}}),
            R"([Person { name: "A\"", role: Owner, path: Some("p") }, )"
            R"(Person { name: "B", role: Viewer, path: None }])");
  // The newline comes out as a backslash and n, so the record stays on one line.
  EXPECT_EQ(debug(Comment{1, "a", "Ann", "hi\n", 5}),
            R"(Comment { id: 1, path: "a", author: "Ann", text: "hi\n", time: 5 })");
  EXPECT_EQ(debug(Version{2, "b", "Bo", 6, true}),
            R"(Version { rev: 2, path: "b", by: "Bo", time: 6, deleted: true })");
}

}  // namespace
}  // namespace kestov::live
