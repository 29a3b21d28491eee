// The hub and the session rules, in process: members join a workspace opened on a temporary
// data folder, frames go in through Session::receive, and the tests read each client's queue.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "live/files.hpp"
#include "live/server_journal.hpp"
#include "live/server_workspace.hpp"
#include "support/eventually.hpp"
#include "support/scratch.hpp"

namespace kestov::live::server {
namespace {

namespace stdfs = std::filesystem;

const std::string kRequest = "name: Get\nmethod: GET\nurl: https://example.com\n";
std::string request(std::string_view name) {
  return fmt::format("name: {}\nmethod: GET\nurl: https://example.com\n", name);
}

// Everything queued for the session so far, as frame texts.
std::vector<std::string> drain(Session& session) {
  std::vector<std::string> out;
  while (auto text = session.queue().pop()) out.push_back(**text);
  return out;
}

// The messages queued so far, read back.
std::vector<ToClient> messages(Session& session) {
  std::vector<ToClient> out;
  for (const std::string& text : drain(session)) {
    auto message = read_to_client(text);
    EXPECT_TRUE(message) << text;
    if (message) out.push_back(std::move(*message));
  }
  return out;
}

std::string put(std::string_view path, std::optional<std::uint64_t> base, std::string_view content) {
  return live::write(ToServer{ToServer::Put{std::string(path), base, std::string(content)}});
}

class LiveHub : public testing::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    open();
  }
  void open(std::uint64_t quota = kNoQuota) {
    auto opened = Workspace::open(folder_ / "data", quota);
    ASSERT_TRUE(opened) << to_string(opened.error());
    workspace_.emplace(std::move(*opened));
  }
  Session join(const std::string& name, Role role) {
    Session session = workspace_->join(name, role);
    drain(session);
    return session;
  }
  stdfs::path data() const { return folder_ / "data"; }
  Index index() const { return workspace_->index(); }

  std::optional<Workspace> workspace_;
};

TEST_F(LiveHub, AJoinGetsWelcomeFilesCommentsReadyPresenceInOrder) {
  Session empty = workspace_->join("Ann", Role::Owner);
  EXPECT_EQ(drain(empty),
            (std::vector<std::string>{
                fmt::format(R"({{"type":"welcome","workspace":"{}","name":"Ann","role":"owner"}})",
                            index().workspace),
                R"({"type":"comments","list":[]})", R"({"type":"ready"})",
                R"({"type":"presence","people":[{"name":"Ann","role":"owner","path":null}]})"}));

  ASSERT_TRUE(empty.receive(put("b.kv.yaml", std::nullopt, request("b"))));
  ASSERT_TRUE(empty.receive(put("a.kv.yaml", std::nullopt, request("a"))));
  Session bob = workspace_->join("Bob", Role::Viewer);
  const auto got = drain(bob);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1], live::write(ToClient{ToClient::File{"a.kv.yaml", 2, request("a"), std::nullopt}}));
  EXPECT_EQ(got[2], live::write(ToClient{ToClient::File{"b.kv.yaml", 1, request("b"), std::nullopt}}));
  EXPECT_EQ(got[4], R"({"type":"ready"})");
  EXPECT_EQ(got[5],
            R"({"type":"presence","people":[{"name":"Ann","role":"owner","path":null},)"
            R"({"name":"Bob","role":"viewer","path":null}]})");
}

// A file the server cannot read must not look deleted to a joining member, whose client would
// then delete its own copy, nor keep anyone out: it goes as a refusal in its place, and the
// host is told once.
TEST_F(LiveHub, AnUnreadableFileGoesAsARefusalAndTheHostIsToldOnce) {
  struct Case {
    const char* name;
    void (*spoil)(const stdfs::path& file);
  };
  const Case cases[] = {
      {"deleted by hand", [](const stdfs::path& file) { stdfs::remove(file); }},
      {"not UTF-8",
       [](const stdfs::path& file) { std::ofstream(file, std::ios::binary) << "name: \xff\xfe\n"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(data());
    open();
    std::vector<std::string> told;
    workspace_->notices([&](const std::string& text) { told.push_back(text); });
    Session ann = join("Ann", Role::Owner);
    ASSERT_TRUE(ann.receive(put("a.kv.yaml", std::nullopt, kRequest)));
    ASSERT_TRUE(ann.receive(put("b.kv.yaml", std::nullopt, kRequest)));
    c.spoil(data() / "files" / "a.kv.yaml");
    for (const char* name : {"Bob", "Cy"}) {
      Session member = workspace_->join(name, Role::Editor);
      ASSERT_FALSE(member.refused());
      const auto got = messages(member);
      ASSERT_EQ(got.size(), 6u);
      const auto* rejected = std::get_if<ToClient::Rejected>(&got[1].value);
      ASSERT_NE(rejected, nullptr);
      EXPECT_EQ(rejected->path, "a.kv.yaml");
      EXPECT_EQ(rejected->reason, kUnreadable);
      EXPECT_TRUE(std::holds_alternative<ToClient::File>(got[2].value));
      EXPECT_TRUE(std::holds_alternative<ToClient::Ready>(got[4].value));
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with("warning: the server cannot read a.kv.yaml (")) << told[0];
    EXPECT_EQ(index().files.size(), 2u);
  }
}

// Members joining while earlier bursts are still queued are sent the very texts those hold,
// so many joins keep the workspace in memory once; once no queue holds them, a join checks
// each file again, and the host's own edit on disk reaches it.
TEST_F(LiveHub, JoinsShareTheQueuedBurstAndSeeTheHostsEditsOnceItIsSent) {
  Session ann = join("Ann", Role::Owner);
  ASSERT_TRUE(ann.receive(put("a.kv.yaml", std::nullopt, request("a"))));
  ASSERT_TRUE(ann.receive(put("b.kv.yaml", std::nullopt, request("b"))));
  Session bob = workspace_->join("Bob", Role::Editor);
  Session cy = workspace_->join("Cy", Role::Editor);
  std::vector<Outbox::Text> bobs, cys;
  while (auto text = bob.queue().pop()) bobs.push_back(*text);
  while (auto text = cy.queue().pop()) cys.push_back(*text);
  ASSERT_GE(bobs.size(), 3u);
  ASSERT_GE(cys.size(), 3u);
  EXPECT_EQ(bobs[1], cys[1]);  // the same text, not an equal copy
  EXPECT_EQ(bobs[2], cys[2]);
  EXPECT_EQ(*bobs[1], live::write(ToClient{ToClient::File{"a.kv.yaml", 1, request("a"), std::nullopt}}));
  bobs.clear();
  cys.clear();

  std::ofstream(data() / "files" / "a.kv.yaml", std::ios::binary) << request("edited by the host");
  Session dan = workspace_->join("Dan", Role::Editor);
  const auto got = drain(dan);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[1], live::write(ToClient{ToClient::File{"a.kv.yaml", 1, request("edited by the host"),
                                                        std::nullopt}}));
  EXPECT_EQ(got[2], live::write(ToClient{ToClient::File{"b.kv.yaml", 2, request("b"), std::nullopt}}));
  // A put makes its file's text new for the joins after it.
  ASSERT_TRUE(ann.receive(put("b.kv.yaml", 2, request("b2"))));
  Session eve = workspace_->join("Eve", Role::Editor);
  const auto later = drain(eve);
  ASSERT_GE(later.size(), 3u);
  EXPECT_EQ(later[2], live::write(ToClient{ToClient::File{"b.kv.yaml", 3, request("b2"), std::nullopt}}));
}

// A file the host rewrites by hand while the server runs is served to each join as it is; once
// a join has read and served it, the journal vouches for it, so after a kill and a restart it
// is still served under its revision. An edit after that one, which no join read, is not
// vouched for: it goes aside, as a change the server tore would.
TEST_F(LiveHub, AHostsEditAJoinServedIsStillServedAfterARestart) {
  struct Case {
    const char* name;
    bool edited_again;  // after the join, before the kill
  };
  for (const Case& c : {Case{"the edit a join served", false},
                        Case{"edited again after the join", true}}) {
    SCOPED_TRACE(c.name);
    workspace_.reset();
    std::error_code ignored;
    stdfs::remove_all(data(), ignored);
    open();
    const stdfs::path place = data() / "files" / "a.kv.yaml";
    const std::string edited = request("edited by the host");
    const auto served = [&] {
      Session member = workspace_->join("Cy", Role::Viewer);
      std::optional<std::pair<std::uint64_t, std::string>> out;
      for (const ToClient& message : messages(member)) {
        if (auto* file = std::get_if<ToClient::File>(&message.value); file && file->path == "a.kv.yaml") {
          out = std::pair{file->rev, file->content};
        }
      }
      return out;
    };
    {
      Session ann = join("Ann", Role::Owner);
      ASSERT_TRUE(ann.receive(put("a.kv.yaml", std::nullopt, request("a"))));
      ASSERT_TRUE(ann.receive(put("a.kv.yaml", 1, request("a2"))));
      EXPECT_EQ(served(), std::pair(std::uint64_t(2), request("a2")));
      std::ofstream(place, std::ios::binary) << edited;
      EXPECT_EQ(served(), std::pair(std::uint64_t(2), edited));
      if (c.edited_again) std::ofstream(place, std::ios::binary) << request("again");
    }
    workspace_.reset();  // killed: nothing more is written
    open();
    const stdfs::path aside = data() / "files" / "a.kv.yaml.unrecorded-2";
    if (c.edited_again) {
      EXPECT_EQ(content(aside), request("again"));
      EXPECT_EQ(served(), std::nullopt);
    } else {
      EXPECT_FALSE(stdfs::exists(aside));
      EXPECT_EQ(served(), std::pair(std::uint64_t(2), edited));
    }
  }
}

// The host may change `files/` by hand while a member still holds an earlier burst unread: a
// member joining then is sent what is on disk (a refusal for what is no file any more), never
// the text the other still holds.
TEST_F(LiveHub, AJoinGetsWhatIsOnDiskWhileAnotherStillHoldsTheBurst) {
  struct Case {
    const char* name;
    void (*change)(const stdfs::path& file, const stdfs::path& aside);
    bool readable;  // false: the joiner is told the server cannot read the file
  };
  const Case cases[] = {
      {"same size, time put back",
       [](const stdfs::path& file, const stdfs::path&) {
         struct stat before {};
         ::stat(file.c_str(), &before);
         std::ofstream(file, std::ios::binary) << request("Hst");
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, file.c_str(), times, 0);
       },
       true},
      {"through a hard link",
       [](const stdfs::path& file, const stdfs::path& aside) {
         stdfs::create_hard_link(file, aside);
         std::ofstream(aside, std::ios::binary) << request("Hst");
       },
       true},
      {"replaced by a rename",
       [](const stdfs::path& file, const stdfs::path& aside) {
         std::ofstream(aside, std::ios::binary) << request("Hst");
         stdfs::rename(aside, file);
       },
       true},
      {"removed", [](const stdfs::path& file, const stdfs::path&) { stdfs::remove(file); }, false},
      {"turned into a folder",
       [](const stdfs::path& file, const stdfs::path&) {
         stdfs::remove(file);
         stdfs::create_directory(file);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspace_.reset();
    stdfs::remove_all(data());
    open();
    workspace_->notices([](const std::string&) {});
    Session ann = join("Ann", Role::Owner);
    ASSERT_TRUE(ann.receive(put("a.kv.yaml", std::nullopt, request("Ann"))));
    Session slow = workspace_->join("Slow", Role::Viewer);  // holds its burst, unread
    c.change(data() / "files" / "a.kv.yaml", data() / "aside.kv.yaml");
    Session bob = workspace_->join("Bob", Role::Editor);
    const auto got = messages(bob);
    ASSERT_EQ(got.size(), 5u);
    if (c.readable) {
      EXPECT_EQ(live::write(got[1]),
                live::write(ToClient{ToClient::File{"a.kv.yaml", 1, request("Hst"), std::nullopt}}));
    } else {
      const auto* rejected = std::get_if<ToClient::Rejected>(&got[1].value);
      ASSERT_NE(rejected, nullptr) << live::write(got[1]);
      EXPECT_EQ(rejected->reason, kUnreadable);
    }
  }
}

// A workspace of some MBs: its texts are made by several threads and kept together in large
// pieces of memory. Each join still gets every file whole and current, in path order, and a
// piece that mostly holds texts of edited files is let go: the few current texts it still
// holds are made anew at the next join.
TEST_F(LiveHub, ALargeWorkspaceJoinsWholeAndCurrentThroughTheHostsEdits) {
  constexpr int kFiles = 800;
  const auto path_of = [](int i) { return fmt::format("d{}/f{:03}.kv.yaml", i % 7, i); };
  const auto content_of = [](int i, int round) {
    return fmt::format("name: f{} round {}\nmethod: GET\nurl: https://example.com\n{}\n", i,
                       round, std::string(8000, char('a' + (i + round) % 26)));
  };
  stdfs::remove_all(data());
  std::string files;
  std::map<std::string, int> order;  // path -> file number, in path order
  for (int i = 0; i < kFiles; ++i) {
    stdfs::create_directories((data() / "files" / path_of(i)).parent_path());
    std::ofstream(data() / "files" / path_of(i), std::ios::binary) << content_of(i, 0);
    files += fmt::format(R"({}"{}":{})", i == 0 ? "" : ",", path_of(i), i + 1);
    order[path_of(i)] = i;
  }
  std::ofstream(data() / "index.json", std::ios::binary)
      << R"({"workspace":")" << std::string(64, 'b') << R"(","next":)" << kFiles
      << R"(,"files":{)" << files << R"(},"comments":[],"history":[]})";
  open();
  std::vector<int> round(kFiles, 0);
  // Joins, checks each file's text, and returns them.
  const auto joined = [&](const char* name) {
    Session session = workspace_->join(name, Role::Editor);
    std::vector<Outbox::Text> texts;
    while (auto text = session.queue().pop()) texts.push_back(*text);
    EXPECT_EQ(texts.size(), std::size_t(kFiles) + 4);  // welcome, files, comments, ready, presence
    std::size_t at = 1;
    for (const auto& [path, i] : order) {
      if (at >= texts.size()) break;
      const ToClient file{ToClient::File{path, std::uint64_t(i + 1), content_of(i, round[i]),
                                         std::nullopt}};
      EXPECT_EQ(*texts[at++], live::write(file)) << path;
    }
    return texts;
  };
  std::vector<Outbox::Text> first = joined("Bob");
  for (std::size_t at = 1; at <= kFiles && at < first.size(); ++at) {
    EXPECT_FALSE(first[at]->sparse());
  }
  first.clear();

  // Every file but one in eight changes on disk.
  for (int i = 0; i < kFiles; ++i) {
    if (i % 8 == 0) continue;
    round[i] = 1;
    std::ofstream(data() / "files" / path_of(i), std::ios::binary) << content_of(i, 1);
  }
  std::vector<Outbox::Text> second = joined("Cy");
  std::size_t at = 1;
  std::vector<std::string> kept;  // the unchanged texts the second join was given as they were
  for (const auto& [path, i] : order) {
    if (at < second.size() && i % 8 == 0 && second[at]->sparse()) kept.push_back(path);
    ++at;
  }
  second.clear();
  std::vector<Outbox::Text> third = joined("Dan");
  at = 1;
  for (const auto& [path, i] : order) {
    if (at < third.size()) EXPECT_FALSE(third[at]->sparse()) << path;
    ++at;
  }
  EXPECT_FALSE(kept.empty());  // the pieces of the first join were let go only by the third
}

TEST_F(LiveHub, PutsStoreKeepHistoryAndReachTheOthers) {
  Session ann = join("Ann", Role::Editor);
  Session bob = join("Bob", Role::Owner);
  drain(ann);  // Bob's arrival
  ASSERT_TRUE(ann.receive(put("a.kv.yaml", std::nullopt, request("one"))));
  EXPECT_EQ(drain(ann), std::vector<std::string>{R"({"type":"stored","path":"a.kv.yaml","rev":1})"});
  EXPECT_EQ(drain(bob), std::vector<std::string>{live::write(
                            ToClient{ToClient::File{"a.kv.yaml", 1, request("one"), "Ann"}})});

  ASSERT_TRUE(bob.receive(put("a.kv.yaml", 1, request("two"))));
  EXPECT_EQ(drain(bob), std::vector<std::string>{R"({"type":"stored","path":"a.kv.yaml","rev":2})"});
  EXPECT_EQ(content(data() / "files" / "a.kv.yaml"), request("two"));
  EXPECT_EQ(content(data() / "history" / "1-a.kv.yaml"), request("one"));
  const Index after = index();
  EXPECT_EQ(after.next, 2u);
  ASSERT_EQ(after.history.size(), 1u);
  EXPECT_EQ(after.history[0].rev, 1u);
  EXPECT_EQ(after.history[0].by, "Bob");
  EXPECT_FALSE(after.history[0].deleted);
  EXPECT_EQ(read_index(content(data() / "index.json")).value(), after);
  drain(ann);

  // Stale both ways: no base for an existing file, a base for a new one.
  ASSERT_TRUE(ann.receive(put("a.kv.yaml", std::nullopt, kRequest)));
  EXPECT_EQ(drain(ann), std::vector<std::string>{live::write(ToClient{ToClient::Stale{
                            "a.kv.yaml", std::pair<std::uint64_t, std::string>{2, request("two")}}})});
  ASSERT_TRUE(ann.receive(put("new.kv.yaml", 3, kRequest)));
  EXPECT_EQ(drain(ann),
            std::vector<std::string>{R"({"type":"stale","path":"new.kv.yaml","current":null})"});
  EXPECT_TRUE(drain(bob).empty());
}

// Whatever the file mask, what the server writes is for its owner alone.
TEST_F(LiveHub, WhatPutsAndDeletesWriteIsPrivate) {
  const mode_t mask = ::umask(022);
  Session ann = join("Ann", Role::Editor);
  ASSERT_TRUE(ann.receive(put("users/get.kv.yaml", std::nullopt, request("one"))));
  ASSERT_TRUE(ann.receive(put("users/get.kv.yaml", 1, request("two"))));
  ASSERT_TRUE(ann.receive(put("b.proto", std::nullopt, "x")));
  ASSERT_TRUE(ann.receive(live::write(ToServer{ToServer::Delete{"b.proto", 3}})));
  ::umask(mask);
  EXPECT_EQ(drain(ann).size(), 4u);
  struct Case { stdfs::path path; unsigned mode; };
  for (const Case& c : std::vector<Case>{{"files", 0700},
                                         {"files/users", 0700},
                                         {"files/users/get.kv.yaml", 0600},
                                         {"history", 0700},
                                         {"history/1-get.kv.yaml", 0600},
                                         {"history/3-b.proto", 0600},
                                         {"index.json", 0600}}) {
    struct stat status {};
    ASSERT_EQ(::stat((data() / c.path).c_str(), &status), 0) << c.path;
    EXPECT_EQ(status.st_mode & 0777, c.mode) << c.path;
  }
}

TEST_F(LiveHub, PutRefusalsComeBackWithTheirReasons) {
  Session ann = join("Ann", Role::Editor);
  ASSERT_TRUE(ann.receive(put("users.kv.yaml", std::nullopt, kRequest)));
  drain(ann);
  struct Case { std::string frame; std::string reason; };
  const Case cases[] = {
      {put("Users.kv.yaml", std::nullopt, kRequest),
       "Users.kv.yaml: differs only in capitals from another file"},
      {put("notes.txt", std::nullopt, "x"), "notes.txt: this kind of file is not shared"},
      {put("b.kv.yaml", std::nullopt, "name: [x"), "b.kv.yaml: not a request file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    ASSERT_TRUE(ann.receive(c.frame));
    const auto got = messages(ann);
    ASSERT_EQ(got.size(), 1u);
    const auto* rejected = std::get_if<ToClient::Rejected>(&got[0].value);
    ASSERT_NE(rejected, nullptr);
    EXPECT_EQ(rejected->reason, c.reason);
  }
  stdfs::create_directories(data() / "elsewhere");
  stdfs::create_directory_symlink(data() / "elsewhere", data() / "files" / "linked");
  ASSERT_TRUE(ann.receive(put("linked/a.kv.yaml", std::nullopt, kRequest)));
  EXPECT_EQ(drain(ann), std::vector<std::string>{
                            R"({"type":"rejected","path":"linked/a.kv.yaml","reason":)"
                            R"("linked/a.kv.yaml: is a link, left alone"})"});
  EXPECT_TRUE(stdfs::is_empty(data() / "elsewhere"));
}

TEST_F(LiveHub, TheFileCountCapsNewPathsButNotUpdates) {
  // Fill the folder directly: 5000 real puts would only repeat the same path of the code.
  {
    Index full = index();
    for (std::size_t i = 0; i < kMaxFiles; ++i) {
      const std::string path = fmt::format("f{}.proto", i);
      full.files[path] = i + 1;
      std::ofstream(data() / "files" / path) << "x";
    }
    full.next = kMaxFiles;
    ASSERT_TRUE(write_json(index_file(data()), full));
    workspace_.reset();
  }
  open();
  Session owner = join("Ann", Role::Owner);
  ASSERT_FALSE(owner.refused());
  ASSERT_TRUE(owner.receive(put("new.proto", std::nullopt, "z")));
  EXPECT_EQ(drain(owner), std::vector<std::string>{
                              R"({"type":"rejected","path":"new.proto","reason":"the workspace is full"})"});
  ASSERT_TRUE(owner.receive(put("f0.proto", 1, "updated")));
  EXPECT_EQ(drain(owner),
            std::vector<std::string>{R"({"type":"stored","path":"f0.proto","rev":5001})"});
}

// A refused or failed put must not leave a history version of content that never became
// current, and a failed index save must leave server, disk and sender in agreement.
TEST_F(LiveHub, QuotaAndFailedSavesLeaveNoTrace) {
  workspace_.reset();
  open(200);
  Session ann = join("Ann", Role::Editor);
  ASSERT_TRUE(ann.receive(put("a.kv.yaml", std::nullopt, request("a"))));
  drain(ann);
  ASSERT_TRUE(ann.receive(put("b.kv.yaml", std::nullopt, std::string(150, '#') + "\n" + kRequest)));
  EXPECT_EQ(drain(ann), std::vector<std::string>{
                            R"({"type":"rejected","path":"b.kv.yaml","reason":"the workspace is out of space"})"});
  ASSERT_TRUE(ann.receive(put("a.kv.yaml", 1, request("b"))));
  drain(ann);
  const Index before = index();
  ASSERT_EQ(before.history.size(), 1u);

  // Files, copies and history fit below the limit; index.json (over 300 bytes) does not.
  {
    testing::SizeLimit limit(250);
    ASSERT_TRUE(ann.receive(put("a.kv.yaml", 2, request("c"))));
    ASSERT_TRUE(ann.receive(live::write(ToServer{ToServer::Delete{"a.kv.yaml", 2}})));
  }
  const auto got = messages(ann);
  ASSERT_EQ(got.size(), 2u);
  for (const ToClient& message : got) {
    const auto* rejected = std::get_if<ToClient::Rejected>(&message.value);
    ASSERT_NE(rejected, nullptr);
    EXPECT_TRUE(rejected->reason.starts_with("io error: ")) << rejected->reason;
  }
  Index after = index();
  EXPECT_EQ(after.files, before.files);
  EXPECT_EQ(after.history, before.history);
  EXPECT_EQ(content(data() / "files" / "a.kv.yaml"), request("b"));
  EXPECT_EQ(names(data() / "history"), std::vector<std::string>{"1-a.kv.yaml"});
  EXPECT_EQ(read_index(content(data() / "index.json")).value().files, before.files);
}

TEST_F(LiveHub, DeletesKeepTheContentAndTellTheOthers) {
  Session ann = join("Ann", Role::Editor);
  Session bob = join("Bob", Role::Editor);
  ASSERT_TRUE(ann.receive(put("a.kv.yaml", std::nullopt, kRequest)));
  drain(ann);
  drain(bob);
  ASSERT_TRUE(bob.receive(live::write(ToServer{ToServer::Delete{"a.kv.yaml", 7}})));
  EXPECT_EQ(drain(bob), std::vector<std::string>{live::write(ToClient{ToClient::Stale{
                            "a.kv.yaml", std::pair<std::uint64_t, std::string>{1, kRequest}}})});
  ASSERT_TRUE(bob.receive(live::write(ToServer{ToServer::Delete{"nope.kv.yaml", 1}})));
  EXPECT_EQ(drain(bob),
            std::vector<std::string>{R"({"type":"stale","path":"nope.kv.yaml","current":null})"});
  ASSERT_TRUE(bob.receive(live::write(ToServer{ToServer::Delete{"a.kv.yaml", 1}})));
  EXPECT_EQ(drain(bob),
            std::vector<std::string>{R"({"type":"stored","path":"a.kv.yaml","rev":null})"});
  EXPECT_EQ(drain(ann),
            std::vector<std::string>{R"({"type":"deleted","path":"a.kv.yaml","by":"Bob"})"});
  EXPECT_FALSE(stdfs::exists(data() / "files" / "a.kv.yaml"));
  const Index after = index();
  EXPECT_TRUE(after.files.empty());
  EXPECT_EQ(after.next, 1u);
  ASSERT_EQ(after.history.size(), 1u);
  EXPECT_TRUE(after.history[0].deleted);

  // Restoring the deleted version brings it back to everyone, the restorer included.
  ASSERT_TRUE(ann.receive(live::write(ToServer{ToServer::Restore{1}})));
  const std::string back = live::write(ToClient{ToClient::File{"a.kv.yaml", 2, kRequest, "Ann"}});
  EXPECT_EQ(drain(ann), std::vector<std::string>{back});
  EXPECT_EQ(drain(bob), std::vector<std::string>{back});
  ASSERT_TRUE(ann.receive(live::write(ToServer{ToServer::Restore{99}})));
  EXPECT_EQ(drain(ann), std::vector<std::string>{
                            R"({"type":"rejected","path":"","reason":"that version is no longer kept"})"});
}

TEST_F(LiveHub, ViewersChangeNothingButMayCommentAndLook) {
  Session owner = join("Ann", Role::Owner);
  ASSERT_TRUE(owner.receive(put("a.kv.yaml", std::nullopt, kRequest)));
  ASSERT_TRUE(owner.receive(put("a.kv.yaml", 1, request("x"))));
  Session viewer = join("Vic", Role::Viewer);
  drain(owner);
  const std::string refusal = "viewers cannot change files";
  ASSERT_TRUE(viewer.receive(put("a.kv.yaml", 2, kRequest)));
  ASSERT_TRUE(viewer.receive(live::write(ToServer{ToServer::Delete{"a.kv.yaml", 2}})));
  ASSERT_TRUE(viewer.receive(live::write(ToServer{ToServer::Restore{1}})));
  EXPECT_EQ(drain(viewer),
            (std::vector<std::string>{
                live::write(ToClient{ToClient::Rejected{"a.kv.yaml", refusal}}),
                live::write(ToClient{ToClient::Rejected{"a.kv.yaml", refusal}}),
                live::write(ToClient{ToClient::Rejected{"", refusal}})}));
  EXPECT_EQ(index().files.at("a.kv.yaml"), 2u);

  ASSERT_TRUE(viewer.receive(live::write(ToServer{ToServer::History{"a.kv.yaml"}})));
  const auto history = messages(viewer);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(std::get<ToClient::History>(history[0].value).versions.size(), 1u);
  ASSERT_TRUE(viewer.receive(live::write(ToServer{ToServer::Open{"a.kv.yaml"}})));
  EXPECT_EQ(drain(owner), std::vector<std::string>{
                              R"({"type":"presence","people":[{"name":"Ann","role":"owner","path":null},)"
                              R"({"name":"Vic","role":"viewer","path":"a.kv.yaml"}]})"});
  drain(viewer);
  ASSERT_TRUE(viewer.receive(live::write(ToServer{ToServer::Open{"not/there.kv.yaml"}})));
  EXPECT_EQ(drain(owner).size(), 1u);
}

// The open path is the member's word, shown to the others as it came, whatever it names; only
// one longer than any file's path could be is dropped, and the one before it stays.
TEST_F(LiveHub, AnOpenPathShowsInPresenceAsGiven) {
  Session ann = join("Ann", Role::Owner);
  Session vic = join("Vic", Role::Viewer);
  drain(ann);
  const std::string longest(kMaxOpenBytes, 'a');
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {"notes.txt", "notes.txt"},     {"../x", "../x"},       {"a:b.kv.yaml", "a:b.kv.yaml"},
      {"a\nb.kv.yaml", "a\nb.kv.yaml"}, {"", ""},               {longest, longest},
      {longest + "a", longest},       {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path->substr(0, 40) : "null");
    drain(vic);
    ASSERT_TRUE(vic.receive(live::write(ToServer{ToServer::Open{c.path}})));
    const auto people = messages(ann);
    if (c.path && c.path->size() > kMaxOpenBytes) {
      EXPECT_TRUE(people.empty());
      continue;
    }
    ASSERT_EQ(people.size(), 1u);
    const auto& list = std::get<ToClient::Presence>(people[0].value).people;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, "Vic");
    EXPECT_EQ(list[1].path, c.shown);
  }
}

TEST_F(LiveHub, CommentsAreTrimmedCutCappedAndRemovedByRights) {
  Session owner = join("Ann", Role::Owner);
  Session editor = join("Ed", Role::Editor);
  ASSERT_TRUE(owner.receive(put("a.kv.yaml", std::nullopt, kRequest)));
  drain(owner);
  drain(editor);
  ASSERT_TRUE(editor.receive(live::write(ToServer{ToServer::Comment{"a.kv.yaml", "   "}})));
  ASSERT_TRUE(editor.receive(live::write(ToServer{ToServer::Comment{"missing.kv.yaml", "hi"}})));
  EXPECT_TRUE(drain(editor).empty());
  ASSERT_TRUE(editor.receive(live::write(ToServer{ToServer::Comment{"a.kv.yaml", std::string(2500, 'x')}})));
  ASSERT_TRUE(owner.receive(live::write(ToServer{ToServer::Comment{"a.kv.yaml", "  mine \n"}})));
  Index now = index();
  ASSERT_EQ(now.comments.size(), 2u);
  EXPECT_EQ(now.comments[0].text, std::string(2000, 'x'));
  EXPECT_EQ(now.comments[0].id, 2u);  // comments and revisions share one counter
  EXPECT_EQ(now.comments[1].text, "mine");
  EXPECT_GT(now.comments[1].time, 1700000000u);
  drain(owner);
  drain(editor);

  ASSERT_TRUE(editor.receive(live::write(ToServer{ToServer::Uncomment{3}})));
  EXPECT_TRUE(drain(owner).empty());
  ASSERT_TRUE(editor.receive(live::write(ToServer{ToServer::Uncomment{2}})));
  ASSERT_EQ(messages(owner).size(), 1u);
  ASSERT_TRUE(owner.receive(live::write(ToServer{ToServer::Uncomment{3}})));
  // Two lists were sent; the newer took the place of the older, which it makes useless.
  const auto got = messages(editor);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::get<ToClient::Comments>(got[0].value).list.empty());

}

TEST_F(LiveHub, TheOldestCommentGoesPastTheCap) {
  {
    Index full = index();
    full.files["a.kv.yaml"] = 1;
    for (std::uint64_t id = 2; id < 2 + kMaxComments; ++id) {
      full.comments.push_back(Comment{id, "a.kv.yaml", "Ann", fmt::format("c{}", id), 1});
    }
    full.next = 1 + kMaxComments;
    ASSERT_TRUE(write_json(index_file(data()), full));
    std::ofstream(data() / "files" / "a.kv.yaml") << kRequest;
    workspace_.reset();
  }
  open();
  Session ann = join("Ann", Role::Editor);
  ASSERT_TRUE(ann.receive(live::write(ToServer{ToServer::Comment{"a.kv.yaml", "newest"}})));
  const Index now = index();
  ASSERT_EQ(now.comments.size(), kMaxComments);
  EXPECT_EQ(now.comments.front().id, 3u);
  EXPECT_EQ(now.comments.back().text, "newest");
  EXPECT_EQ(now.comments.back().id, 2 + kMaxComments);
}

TEST_F(LiveHub, HistoryIsNewestFirstCappedAndTrimmed) {
  Session ann = join("Ann", Role::Owner);
  ASSERT_TRUE(ann.receive(put("a.kv.yaml", std::nullopt, request("0"))));
  ASSERT_TRUE(ann.receive(put("b.proto", std::nullopt, "b0")));
  std::uint64_t rev = 1;
  for (std::size_t i = 1; i <= kHistoryAnswer; ++i) {
    ASSERT_TRUE(ann.receive(put("a.kv.yaml", rev, request(std::to_string(i)))));
    rev = index().next;
  }
  ASSERT_TRUE(ann.receive(put("b.proto", 2, "b1")));
  drain(ann);
  ASSERT_TRUE(ann.receive(live::write(ToServer{ToServer::History{}})));
  auto got = messages(ann);
  auto versions = std::get<ToClient::History>(got.at(0).value).versions;
  ASSERT_EQ(versions.size(), kHistoryAnswer);
  EXPECT_EQ(versions[0].path, "b.proto");
  EXPECT_GT(versions[1].rev, versions[2].rev);
  ASSERT_TRUE(ann.receive(live::write(ToServer{ToServer::History{"b.proto"}})));
  got = messages(ann);
  versions = std::get<ToClient::History>(got.at(0).value).versions;
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].rev, 2u);
}

TEST_F(LiveHub, TheOldestVersionGoesPastTheCap) {
  {
    Index full = index();
    for (std::uint64_t rev = 1; rev <= kMaxVersions; ++rev) {
      full.history.push_back(Version{rev, "a.proto", "Ann", 1, false});
      std::filesystem::create_directories(data() / "history");
      std::ofstream(kept(data(), rev, "a.proto")) << "old";
    }
    full.next = kMaxVersions + 1;
    full.files["a.proto"] = full.next;
    ASSERT_TRUE(write_json(index_file(data()), full));
    std::ofstream(data() / "files" / "a.proto") << "current";
    workspace_.reset();
  }
  open();
  Session ann = join("Ann", Role::Owner);
  ASSERT_TRUE(ann.receive(put("a.proto", kMaxVersions + 1, "newer")));
  EXPECT_EQ(drain(ann), std::vector<std::string>{fmt::format(
                            R"({{"type":"stored","path":"a.proto","rev":{}}})", kMaxVersions + 2)});
  const Index now = index();
  ASSERT_EQ(now.history.size(), kMaxVersions);
  EXPECT_EQ(now.history.front().rev, 2u);
  EXPECT_EQ(now.history.back().rev, kMaxVersions + 1);
  EXPECT_FALSE(stdfs::exists(kept(data(), 1, "a.proto")));
  EXPECT_EQ(content(kept(data(), kMaxVersions + 1, "a.proto")), "current");
}

TEST_F(LiveHub, AFullQueueDropsItsClientAndTheOthersGoOn) {
  workspace_->limit_queues(3, kQueueBytes);
  Session slow = workspace_->join("Slow", Role::Editor);  // never read
  Session ann = join("Ann", Role::Owner);
  ASSERT_TRUE(ann.receive(put("a.proto", std::nullopt, "1")));
  ASSERT_TRUE(ann.receive(put("a.proto", 1, "2")));
  EXPECT_TRUE(slow.alive());
  ASSERT_TRUE(ann.receive(put("a.proto", 2, "3")));
  EXPECT_FALSE(slow.alive());
  EXPECT_TRUE(slow.queue().dropped());
  EXPECT_TRUE(slow.queue().ended());
  EXPECT_TRUE(ann.alive());
  // Its messages are ignored from now on, and the others' presence no longer lists it.
  ASSERT_TRUE(slow.receive(put("b.proto", std::nullopt, "x")));
  EXPECT_FALSE(index().files.contains("b.proto"));
}

// Comments and presence state whole lists: a member who does not read for a while holds the
// latest of each, not every one, so another member's many comments cost it no room.
TEST_F(LiveHub, AListStillQueuedGivesWayToTheNewerOne) {
  workspace_->limit_queues(5, kQueueBytes);
  workspace_->pace(Pace{1, std::chrono::milliseconds(0)});  // no pace: every message is taken
  Session slow = workspace_->join("Slow", Role::Editor);
  Session ann = join("Ann", Role::Owner);
  ASSERT_TRUE(ann.receive(put("a.proto", std::nullopt, "1")));
  const std::string comment = live::write(ToServer{ToServer::Comment{"a.proto", "hi"}});
  const std::string open = live::write(ToServer{ToServer::Open{"a.proto"}});
  constexpr std::size_t kEach = 200;  // far beyond the queue's room of 5
  for (std::size_t i = 0; i < kEach; ++i) {
    ASSERT_TRUE(ann.receive(comment));
    ASSERT_TRUE(ann.receive(open));
  }
  ASSERT_TRUE(ann.receive(put("a.proto", 1, "2")));
  ASSERT_TRUE(slow.alive());
  const auto got = messages(slow);
  // welcome, comments, ready, then in the order of their last change: the first file, the
  // latest comments, the latest people, the second file.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(std::get<ToClient::File>(got[3].value).rev, 1u);
  const auto* comments = std::get_if<ToClient::Comments>(&got[4].value);
  ASSERT_NE(comments, nullptr);
  EXPECT_EQ(comments->list.size(), kEach);
  const auto* people = std::get_if<ToClient::Presence>(&got[5].value);
  ASSERT_NE(people, nullptr);
  ASSERT_EQ(people->people.size(), 2u);
  EXPECT_EQ(people->people[0].path, "a.proto");
  EXPECT_EQ(std::get<ToClient::File>(got[6].value).content, "2");
}

// Comments and comment removals beyond the burst wait in the session, and what comes after
// them waits behind them in order; a report of the open file goes to the others at once, and
// beyond its own pace only the latest one waits. A flood that fills the session's room stops
// its reading; what waits is taken as the pace allows.
TEST_F(LiveHub, ChatterBeyondThePaceWaitsInTheSessionButOpenFilesDoNot) {
  workspace_->pace(Pace{3, std::chrono::seconds(10)});
  Session ann = join("Ann", Role::Owner);
  Session bob = join("Bob", Role::Editor);
  ASSERT_TRUE(ann.receive(put("a.proto", std::nullopt, "1")));
  const auto comment = [](int i) {
    return live::write(ToServer{ToServer::Comment{"a.proto", fmt::format("c{}", i)}});
  };
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(ann.receive(comment(i)));
  EXPECT_EQ(index().comments.size(), 4u);  // the burst and one more
  ASSERT_TRUE(ann.receive(put("a.proto", 1, "2")));
  EXPECT_EQ(index().files.at("a.proto"), 1u);  // behind the comments that wait
  drain(bob);
  const auto open = [](std::optional<std::string> path) {
    return live::write(ToServer{ToServer::Open{std::move(path)}});
  };
  ASSERT_TRUE(ann.receive(open("a.proto")));
  auto got = messages(bob);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<ToClient::Presence>(got[0].value).people[0].path, "a.proto");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ann.receive(open("b.proto")));
  ASSERT_TRUE(ann.receive(open("c.proto")));
  ASSERT_TRUE(ann.receive(open(std::nullopt)));
  got = messages(bob);
  ASSERT_EQ(got.size(), 1u);  // presence lists still queued give way to the newer
  EXPECT_EQ(std::get<ToClient::Presence>(got[0].value).people[0].path, "b.proto");
  ASSERT_TRUE(ann.due());
  EXPECT_GT(*ann.due(), Session::Clock::now() + std::chrono::seconds(9));
  ann.release();  // nothing is due yet
  EXPECT_EQ(index().comments.size(), 4u);
  EXPECT_FALSE(ann.full());

  const std::string long_text(kMaxCommentChars, 'x');
  bool full = false;
  for (int i = 0; i < 1000 && !full; ++i) {
    ASSERT_TRUE(ann.receive(live::write(ToServer{ToServer::Comment{"a.proto", long_text}})));
    full = ann.full();
  }
  EXPECT_TRUE(full);

  // At a quick pace, what waits goes in order as release takes it.
  workspace_->pace(Pace{1, std::chrono::milliseconds(20)});
  Session cy = join("Cy", Role::Editor);
  ASSERT_TRUE(cy.receive(put("d.proto", std::nullopt, "1")));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(cy.receive(live::write(ToServer{ToServer::Comment{"d.proto", "cy"}})));
  }
  const std::uint64_t rev = index().files.at("d.proto");
  ASSERT_TRUE(cy.receive(put("d.proto", rev, "2")));
  ASSERT_TRUE(testing::eventually([&] {
    cy.release();
    return !cy.due();
  }));
  const Index after = index();
  EXPECT_EQ(std::count_if(after.comments.begin(), after.comments.end(),
                          [](const Comment& c) { return c.author == "Cy"; }),
            5);
  EXPECT_GT(after.files.at("d.proto"), after.comments.back().id);  // the put came after them
}

// The pace is the member's: its connections share one burst and one rate, so more
// connections flood no faster, while another member's comments are taken at once.
TEST_F(LiveHub, AMembersConnectionsShareOnePace) {
  workspace_->pace(Pace{3, std::chrono::seconds(10)});
  Session ann = join("Ann", Role::Owner);
  ASSERT_TRUE(ann.receive(put("a.proto", std::nullopt, "1")));
  std::vector<Session> vic;
  for (int i = 0; i < 8; ++i) vic.push_back(join("Vic", Role::Viewer));
  const auto comment = [](std::string_view text) {
    return live::write(ToServer{ToServer::Comment{"a.proto", std::string(text)}});
  };
  for (Session& session : vic) ASSERT_TRUE(session.receive(comment("vic")));
  ASSERT_TRUE(ann.receive(comment("ann")));
  const Index after = index();
  EXPECT_EQ(std::count_if(after.comments.begin(), after.comments.end(),
                          [](const Comment& c) { return c.author == "Vic"; }),
            4);  // the burst and one more, over all eight
  EXPECT_EQ(after.comments.back().author, "Ann");
  for (std::size_t i = 4; i < vic.size(); ++i) {
    ASSERT_TRUE(vic[i].due());
    EXPECT_GT(*vic[i].due(), Session::Clock::now() + std::chrono::seconds(9));
  }
}

// A comment is recorded in the journal alone: index.json is not written again for it (that
// would cost every comment the whole list), yet a reopened folder has every comment, and the
// list each member is sent is the one `write` makes of the index.
TEST_F(LiveHub, CommentsGoToTheJournalAloneAndOutliveAReopen) {
  std::optional<Session> ann(join("Ann", Role::Owner));
  ASSERT_TRUE(ann->receive(put("a.proto", std::nullopt, "1")));
  const std::string before = content(index_file(data()));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ann->receive(live::write(ToServer{ToServer::Comment{"a.proto", fmt::format("c{}", i)}})));
  }
  ASSERT_TRUE(ann->receive(live::write(ToServer{ToServer::Uncomment{3}})));
  EXPECT_EQ(content(index_file(data())), before);
  const Index kept = index();
  ASSERT_EQ(kept.comments.size(), 4u);
  const auto sent = drain(*ann);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), live::write(ToClient{ToClient::Comments{kept.comments}}));
  ann.reset();  // the server stops: its last connection goes, then the server
  workspace_.reset();
  open();
  EXPECT_EQ(index(), kept);
  Session again = workspace_->join("Ann", Role::Owner);
  const auto burst = drain(again);
  ASSERT_GE(burst.size(), 3u);
  EXPECT_EQ(burst[2], live::write(ToClient{ToClient::Comments{kept.comments}}));
}

TEST_F(LiveHub, AQueueHasAByteBudgetToo) {
  workspace_->limit_queues(kQueueMessages, 4000);
  Session slow = workspace_->join("Slow", Role::Editor);
  Session ann = join("Ann", Role::Owner);
  const std::string big(3000, 'x');
  ASSERT_TRUE(ann.receive(put("a.proto", std::nullopt, big)));
  EXPECT_TRUE(slow.alive());
  ASSERT_TRUE(ann.receive(put("a.proto", 1, big)));
  EXPECT_FALSE(slow.alive());
}

TEST_F(LiveHub, PresenceListsEveryConnectionByNameAndLeavingTellsTheRest) {
  Session bob = join("Bob", Role::Editor);
  std::optional<Session> ann1(join("Ann", Role::Owner));
  Session ann2 = workspace_->join("Ann", Role::Owner);
  auto got = messages(ann2);
  const auto people = std::get<ToClient::Presence>(got.back().value).people;
  ASSERT_EQ(people.size(), 3u);
  EXPECT_EQ(people[0].name, "Ann");
  EXPECT_EQ(people[1].name, "Ann");
  EXPECT_EQ(people[2].name, "Bob");
  drain(bob);
  ann1.reset();
  got = messages(bob);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<ToClient::Presence>(got[0].value).people.size(), 2u);
}

TEST_F(LiveHub, InvalidFramesEndTheSessionAndASecondHelloIsIgnored) {
  Session ann = join("Ann", Role::Owner);
  EXPECT_TRUE(ann.receive(R"({"type":"hello","token":"x"})"));
  EXPECT_TRUE(drain(ann).empty());
  EXPECT_FALSE(ann.receive(R"({"type":"welcome"})"));
  EXPECT_FALSE(ann.receive("not json"));
}

// After a power cut the writes of the data folder that were never flushed may be lost or half
// done; only what a change was acknowledged with must survive. Each case makes changes, then
// plays the cut: index.json half written and, where nothing of the folder was flushed since
// the first change, every file written since emptied too. Reopening brings back every
// acknowledged content (current or a listed version), the deletion and the comment.
// A data folder on a file system of its own, small, which a test fills to the page: a disk that
// fills in the middle of a change. Mounting needs root; elsewhere the test says so and skips.
class LiveFullDisk : public testing::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    disk_ = folder_ / "disk";
    stdfs::create_directories(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                   << "), so a full disk is not reproduced";
    }
    mounted_ = true;
  }
  void TearDown() override {
    workspace_.reset();
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    Scratch::TearDown();
  }
  stdfs::path data() const { return disk_ / "data"; }
  void open() {
    auto opened = Workspace::open(data());
    ASSERT_TRUE(opened) << to_string(opened.error());
    workspace_.emplace(std::move(*opened));
  }
  static std::uint64_t pages(std::uint64_t bytes) { return (bytes + kPage - 1) / kPage; }
  std::uint64_t free_pages() const {
    struct statvfs status {};
    EXPECT_EQ(::statvfs(disk_.c_str(), &status), 0);
    EXPECT_EQ(status.f_bsize, kPage);
    return status.f_bavail;
  }
  // Fills the disk but for `room` pages.
  void leave(std::uint64_t room) {
    const std::uint64_t now = free_pages();
    ASSERT_GT(now, room);
    std::ofstream(disk_ / "filler", std::ios::binary) << std::string((now - room) * kPage, 'f');
    ASSERT_EQ(free_pages(), room);
  }
  // The server killed (it ends without a word), then started again once the host made room.
  void restart_with_room() {
    workspace_.reset();
    stdfs::remove(disk_ / "filler");
    open();
  }
  // What a member joining now is sent of `path`: its revision and content.
  std::optional<std::pair<std::uint64_t, std::string>> served(const std::string& path) {
    Session member = workspace_->join("Cy", Role::Viewer);
    for (const ToClient& message : messages(member)) {
      if (auto* file = std::get_if<ToClient::File>(&message.value); file && file->path == path) {
        return std::pair{file->rev, file->content};
      }
    }
    return std::nullopt;
  }
  // The revisions the data folder holds for `path`, current or kept, with their contents.
  std::map<std::uint64_t, std::string> held(const std::string& path) {
    std::map<std::uint64_t, std::string> out;
    const Index index = workspace_->index();
    if (auto found = index.files.find(path); found != index.files.end()) {
      out[found->second] = content(data() / "files" / path);
    }
    for (const Version& v : index.history) {
      if (v.path == path) out[v.rev] = content(kept(data(), v.rev, v.path));
    }
    return out;
  }

  static constexpr std::uint64_t kPage = 4096;
  stdfs::path disk_;
  bool mounted_ = false;
  std::optional<Workspace> workspace_;
};

std::uint64_t stored_rev(Session& session) {
  for (const ToClient& message : messages(session)) {
    if (auto* stored = std::get_if<ToClient::Stored>(&message.value); stored && stored->rev) {
      return *stored->rev;
    }
  }
  ADD_FAILURE() << "not stored";
  return 0;
}

// The one answer queued for `session`, a refusal: its reason. Presence lists are passed over.
std::string rejection(Session& session) {
  auto got = messages(session);
  std::erase_if(got, [](const ToClient& m) { return std::holds_alternative<ToClient::Presence>(m.value); });
  if (got.size() != 1 || !std::holds_alternative<ToClient::Rejected>(got[0].value)) {
    std::string texts;
    for (const ToClient& message : got) texts += live::write(message) + "\n";
    ADD_FAILURE() << "not one refusal: " << texts.substr(0, 300);
    return "";
  }
  return std::get<ToClient::Rejected>(got[0].value).reason;
}

// Room on the disk for a put's new content B, but not for the index.json that lists it: the
// put is refused, and it is undone whole, at once and after a restart: A stays current under
// its revision, with nothing of B, and a member joining gets A.
TEST_F(LiveFullDisk, APutRefusedForIndexRoomLeavesTheLastContentWhole) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string a = request("A");
  {
    Session ann = workspace_->join("Ann", Role::Editor);
    drain(ann);
    // 300 revisions of another file first: A is stored as revision 301, and index.json, which
    // lists the 299 kept versions, takes several pages.
    std::optional<std::uint64_t> base;
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(ann.receive(put("other.kv.yaml", base, request(fmt::format("other {}", i)))));
      base = stored_rev(ann);
  }
  const std::string b = request("B") + "body: " + std::string(3'000, 'b') + "\n";
  ASSERT_TRUE(ann.receive(put("a.kv.yaml", std::nullopt, a)));
  ASSERT_EQ(stored_rev(ann), 301u);
  Session bob = workspace_->join("Bob", Role::Editor);
  drain(bob);
  ASSERT_GT(pages(content(data() / "index.json").size()), pages(b.size()));

  ASSERT_NO_FATAL_FAILURE(leave(pages(b.size())));
  ASSERT_TRUE(ann.receive(put("a.kv.yaml", 301, b)));
  EXPECT_TRUE(rejection(ann).starts_with("io error: ")) << "no refusal";
  EXPECT_TRUE(messages(bob).empty());
  EXPECT_EQ(held("a.kv.yaml"), (std::map<std::uint64_t, std::string>{{301, a}}));
  EXPECT_EQ(served("a.kv.yaml"), std::pair(std::uint64_t(301), a));
  }

  ASSERT_NO_FATAL_FAILURE(restart_with_room());
  EXPECT_EQ(held("a.kv.yaml"), (std::map<std::uint64_t, std::string>{{301, a}}));
  EXPECT_EQ(served("a.kv.yaml"), std::pair(std::uint64_t(301), a));
}

// Room for the content and index.json, but not for the journal's growth past its record: the
// put is refused, and a kill and a restart never bring it back under a new revision.
TEST_F(LiveFullDisk, APutRefusedForJournalRoomNeverComesBackAtARestart) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string a = request("A");
  {
    Session ann = workspace_->join("Ann", Role::Editor);
    drain(ann);
    ASSERT_TRUE(ann.receive(put("a.kv.yaml", std::nullopt, a)));
    ASSERT_EQ(stored_rev(ann), 1u);
    // The journal's zeros after its last record: B's record runs past them by a few pages.
    const std::string journal = content(Journal::file(data(), 0));
    const std::uint64_t used = journal.find_last_not_of('\0') + 1;
    const std::uint64_t zeros = journal.size() - used;
    const std::string b = request("B") + "body: " + std::string(zeros + 8'000, 'b') + "\n";
    ASSERT_LE(b.size(), kMaxContentBytes);
    const std::uint64_t past = a.size() + b.size() + 400 - zeros;  // the record beyond the zeros
    const std::uint64_t index_pages = pages(content(data() / "index.json").size() + 200);
    const std::uint64_t room = pages(b.size()) + index_pages + pages(past) + 2;
    ASSERT_LT(pages(past) + 2, pages(zeros) / 2) << "the journal's next growth would fit";

    ASSERT_NO_FATAL_FAILURE(leave(room));
    ASSERT_TRUE(ann.receive(put("a.kv.yaml", 1, b)));
    EXPECT_TRUE(rejection(ann).starts_with("io error: ")) << "no refusal";
    EXPECT_EQ(held("a.kv.yaml"), (std::map<std::uint64_t, std::string>{{1, a}}));
  }

  ASSERT_NO_FATAL_FAILURE(restart_with_room());
  EXPECT_EQ(held("a.kv.yaml"), (std::map<std::uint64_t, std::string>{{1, a}}));
  EXPECT_EQ(served("a.kv.yaml"), std::pair(std::uint64_t(1), a));
}

// A comment the journal cannot take stays in memory and goes with the next record that works.
// A put made meanwhile carries it in its record; when that record is refused, or taken back
// because the put's content found no room, the comment waits again, once. After a restart
// each comment is there once, and the refused put not at all.
TEST_F(LiveFullDisk, ACommentWaitingForJournalRoomIsRecordedOnceThroughARefusedPut) {
  struct Case {
    const char* name;
    bool record_fits;  // the put's record (carrying the comment) fits, its content does not
  };
  for (const Case& c : {Case{"the put's record refused", false},
                        Case{"the put's record taken back", true}}) {
    SCOPED_TRACE(c.name);
    workspace_.reset();
    std::error_code ignored;
    stdfs::remove_all(data(), ignored);
    stdfs::remove(disk_ / "filler", ignored);
    ASSERT_NO_FATAL_FAILURE(open());
    const std::string a = request("A");
    const std::string first(1'500, 'x');
    const std::string journal_file = Journal::file(data(), 0);
    std::string b;
    {
      Session ann = workspace_->join("Ann", Role::Owner);
      drain(ann);
      ASSERT_TRUE(ann.receive(put("a.kv.yaml", std::nullopt, a)));
      ASSERT_EQ(stored_rev(ann), 1u);
      // A second content that leaves the journal's zeros short of one more long comment.
      const auto zeros = [&] {
        const std::string journal = content(journal_file);
        return journal.size() - (journal.find_last_not_of('\0') + 1);
      };
      const std::string head = request("B") + "body: ";
      b = head + std::string(zeros() - a.size() - head.size() - 1'160, 'b') + "\n";
      ASSERT_TRUE(ann.receive(put("a.kv.yaml", 1, b)));
      ASSERT_EQ(stored_rev(ann), 2u);
      ASSERT_GT(zeros(), 200u);
      ASSERT_LT(zeros(), first.size());

      ASSERT_NO_FATAL_FAILURE(leave(0));
      ASSERT_TRUE(ann.receive(live::write(ToServer{ToServer::Comment{"a.kv.yaml", first}})));
      drain(ann);
      ASSERT_EQ(content(journal_file).find(first), std::string::npos) << "the comment was recorded";
      const std::string c_content = request("C") + "body: " + std::string(40'000, 'c') + "\n";
      const std::uint64_t size = stdfs::file_size(journal_file);
      if (c.record_fits) {
        // The journal's next growth: as far past the record as the file was long. The record
        // holds the comment and the put (both contents, and a few hundred bytes of steps).
        const std::uint64_t used = size - zeros();
        const std::uint64_t record = used + 32 + 1'600 + b.size() + c_content.size() + 200;
        stdfs::remove(disk_ / "filler");
        ASSERT_NO_FATAL_FAILURE(leave(pages(record + size) - pages(size) + 2));
      }
      ASSERT_TRUE(ann.receive(put("a.kv.yaml", 2, c_content)));
      EXPECT_TRUE(rejection(ann).starts_with("io error: ")) << "no refusal";
      EXPECT_EQ(stdfs::file_size(journal_file) > size, c.record_fits);
      EXPECT_EQ(held("a.kv.yaml").at(2), b);
      stdfs::remove(disk_ / "filler");
      ASSERT_TRUE(ann.receive(live::write(ToServer{ToServer::Comment{"a.kv.yaml", "second"}})));
      drain(ann);
      ASSERT_EQ(workspace_->index().comments.size(), 2u);
    }

    ASSERT_NO_FATAL_FAILURE(restart_with_room());
    const Index index = workspace_->index();
    // By their sizes: the first is long.
    std::vector<std::size_t> comments;
    for (const Comment& comment : index.comments) comments.push_back(comment.text.size());
    EXPECT_EQ(comments, (std::vector<std::size_t>{first.size(), 6}));
    EXPECT_EQ(index.comments.front().text, first);
    EXPECT_EQ(held("a.kv.yaml"), (std::map<std::uint64_t, std::string>{{1, a}, {2, b}}));
    EXPECT_EQ(served("a.kv.yaml"), std::pair(std::uint64_t(2), b));
  }
}

TEST_F(LiveHub, APowerCutLosesNoAcknowledgedChange) {
  struct Case {
    const char* name;
    std::size_t size;  // of each content
    int puts;
    bool files_lost;   // false: the journal turned, so the folder was flushed meanwhile
  };
  for (const Case& c : {Case{"small changes", 60, 30, true},
                        Case{"changes past the journal's room", 900'000, 15, false}}) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    workspace_.reset();
    stdfs::remove_all(data(), ignored);
    open();
    std::map<std::uint64_t, std::pair<std::string, std::string>> acknowledged;
    {
      Session ann = join("Ann", Role::Editor);
      std::map<std::string, std::uint64_t> base;
      for (int i = 0; i < c.puts; ++i) {
        const std::string path = i % 3 == 0 ? "a.kv.yaml" : fmt::format("d/n{}.kv.yaml", i);
        std::string body = request(fmt::format("put {}", i));
        body += "body: " + std::string(c.size, 'x') + "\n";
        std::optional<std::uint64_t> known;
        if (auto found = base.find(path); found != base.end()) known = found->second;
        ASSERT_TRUE(ann.receive(put(path, known, body)));
        for (const ToClient& m : messages(ann)) {
          if (auto* stored = std::get_if<ToClient::Stored>(&m.value); stored && stored->rev) {
            acknowledged[*stored->rev] = {path, body};
            base[path] = *stored->rev;
          }
        }
      }
      ASSERT_TRUE(ann.receive(live::write(ToServer{ToServer::Delete{"d/n1.kv.yaml", base["d/n1.kv.yaml"]}})));
      ASSERT_TRUE(ann.receive(live::write(ToServer{ToServer::Comment{"a.kv.yaml", "kept"}})));
      drain(ann);
    }
    ASSERT_EQ(acknowledged.size(), std::size_t(c.puts));
    workspace_.reset();
    EXPECT_TRUE(stdfs::exists(data() / "journal-1"));
    EXPECT_EQ(stdfs::exists(data() / "journal-2"), !c.files_lost);
    {
      std::ofstream(data() / "index.json", std::ios::trunc) << R"({"workspace":")";
    }
    if (c.files_lost) {
      for (const char* under : {"files", "history"}) {
        for (const auto& entry : stdfs::recursive_directory_iterator(data() / under)) {
          if (entry.is_regular_file()) stdfs::resize_file(entry.path(), 0);
        }
      }
    }

    open();
    const Index after = index();
    std::map<std::uint64_t, std::pair<std::string, std::string>> held;
    for (const auto& [path, rev] : after.files) held[rev] = {path, content(data() / "files" / path)};
    for (const Version& v : after.history) held[v.rev] = {v.path, content(kept(data(), v.rev, v.path))};
    for (const auto& [rev, stored] : acknowledged) {
      auto found = held.find(rev);
      ASSERT_NE(found, held.end()) << "revision " << rev << " was acknowledged and is gone";
      EXPECT_EQ(found->second, stored) << "revision " << rev;
    }
    EXPECT_FALSE(after.files.contains("d/n1.kv.yaml"));
    ASSERT_EQ(after.comments.size(), 1u);
    EXPECT_EQ(after.comments[0].text, "kept");
    // The mended folder goes on: a change after the reopening is kept like any other.
    Session bob = join("Bob", Role::Editor);
    ASSERT_TRUE(bob.receive(put("a.kv.yaml", after.files.at("a.kv.yaml"), kRequest)));
    EXPECT_TRUE(std::holds_alternative<ToClient::Stored>(messages(bob).front().value));
  }
}

}  // namespace
}  // namespace kestov::live::server
