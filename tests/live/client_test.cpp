/*
 * Checks the client's folder sync against a scratch directory, with server messages handed in
 * directly instead of over a connection. A test puts files on disk, gives the folder a member, a
 * role and a starting state, feeds it server messages, then runs a pass. The pass compares three
 * things for a path: the disk, the server's version and the base last agreed. Its outcome is read
 * from the returned uploads, the recorded events, the files on disk and the saved state. Events
 * pile up across passes until a test clears them, and a message's effect on the files is checked
 * only after the next pass.
 */
#include "live/client.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "live/files.hpp"
#include "support/scratch.hpp"

namespace kestov::live::client {
namespace {

namespace stdfs = std::filesystem;

// The name ends up in the file name of a conflict copy, so tests choose it with care: a request
// named "mine" is copied to "mine--conflict--ana.kv.yaml". Different names also give different
// contents, which is what makes two versions differ.
std::string request(std::string_view name) {
  return fmt::format("name: {}\nmethod: GET\nurl: https://example.com\n", name);
}

// Saved state belongs to one workspace, so tests share this id and change a single letter when
// they need a foreign one.
const std::string kWorkspace(64, 'a');

// GoogleTest builds a new fixture for each test, so recorded events do not leak from one test to
// the next. Tests that loop over cases must clean up between the cases themselves.
class LiveClient : public testing::Scratch {
 protected:
  // The folder is tied to the value root_ has at this moment, so a test that moves root_ must do
  // so first. The member is "ana" here, which is why conflict copies carry that name.
  Folder folder(Role role = Role::Editor, State state = {kWorkspace, {}}) {
    Folder f(root_);
    f.welcome("ana", role, std::move(state));
    return f;
  }
  // The callback holds a pointer to the fixture and appends to one shared list, so a test clears
  // the list before a pass whose events it wants to see alone.
  Events record() {
    return [this](const Event& event) { events_.push_back(debug(event)); };
  }
  // Events raised while receiving are dropped here; tests that care about them call receive with
  // record() instead. Without an author, the later Changed event reads "by: None".
  static void file(Folder& f, const std::string& path, std::uint64_t rev, const std::string& content,
                   std::optional<std::string> by = std::nullopt) {
    f.receive(ToClient{ToClient::File{path, rev, content, std::move(by)}}, [](const Event&) {});
  }
  // A base keeps the digest, not the content, so a changed file is recognised by comparing
  // digests.
  static Base base(std::uint64_t rev, const std::string& content) { return {rev, digest(content)}; }
  std::vector<std::string> events_;
};

TEST_F(LiveClient, StateFileIsCompactAndReadsLeniently) {
  EXPECT_EQ(write_state(State{"w", {}}), R"({"workspace":"w","files":{}})");
  // The paths are given in reverse order and one contains a quote, so the expected text pins down
  // both sorting by path and escaping.
  State two{"w", {{"b.kv.yaml", {12, "h2"}}, {"a\"b.kv.yaml", {7, "h1"}}}};
  EXPECT_EQ(write_state(two),
            R"({"workspace":"w","files":{"a\"b.kv.yaml":{"rev":7,"hash":"h1"},"b.kv.yaml":{"rev":12,"hash":"h2"}}})");
  EXPECT_EQ(read_state(write_state(two)).value(), two);
  // Edits sent and not yet answered come last, and only when there are some.
  State sending = two;
  // The revision stays 12, the one the edit was made on, while the hash is that of the content
  // sent.
  sending.sent["b.kv.yaml"] = {12, "h3"};
  EXPECT_EQ(write_state(sending),
            R"({"workspace":"w","files":{"a\"b.kv.yaml":{"rev":7,"hash":"h1"},"b.kv.yaml":{"rev":12,"hash":"h2"}},)"
            R"("sent":{"b.kv.yaml":{"rev":12,"hash":"h3"}}})");
  EXPECT_EQ(read_state(write_state(sending)).value(), sending);
  // Spaces, an unknown key and any field order are accepted. For the repeated path "x" the later
  // entry wins, giving revision 2 with hash "g".
  auto lenient = read_state(
      R"( { "note": 1, "files": {"x": {"hash": "h", "rev": 1}, "x": {"rev": 2, "hash": "g"}}, "workspace": "w" } )");
  ASSERT_TRUE(lenient) << to_string(lenient.error());
  EXPECT_EQ(lenient->files.at("x"), (Base{2, "g"}));
  // Leniency has limits: a repeated path is accepted, but a repeated workspace, a missing field, a
  // negative revision or a number as hash rejects the whole text.
  for (const char* bad : {"{}", "[]", "garbage", R"({"workspace":"w","workspace":"w","files":{}})",
                          R"({"workspace":"w","files":{"x":{"rev":-1,"hash":"h"}}})",
                          R"({"workspace":"w","files":{"x":{"rev":1,"hash":2}}})"}) {
    EXPECT_FALSE(read_state(bad)) << bad;
  }
}

TEST_F(LiveClient, LoadFallsBackToAFreshStateSilently) {
  EXPECT_EQ(load_state(root_, kWorkspace), (State{kWorkspace, {}}));
  // A damaged file gives the same result as a missing one: no bases, so every path counts as never
  // agreed.
  write(std::string(kStateFile), "garbage");
  EXPECT_EQ(load_state(root_, kWorkspace), (State{kWorkspace, {}}));
  State known{kWorkspace, {{"a.kv.yaml", {3, "h"}}}};
  write(std::string(kStateFile), write_state(known));
  EXPECT_EQ(load_state(root_, kWorkspace), known);
  std::string other = kWorkspace;
  // The file on disk still holds the valid state of the first workspace. Its revisions mean
  // nothing in another one, so the entry for a.kv.yaml must not be carried over.
  other.back() = 'b';
  EXPECT_EQ(load_state(root_, other), (State{other, {}}));
}

TEST_F(LiveClient, NothingAgreedOrNothingChangedWritesNoStateFile) {
  Folder f = folder();
  ASSERT_TRUE(f.run(record()));
  EXPECT_FALSE(stdfs::exists(root_ / kStateFile));
  write("a.kv.yaml", request("a"));
  // Disk and server hold the same content, so the pass records a base at revision 1 without any
  // upload. That new base is what causes the first save.
  file(f, "a.kv.yaml", 1, request("a"));
  ASSERT_TRUE(f.run(record()));
  EXPECT_EQ(content(root_ / kStateFile), write_state(f.state()));
  // With the file removed, any needless save in the next pass would show up as the file coming
  // back.
  stdfs::remove(root_ / kStateFile);
  ASSERT_TRUE(f.run(record()));
  EXPECT_FALSE(stdfs::exists(root_ / kStateFile)) << "an unchanged pass rewrote the state";
}

// Every row of the decision table, for a request file: what is on disk, on the server and in
// the base before the pass, and what the pass does.
TEST_F(LiveClient, DecisionTable) {
  const std::string old = request("old"), mine = request("mine"), theirs = request("theirs");
  // An empty local or server value means the file is absent on that side; an empty base means the
  // two sides never agreed on it.
  struct Case {
    const char* name;
    std::optional<std::string> local;
    std::optional<std::pair<std::uint64_t, std::string>> server;
    std::optional<Base> base;
    // Expected:
    std::optional<std::string> disk;
    // For an upload this is still the old base, since the base moves only once the server has
    // answered. In "local changed" the disk holds "mine", yet the state stays at revision 4 with
    // the digest of "old".
    std::optional<Base> state;
    std::string upload;  // the debug of the one upload, or empty
    bool conflict;
  };
  // Example: in "both changed" the base is revision 4 with "old", the disk has "mine" and the
  // server has revision 5 with "theirs". Neither side matches the base, so the server's version
  // takes the path and the local one moves to a copy. In "server changed" the disk still matches
  // the base, so it is replaced without a copy.
  const Case cases[] = {
      {"agree", mine, {{5, mine}}, std::nullopt, mine, base(5, mine), "", false},
      {"agree fixes the base", mine, {{5, mine}}, base(2, old), mine, base(5, mine), "", false},
      {"both, never agreed", mine, {{5, theirs}}, std::nullopt, theirs, base(5, theirs), "", true},
      {"server changed", old, {{5, theirs}}, base(4, old), theirs, base(5, theirs), "", false},
      {"local changed", mine, {{4, old}}, base(4, old), mine, base(4, old), "put 4", false},
      {"both changed", mine, {{5, theirs}}, base(4, old), theirs, base(5, theirs), "", true},
      {"server deleted", old, std::nullopt, base(4, old), std::nullopt, std::nullopt, "", false},
      {"server deleted, local edited", mine, std::nullopt, base(4, old), mine, base(4, old),
       "put none", false},
      {"local only", mine, std::nullopt, std::nullopt, mine, std::nullopt, "put none", false},
      {"local deleted", std::nullopt, {{4, old}}, base(4, old), std::nullopt, base(4, old),
       "delete 4", false},
      {"local deleted, server changed", std::nullopt, {{5, theirs}}, base(4, old), theirs,
       base(5, theirs), "", false},
      {"server only", std::nullopt, {{5, theirs}}, std::nullopt, theirs, base(5, theirs), "", false},
      {"gone on both", std::nullopt, std::nullopt, base(4, old), std::nullopt, std::nullopt, "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A conflict copy left by an earlier row would count as a new local file and add an upload to
    // this row.
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    State state{kWorkspace, {}};
    if (c.base) state.files["a.kv.yaml"] = *c.base;
    Folder f = folder(Role::Editor, state);
    if (c.local) write("a.kv.yaml", *c.local);
    if (c.server) file(f, "a.kv.yaml", c.server->first, c.server->second);
    events_.clear();
    auto uploads = f.run(record());
    ASSERT_TRUE(uploads) << to_string(uploads.error());
    if (c.disk) {
      EXPECT_EQ(content(root_ / "a.kv.yaml"), *c.disk);
    } else {
      EXPECT_FALSE(stdfs::exists(root_ / "a.kv.yaml"));
    }
    // A path without an entry is turned into an empty optional, so "no base" can be compared like
    // any other expected value.
    const auto got = f.state().files.find("a.kv.yaml");
    EXPECT_EQ(got == f.state().files.end() ? std::nullopt : std::optional<Base>(got->second),
              c.state);
    std::string upload;
    // With at most one upload, front() below is the whole answer. Conflict rows expect none, so
    // the copy is not sent in the pass that makes it.
    ASSERT_LE(uploads->size(), 1u);
    if (!uploads->empty()) {
      if (auto* put = std::get_if<ToServer::Put>(&uploads->front().value)) {
        EXPECT_EQ(put->content, *c.local);
        // A put names the revision it replaces, or none when the server has no such file, as after
        // a deletion there.
        upload = put->base ? fmt::format("put {}", *put->base) : "put none";
      } else {
        upload = fmt::format("delete {}", std::get<ToServer::Delete>(uploads->front().value).base);
      }
    }
    EXPECT_EQ(upload, c.upload);
    // A conflict is reported before the Changed event of the same pass, so looking at the first
    // event is enough.
    const bool conflict = !events_.empty() && events_.front().starts_with("Conflict");
    EXPECT_EQ(conflict, c.conflict) << fmt::format("{}", fmt::join(events_, "\n"));
    if (c.conflict) {
      // The copy is named after the name inside the local request, not after a.kv.yaml, and the
      // name inside the copy is marked as well.
      EXPECT_EQ(events_.front(),
                R"(Conflict { path: "a.kv.yaml", copy: "mine--conflict--ana.kv.yaml" })");
      EXPECT_NE(content(root_ / "mine--conflict--ana.kv.yaml").find("name: mine (conflict, ana)\n"),
                std::string::npos);
    }
    // A viewer never uploads; the same table otherwise.
    if (!c.upload.empty()) {
      // The viewer starts from the same disk, server and base as the editor did, so the role is
      // the only difference.
      stdfs::remove_all(root_);
      stdfs::create_directories(root_);
      Folder v = folder(Role::Viewer, state);
      if (c.local) write("a.kv.yaml", *c.local);
      if (c.server) file(v, "a.kv.yaml", c.server->first, c.server->second);
      auto none = v.run(record());
      ASSERT_TRUE(none);
      EXPECT_TRUE(none->empty());
    }
  }
}

TEST_F(LiveClient, ServerChangesRaiseChangedWithTheirAuthor) {
  Folder f = folder();
  file(f, "a.kv.yaml", 1, request("a"));
  ASSERT_TRUE(f.run(record()));
  EXPECT_EQ(events_, std::vector<std::string>{R"(Changed { paths: ["a.kv.yaml"], by: None })"});
  events_.clear();
  // Both changes arrive before a single pass, which reports them in one event. That event has room
  // for one author: "cy" is expected, not "bob".
  file(f, "a.kv.yaml", 2, request("b"), "bob");
  f.receive(ToClient{ToClient::File{"b.kv.yaml", 1, request("c"), "cy"}}, record());
  ASSERT_TRUE(f.run(record()));
  EXPECT_EQ(events_, std::vector<std::string>{
                         R"(Changed { paths: ["a.kv.yaml", "b.kv.yaml"], by: Some("cy") })"});
  events_.clear();
  // The local file still equals the agreed version, so the deletion is carried out on disk rather
  // than treated as a clash with an edit.
  f.receive(ToClient{ToClient::Deleted{"a.kv.yaml", "dee"}}, record());
  ASSERT_TRUE(f.run(record()));
  EXPECT_EQ(events_, std::vector<std::string>{R"(Changed { paths: ["a.kv.yaml"], by: Some("dee") })"});
  EXPECT_FALSE(stdfs::exists(root_ / "a.kv.yaml"));
}

TEST_F(LiveClient, MassDeleteGuard) {
  struct Case { std::size_t known; std::size_t gone; Role role; bool stopped; };
  // Both the number and the share count. Ten of 20 goes through and ten of 15 is stopped, while
  // nine of 15 goes through although its share is larger than ten of 20. A viewer sends no
  // deletions, so there is nothing to hold back.
  const Case cases[] = {{20, 10, Role::Editor, false}, {15, 10, Role::Editor, true},
                        {15, 9, Role::Editor, false},  {15, 10, Role::Viewer, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {}", c.gone, c.known));
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    State state{kWorkspace, {}};
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < c.known; ++i) paths.push_back(fmt::format("r{:02}.kv.yaml", i));
    for (const std::string& path : paths) state.files[path] = base(1, request(path));
    Folder f = folder(c.role, state);
    for (std::size_t i = 0; i < c.known; ++i) {
      // The server still has every path at the base revision, so a missing file reads as deleted
      // here and not as gone on both sides.
      file(f, paths[i], 1, request(paths[i]));
      if (i >= c.gone) write(paths[i], request(paths[i]));
    }
    auto uploads = f.run(record());
    if (c.stopped) {
      ASSERT_FALSE(uploads);
      EXPECT_EQ(to_string(uploads.error()),
                "10 files disappeared at once, so nothing was deleted for the team. Put them "
                "back, or delete a few at a time");
      // The bases must survive a refusal. Without them the files still on the server would look
      // new and be downloaded again, and the deletion would be forgotten.
      EXPECT_EQ(f.state().files.size(), c.known);
      // Putting one back is not enough while ten are still missing: nothing changes still.
      auto again = f.run(record());
      // The refusal is not a one-time warning: a second pass over the same folder is refused too.
      EXPECT_FALSE(again);
    } else {
      ASSERT_TRUE(uploads) << to_string(uploads.error());
      EXPECT_EQ(uploads->size(), c.role == Role::Viewer ? 0 : c.gone);
    }
  }
}

TEST_F(LiveClient, ConflictCopiesKeepEveryLocalEdit) {
  // The text stops right after "value: ", so each version is made by appending its value and a
  // line end.
  const std::string env = "name: dev\nvariables:\n  - key: k\n    value: ";
  State state{kWorkspace, {{"environments/dev.env.yaml", base(1, env + "base\n")},
                           {"users/get.kv.yaml", base(1, request("get"))}}};
  Folder f = folder(Role::Editor, state);
  write("environments/dev.env.yaml", env + "mine\n");
  write("users/get.kv.yaml", request("get local"));
  file(f, "environments/dev.env.yaml", 2, env + "theirs\n");
  file(f, "users/get.kv.yaml", 2, request("get server"));
  ASSERT_TRUE(f.run(record()));
  // Conflicts come in path order, then one Changed event for all paths. The request copy keeps the
  // .kv.yaml ending, whereas ".conflict" is added after the environment file's whole name, so that
  // copy no longer ends in .env.yaml.
  EXPECT_EQ(events_, (std::vector<std::string>{
                         R"(Conflict { path: "environments/dev.env.yaml", copy: "environments/dev.env.yaml.conflict" })",
                         R"(Conflict { path: "users/get.kv.yaml", copy: "users/get-local--conflict--ana.kv.yaml" })",
                         R"(Changed { paths: ["environments/dev.env.yaml", "users/get.kv.yaml"], by: None })"}));
  EXPECT_EQ(content(root_ / "environments/dev.env.yaml"), env + "theirs\n");
  EXPECT_EQ(content(root_ / "environments/dev.env.yaml.conflict"), env + "mine\n");
  EXPECT_EQ(content(root_ / "users/get.kv.yaml"), request("get server"));
  // The request copy is shared on the next pass; the environment copy never is.
  events_.clear();
  auto next = f.run(record());
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ(std::get<ToServer::Put>(next->front().value).path, "users/get-local--conflict--ana.kv.yaml");

  // A second conflict on the same environment keeps the first copy.
  write("environments/dev.env.yaml", env + "mine again\n");
  // The first conflict moved the base to revision 2, so the new local edit and revision 3 both
  // differ from it and clash again.
  file(f, "environments/dev.env.yaml", 3, env + "theirs again\n");
  events_.clear();
  ASSERT_TRUE(f.run(record()));
  EXPECT_EQ(events_.front(),
            R"(Conflict { path: "environments/dev.env.yaml", copy: "environments/dev.env.yaml.conflict-2" })");
  EXPECT_EQ(content(root_ / "environments/dev.env.yaml.conflict"), env + "mine\n");
  EXPECT_EQ(content(root_ / "environments/dev.env.yaml.conflict-2"), env + "mine again\n");
}

TEST_F(LiveClient, SecretValueIsRefusedOnceAndTheFixUploads) {
  Folder f = folder();
  write("environments/dev.env.yaml", "name: dev\nvariables:\n  - key: k\n    value: x\n    secret: true\n");
  // Neither a file of another kind nor one under node_modules may cause an upload or an event; the
  // single problem expected below covers the environment file alone.
  write("environments/notes.txt", "never shared");
  write("node_modules/x.kv.yaml", request("x"));
  auto first = f.run(record());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(events_, std::vector<std::string>{
                         R"(Problem { message: "environments/dev.env.yaml: a secret variable has a value in the file" })"});
  events_.clear();
  // The refused file has not changed, so the pass neither uploads it nor repeats the problem.
  ASSERT_TRUE(f.run(record()));
  EXPECT_TRUE(events_.empty());
  write("environments/dev.env.yaml", "name: dev\nvariables:\n  - key: k\n    secret: true\n");
  auto fixed = f.run(record());
  ASSERT_TRUE(fixed);
  ASSERT_EQ(fixed->size(), 1u);
  EXPECT_EQ(std::get<ToServer::Put>(fixed->front().value).path, "environments/dev.env.yaml");
}

// An acknowledgement is saved by the pass after it (the loop runs one once the messages that
// arrived together are taken), even by a pass that fails, before anything built on it is sent.
TEST_F(LiveClient, PendingPathsWaitForTheAnswerAndStoredIsSavedByTheNextPassEvenAFailingOne) {
  Folder f = folder();
  write("a.kv.yaml", request("one"));
  auto first = f.run(record());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  // The first upload is still unanswered, so this newer edit has to wait. Sending it now would
  // mean sending it without knowing the revision it builds on.
  write("a.kv.yaml", request("two"));
  auto waiting = f.run(record());
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->empty());
  // The answer is about the content that was sent, "one", although the disk already holds "two".
  f.receive(ToClient{ToClient::Stored{"a.kv.yaml", 1}}, record());
  // This name cannot be shared and makes the whole pass fail, which gives a failing pass with an
  // acknowledgement still to save.
  write("a:b.kv.yaml", request("unshareable"));
  EXPECT_FALSE(f.run(record()));
  EXPECT_EQ(load_state(root_, kWorkspace).files.at("a.kv.yaml"), base(1, request("one")))
      << "the acknowledgement must reach the file though the pass failed";
  std::filesystem::remove(root_ / "a:b.kv.yaml");
  auto next = f.run(record());
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 1u);
  // "two" is now sent on top of revision 1, the revision the acknowledgement brought.
  EXPECT_EQ(std::get<ToServer::Put>(next->front().value).base, std::optional<std::uint64_t>(1));
}

// An edit the server stored, whose answer was lost with the program (ended before it saved
// it), is no conflict at the restart though another member edited the file since: what was
// sent on the base is in the state file, and the server's history says whose put replaced the
// base. When it was another member's, the local edit is a conflict as ever. The owner's own
// history requests still reach it, in turn with the pass's.
TEST_F(LiveClient, AnAcknowledgedEditWhoseAnswerWasLostIsNoConflictAfterARestart) {
  struct Case {
    // The member whose put replaced revision 1, the base of the lost edit.
    std::string replaced_by;
    bool conflict;
  };
  for (const Case& c : {Case{"ana", false}, Case{"bob", true}}) {
    SCOPED_TRACE(c.replaced_by);
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    events_.clear();
    {
      Folder f = folder(Role::Editor, State{kWorkspace, {{"a.kv.yaml", base(1, request("a"))}}});
      file(f, "a.kv.yaml", 1, request("a"));
      write("a.kv.yaml", request("mine"));
      auto sent = f.run(record());
      ASSERT_TRUE(sent);
      ASSERT_EQ(sent->size(), 1u);
      // The record of the sent edit has to be on disk before any answer comes, because it is all a
      // restarted program has to go by.
      EXPECT_EQ(load_state(root_, kWorkspace).sent.at("a.kv.yaml"), base(1, request("mine")));
    }  // ended before the answer came
    Folder g(root_);
    g.welcome("ana", Role::Editor, load_state(root_, kWorkspace));
    // Seen alone, this looks like a plain conflict: the base is revision 1, the disk has "mine"
    // and the server has revision 3.
    file(g, "a.kv.yaml", 3, request("theirs"), "bob");
    // Marks a history request of the owner's as already under way, so the first history answer
    // belongs to it and the second to the pass.
    g.asked_history();
    auto asked = g.run(record());
    ASSERT_TRUE(asked);
    // The pass asks for the history instead of deciding, and until the answer comes it leaves the
    // file alone and reports nothing.
    EXPECT_EQ(*asked, std::vector<ToServer>{ToServer{ToServer::History{"a.kv.yaml"}}});
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(content(root_ / "a.kv.yaml"), request("mine"));
    g.receive(ToClient{ToClient::History{{}}}, record());
    ASSERT_EQ(events_, std::vector<std::string>{"History { versions: [] }"});
    events_.clear();
    // The entry for revision 1 names who replaced it. With "ana", her lost edit became revision 2
    // and bob's revision 3 followed it, so nothing of hers is overwritten unseen. With "bob", her
    // edit never got in and must be kept as a copy.
    g.receive(ToClient{ToClient::History{{Version{2, "a.kv.yaml", "bob", 9, false},
                                           Version{1, "a.kv.yaml", c.replaced_by, 8, false}}}},
              record());
    EXPECT_TRUE(events_.empty());
    ASSERT_TRUE(g.run(record()));
    std::vector<std::string> expected;
    if (c.conflict) {
      expected.push_back(R"(Conflict { path: "a.kv.yaml", copy: "mine--conflict--ana.kv.yaml" })");
    }
    expected.push_back(R"(Changed { paths: ["a.kv.yaml"], by: Some("bob") })");
    EXPECT_EQ(events_, expected);
    EXPECT_EQ(content(root_ / "a.kv.yaml"), request("theirs"));
    const State after = load_state(root_, kWorkspace);
    // Once the matter is settled the sent record must go, or a later start would ask about it
    // again.
    EXPECT_TRUE(after.sent.empty());
    EXPECT_EQ(after.files.at("a.kv.yaml"), base(3, request("theirs")));
  }
}

TEST_F(LiveClient, StaleRequestEndsInAConflictCopy) {
  Folder f = folder(Role::Editor, State{kWorkspace, {{"a.kv.yaml", base(1, request("a"))}}});
  file(f, "a.kv.yaml", 1, request("a"));
  write("a.kv.yaml", request("local"));
  ASSERT_EQ(f.run(record())->size(), 1u);
  // The refusal carries the server's current version, revision 2. The next pass then finds both
  // sides changed since revision 1 and resolves it as an ordinary conflict, with no separate
  // download.
  f.receive(ToClient{ToClient::Stale{"a.kv.yaml", {{2, request("server")}}}}, record());
  ASSERT_TRUE(f.run(record()));
  EXPECT_EQ(events_, (std::vector<std::string>{
                         R"(Conflict { path: "a.kv.yaml", copy: "local--conflict--ana.kv.yaml" })",
                         R"(Changed { paths: ["a.kv.yaml"], by: None })"}));
  EXPECT_EQ(content(root_ / "a.kv.yaml"), request("server"));
}

TEST_F(LiveClient, UnacceptableServerVersionLeavesTheLocalFileAlone) {
  Folder f = folder(Role::Editor, State{kWorkspace, {{"a.kv.yaml", base(1, request("a"))}}});
  write("a.kv.yaml", request("a"));
  // The content cannot be read as a request, so it must not replace the local file, even though
  // that file is unchanged since the base.
  file(f, "a.kv.yaml", 2, "not: [a request");
  ASSERT_TRUE(f.run(record()));
  EXPECT_EQ(events_, std::vector<std::string>{R"(Problem { message: "a.kv.yaml: not a request file" })"});
  events_.clear();
  // The server's version is still unusable, but a second pass does not repeat the problem, upload
  // the local file or delete it.
  auto next = f.run(record());
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(content(root_ / "a.kv.yaml"), request("a")) << "the local file was deleted";
}

TEST_F(LiveClient, PeersNeverWriteIntoHiddenFoldersOrThroughLinks) {
  const stdfs::path outside = folder_ / "outside";
  // Moving the root one level down puts both the link's target and the "../" path inside the
  // scratch folder, where the test can look at them. It has to happen before folder() is called.
  root_ = folder_ / "root";
  stdfs::create_directories(outside);
  stdfs::create_directories(root_);
  stdfs::create_directory_symlink(outside, root_ / "users");
  Folder f = folder();
  file(f, ".git/config.kv.yaml", 1, request("x"));
  file(f, "users/get.kv.yaml", 1, request("x"));
  file(f, "../escape.kv.yaml", 1, request("x"));
  ASSERT_TRUE(f.run(record()));
  // One event for each of the three refused paths; a refusal does not fail the pass or stop the
  // others.
  EXPECT_EQ(events_.size(), 3u);
  EXPECT_FALSE(stdfs::exists(root_ / ".git"));
  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_FALSE(stdfs::exists(folder_ / "escape.kv.yaml"));
}

TEST_F(LiveClient, FailedPassTakesBackItsUploadsAndAFailedSaveIsRetried) {
  Folder f = folder();
  write("a.kv.yaml", request("a"));
  // The download of b fails (a folder holds its place) after the upload of a was decided.
  stdfs::create_directory(root_ / "b.kv.yaml");
  file(f, "b.kv.yaml", 1, request("b"));
  ASSERT_FALSE(f.run(record()));
  stdfs::remove(root_ / "b.kv.yaml");
  // No message is sent again: the folder still remembers the server's version of b, so the retry
  // can download it.
  auto next = f.run(record());
  ASSERT_TRUE(next) << to_string(next.error());
  EXPECT_EQ(next->size(), 1u) << "the upload of the failed pass stayed pending";
  EXPECT_EQ(content(root_ / "b.kv.yaml"), request("b"));

  // The state file cannot be written while its name is taken by a folder.
  Folder g = folder();
  stdfs::remove(root_ / kStateFile);
  stdfs::create_directory(root_ / kStateFile);
  // The disk already holds this content, so the only work is to record revision 9, and saving that
  // is what fails.
  file(g, "a.kv.yaml", 9, request("a"));
  ASSERT_FALSE(g.run(record()));
  stdfs::remove(root_ / kStateFile);
  // Nothing has changed since the failed pass, so the folder must remember that its state is still
  // unsaved; otherwise this pass would skip the save as it does for an unchanged one.
  ASSERT_TRUE(g.run(record()));
  EXPECT_EQ(load_state(root_, kWorkspace).files.at("a.kv.yaml"), base(9, request("a")));
}


TEST_F(LiveClient, AnEditSavedWhileThePassRunsIsNeverOverwrittenNorDeleted) {
  struct Case { std::string name; bool deleted_on_server; };
  for (const Case& c : {Case{"download", false}, Case{"delete", true}}) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    events_.clear();
    // Disk and base are both "one", so the pass decides to overwrite or delete the file. The edit
    // arrives after that reading, so the file must be checked again before it is touched.
    Folder f = folder(Role::Editor, State{kWorkspace, {{"a.kv.yaml", base(1, request("one"))}}});
    write("a.kv.yaml", request("one"));
    if (c.deleted_on_server) {
      file(f, "a.kv.yaml", 1, request("one"));
      f.receive(ToClient{ToClient::Deleted{"a.kv.yaml", "bob"}}, record());
    } else {
      file(f, "a.kv.yaml", 2, request("two"));
    }
    // The pass read "one", which equals the base; the person saves "mine" just after.
    f.after_reading([&] { write("a.kv.yaml", request("mine")); });
    auto first = f.run(record());
    ASSERT_TRUE(first) << to_string(first.error());
    // The late edit is left for the next pass: it is neither uploaded nor reported as a conflict
    // here.
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(content(root_ / "a.kv.yaml"), request("mine"));
    EXPECT_TRUE(events_.empty()) << events_.front();

    // The next pass judges the edit as what it is.
    f.after_reading({});
    auto next = f.run(record());
    ASSERT_TRUE(next) << to_string(next.error());
    if (c.deleted_on_server) {
      ASSERT_EQ(next->size(), 1u);
      const auto& put = std::get<ToServer::Put>(next->front().value);
      EXPECT_EQ(put.content, request("mine"));
      // The server no longer has the file, so the edit is sent as a new file without a base
      // revision.
      EXPECT_EQ(put.base, std::nullopt);
    } else {
      // Here "mine" and revision 2 both differ from the base, so the server's text takes the path
      // and the edit survives in the copy, which is not uploaded in this pass.
      EXPECT_TRUE(next->empty());
      EXPECT_EQ(content(root_ / "a.kv.yaml"), request("two"));
      EXPECT_EQ(content(root_ / "mine--conflict--ana.kv.yaml"),
                request("mine (conflict, ana)"));
    }
  }
}

}  // namespace
}  // namespace kestov::live::client
