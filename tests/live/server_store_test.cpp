#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "live/files.hpp"
#include "live/server_workspace.hpp"
#include "live/server_journal.hpp"
#include "support/scratch.hpp"

namespace kestov::live::server {
namespace {

namespace stdfs = std::filesystem;

unsigned mode_of(const stdfs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 0777;
}

class LiveData : public testing::Scratch {
 protected:
  stdfs::path data() const { return folder_ / "data"; }
};

TEST_F(LiveData, OpeningMakesTheFolderAndKeepsItsId) {
  auto first = Workspace::open(data());
  ASSERT_TRUE(first) << to_string(first.error());
  EXPECT_TRUE(stdfs::is_directory(data() / "files"));
  EXPECT_FALSE(stdfs::exists(data() / "history"));
  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(mode_of(data() / "index.json"), 0600u);
  const Index index = first->index();
  EXPECT_EQ(index.workspace.size(), 64u);
  EXPECT_EQ(content(data() / "index.json"),
            fmt::format("{{\n  \"workspace\": \"{}\",\n  \"next\": 0,\n  \"files\": {{}},\n"
                        "  \"comments\": [],\n  \"history\": []\n}}",
                        index.workspace));
  // One server at a time on a folder: a second is refused while the first holds it.
  auto second = Workspace::open(data());
  ASSERT_FALSE(second);
  EXPECT_EQ(to_string(second.error()), "another server is serving " + data().string());
  first = fail(Error::message("closed"));  // the first server ends
  auto again = Workspace::open(data());
  ASSERT_TRUE(again) << to_string(again.error());
  EXPECT_EQ(again->index().workspace, index.workspace);
}

TEST_F(LiveData, AnEmptyIdIsMadeAndAMissingHistoryIsEmpty) {
  write("data/index.json",
        R"({"workspace":"","next":4,"files":{"a.kv.yaml":4},"comments":[]})");
  auto opened = Workspace::open(data());
  ASSERT_TRUE(opened) << to_string(opened.error());
  EXPECT_EQ(opened->index().workspace.size(), 64u);
  EXPECT_EQ(opened->index().next, 4u);
  EXPECT_NE(content(data() / "index.json").find("\"history\": []"), std::string::npos);
  EXPECT_TRUE(content(data() / "index.json").ends_with('}'));
}

// What a server killed in the middle of a change leaves: the replaced content copied to the
// history but never listed (the new content, never acknowledged, already in place, or not yet),
// versions dropped from the list but not yet from the disk, and temporary files of killed
// writes. A file below files/ that the index does not list is not the server's to remove.
TEST_F(LiveData, OpeningMendsWhatAKilledServerLeft) {
  const std::string index = R"({"workspace":")" + std::string(64, 'a') + R"(","next":7,)"
      R"("files":{"a.kv.yaml":6,"users/b.kv.yaml":5,"gone.kv.yaml":4},"comments":[],)"
      R"("history":[{"rev":2,"path":"a.kv.yaml","by":"Ann","time":1,"deleted":false}]})";
  write("data/index.json", index);
  write("data/files/a.kv.yaml", "never acknowledged");
  write("data/history/6-a.kv.yaml", "rev 6");       // copied before a.kv.yaml was replaced
  write("data/files/users/b.kv.yaml", "rev 5");
  write("data/history/5-b.kv.yaml", "rev 5");       // copied, nothing replaced yet
  write("data/history/2-a.kv.yaml", "rev 2");       // listed
  write("data/history/1-a.kv.yaml", "rev 1");       // dropped from the list
  write("data/history/3-a.kv.yaml", "rev 3");       // rev 3 is nobody's now
  write("data/files/new.kv.yaml", "a file the index does not list");
  const std::string temp = ".kestov-0123456789abcdef.tmp";
  for (const char* where : {"data/", "data/files/", "data/files/users/", "data/history/"}) {
    write(std::string(where) + temp, "half");
  }
  // Names of ours only: the host's own files in the data folder stay.
  const std::vector<std::string> theirs = {".kestov-notes.tmp", "kestov-0123456789abcdef.tmp",
                                           ".kestov-0123456789ABCDEF.tmp", "notes.txt"};
  for (const std::string& name : theirs) write("data/" + name, "mine");
  // What vouches for the current contents: the journal of the killed server, whose generation
  // began with their digests.
  {
    auto listed = read_index(index);
    ASSERT_TRUE(listed);
    Journal journal(data(), 1, *listed,
                    Digests{{"a.kv.yaml", crypto::sha256("rev 6")},
                            {"users/b.kv.yaml", crypto::sha256("rev 5")}});
    ASSERT_TRUE(journal.append(Change{}));
    ASSERT_TRUE(Journal::sync(journal.pending()));
  }

  auto opened = Workspace::open(data());
  ASSERT_TRUE(opened) << to_string(opened.error());
  EXPECT_EQ(read_index(content(data() / "index.json")).value(), read_index(index).value());
  EXPECT_EQ(content(data() / "files/a.kv.yaml"), "rev 6");
  EXPECT_EQ(content(data() / "files/users/b.kv.yaml"), "rev 5");
  std::vector<std::string> left;
  for (const auto& entry : stdfs::recursive_directory_iterator(data())) {
    if (entry.is_regular_file()) left.push_back(entry.path().lexically_relative(data()));
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {"files/a.kv.yaml", "files/new.kv.yaml",
                                       "files/users/b.kv.yaml", "history/2-a.kv.yaml",
                                       "index.json", "journal-1"};
  expected.insert(expected.end(), theirs.begin(), theirs.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// What the host puts below files/ by hand while the server is stopped (a request file, a note,
// a request in a new folder) stays where the host put it; it is not the index's, so no member
// is sent it.
TEST_F(LiveData, TheHostsOwnFilesBelowFilesStayAndAreNotServed) {
  {
    auto opened = Workspace::open(data());
    ASSERT_TRUE(opened) << to_string(opened.error());
    Session ann = opened->join("Ann", Role::Editor);
    ASSERT_TRUE(ann.receive(live::write(ToServer{ToServer::Put{
        "a.kv.yaml", std::nullopt, "name: a\nmethod: GET\nurl: https://example.com\n"}})));
  }
  const std::vector<std::string> theirs = {"files/mine.kv.yaml", "files/NOTES.txt",
                                           "files/new/get.kv.yaml"};
  for (const std::string& file : theirs) write("data/" + file, "name: mine\nmethod: GET\nurl: x\n");
  auto opened = Workspace::open(data());
  ASSERT_TRUE(opened) << to_string(opened.error());
  for (const std::string& file : theirs) {
    EXPECT_EQ(content(data() / file), "name: mine\nmethod: GET\nurl: x\n") << file;
  }
  EXPECT_EQ(opened->index().files, (std::map<std::string, std::uint64_t>{{"a.kv.yaml", 1}}));
  Session bob = opened->join("Bob", Role::Viewer);
  std::vector<std::string> paths;
  while (auto text = bob.queue().pop()) {
    auto message = read_to_client((*text)->bytes());
    ASSERT_TRUE(message);
    if (auto* file = std::get_if<ToClient::File>(&message->value)) paths.push_back(file->path);
  }
  EXPECT_EQ(paths, std::vector<std::string>{"a.kv.yaml"});
}

// index.json is the latest save of what the journal holds: bytes a power cut left in it, not
// even UTF-8, make the journal decide, as a parse error does.
TEST_F(LiveData, AnIndexThatIsNotUtf8IsReplayedFromTheJournal) {
  Index before;
  {
    auto opened = Workspace::open(data());
    ASSERT_TRUE(opened) << to_string(opened.error());
    Session ann = opened->join("Ann", Role::Editor);
    for (const char* path : {"a.kv.yaml", "users/b.kv.yaml"}) {
      ASSERT_TRUE(ann.receive(live::write(ToServer{ToServer::Put{
          path, std::nullopt, "name: a\nmethod: GET\nurl: https://example.com\n"}})));
    }
    ASSERT_TRUE(ann.receive(live::write(ToServer{ToServer::Comment{"a.kv.yaml", "kept"}})));
    before = opened->index();
  }
  write("data/index.json", "{\"workspace\": \"\xff\xfe\x00\x9c");
  auto opened = Workspace::open(data());
  ASSERT_TRUE(opened) << to_string(opened.error());
  EXPECT_EQ(opened->index(), before);
  EXPECT_EQ(read_index(content(data() / "index.json")).value(), before);
}

// After two turns of the journal, a change torn by a power cut while its history copy was
// lost too: the file holds the torn change's content, and the journal's digest for its
// revision names the content acknowledged before. That revision is never served with other
// content; the file goes aside, and members keep their copies.
TEST_F(LiveData, AFileThatIsNotWhatTheJournalVouchesForIsNeverServedUnderItsRevision) {
  const std::string acknowledged = "name: a\nmethod: GET\nurl: https://example.com\nbody: " +
                                   std::string(2'984, 'a') + "\n";
  const std::string torn = "name: a\nmethod: GET\nurl: https://example.com\nbody: " +
                           std::string(4'984, 'b') + "\n";
  ASSERT_EQ(acknowledged.size(), 3'036u);
  ASSERT_EQ(torn.size(), 5'036u);
  Index index;
  index.workspace = std::string(64, 'c');
  index.next = 3;
  index.files = {{"a.kv.yaml", 3}};
  write("data/index.json", pretty(index));
  {
    // The generation the two turns began: the whole index with the digest of each file.
    Journal journal(data(), 7, index, Digests{{"a.kv.yaml", crypto::sha256(acknowledged)}});
    ASSERT_TRUE(journal.append(Change{}));
    // The torn change: its record cut short on disk.
    Change change;
    change.write_kept(3, "a.kv.yaml", acknowledged);
    change.write_current("a.kv.yaml", torn);
    change.next(4);
    change.set_file("a.kv.yaml", 4);
    ASSERT_TRUE(journal.append(change));
    ASSERT_TRUE(Journal::sync(journal.pending()));
  }
  const stdfs::path journal = Journal::file(data(), 0);
  std::string bytes = content(journal);
  const std::size_t cut = bytes.find(torn);
  ASSERT_NE(cut, std::string::npos);
  bytes.replace(cut + 100, 100, std::string(100, '\0'));
  write_file(journal, bytes);
  write("data/files/a.kv.yaml", torn);  // its history copy of the acknowledged content is gone

  auto opened = Workspace::open(data());
  ASSERT_TRUE(opened) << to_string(opened.error());
  EXPECT_EQ(opened->index().files.at("a.kv.yaml"), 3u);
  Session bob = opened->join("Bob", Role::Editor);
  bool refused = false;
  while (auto text = bob.queue().pop()) {
    auto message = read_to_client((*text)->bytes());
    ASSERT_TRUE(message);
    if (auto* file = std::get_if<ToClient::File>(&message->value)) {
      ADD_FAILURE() << file->path << " served at revision " << file->rev << " with "
                    << file->content.size() << " bytes";
    }
    if (auto* rejected = std::get_if<ToClient::Rejected>(&message->value)) {
      refused = rejected->path == "a.kv.yaml" && rejected->reason == kUnreadable;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(content(data() / "files" / "a.kv.yaml.unrecorded-3"), torn);
}

TEST_F(LiveData, BrokenIndexFilesFailWithTheirPath) {
  struct Case { std::string_view text; std::string_view error; };
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Index with 5 elements at line 1 column 1"},
      {R"({"workspace":"w","files":{},"comments":[]})", "missing field `next` at line 1 column 1"},
      {R"({"workspace":"w","next":1,"next":2,"files":{},"comments":[]})",
       "duplicate field `next` at line 1 column 27"},
      {R"({"workspace":"w","next":1,"files":{},"comments":[]} x)",
       "trailing characters at line 1 column 53"},
      {"5", "invalid type: integer `5`, expected struct Index at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write("data/index.json", c.text);
    auto opened = Workspace::open(data());
    ASSERT_FALSE(opened);
    EXPECT_EQ(to_string(opened.error()),
              fmt::format("parse error: {}: {}", (data() / "index.json").string(), c.error));
  }
  write("data/index.json", R"(["w",1,{"a.kv.yaml":1},[]])");
  auto array_form = Workspace::open(data());
  ASSERT_TRUE(array_form) << to_string(array_form.error());
  EXPECT_EQ(array_form->index().files.at("a.kv.yaml"), 1u);
}

TEST_F(LiveData, IndexWritesBackInItsPrettyForm) {
  Index index;
  index.workspace = "w";
  index.next = 9;
  index.files = {{"a.kv.yaml", 3}, {"b/c.proto", 9}};
  index.comments = {Comment{4, "a.kv.yaml", "Ann", "ok", 7}};
  index.history = {Version{1, "a.kv.yaml", "Bo", 8, false}};
  EXPECT_EQ(pretty(index),
            "{\n  \"workspace\": \"w\",\n  \"next\": 9,\n  \"files\": {\n"
            "    \"a.kv.yaml\": 3,\n    \"b/c.proto\": 9\n  },\n  \"comments\": [\n    {\n"
            "      \"id\": 4,\n      \"path\": \"a.kv.yaml\",\n      \"author\": \"Ann\",\n"
            "      \"text\": \"ok\",\n      \"time\": 7\n    }\n  ],\n  \"history\": [\n    {\n"
            "      \"rev\": 1,\n      \"path\": \"a.kv.yaml\",\n      \"by\": \"Bo\",\n"
            "      \"time\": 8,\n      \"deleted\": false\n    }\n  ]\n}");
  auto back = read_index(pretty(index));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, index);
}

TEST_F(LiveData, MembersAreAddedListedAndRemoved) {
  auto none = members(data());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto token = add_member(data(), "  Ann  ", Role::Owner);
  ASSERT_TRUE(token) << to_string(token.error());
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(mode_of(data() / "members.json"), 0600u);
  EXPECT_EQ(content(data() / "members.json"),
            fmt::format("[\n  {{\n    \"name\": \"Ann\",\n    \"role\": \"owner\",\n"
                        "    \"token\": \"{}\"\n  }}\n]",
                        digest(*token)));
  EXPECT_EQ(content(data() / "members.json").find(*token), std::string::npos);

  auto taken = add_member(data(), "ann", Role::Viewer);
  ASSERT_FALSE(taken);
  EXPECT_EQ(to_string(taken.error()), "ann is already a member");
  ASSERT_TRUE(add_member(data(), "Änn", Role::Editor));
  ASSERT_TRUE(add_member(data(), "änn", Role::Viewer));

  auto missing = remove_member(data(), "Bob");
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "no member called Bob");
  ASSERT_TRUE(remove_member(data(), "  ANN "));
  auto left = members(data());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].name, "Änn");
  EXPECT_EQ((*left)[1].role, Role::Viewer);
}

TEST_F(LiveData, NamesAreOneToFortyCharacters) {
  struct Case { std::string name; bool ok; };
  const Case cases[] = {
      {std::string(40, 'a'), true},
      {"é" + std::string(39, 'b'), true},
      {std::string(41, 'c'), false},
      {"", false},
      {"   ", false},
      {"a\tb", false},
      {"a\nb", false},
      {"\tdan\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = add_member(data(), c.name, Role::Editor);
    EXPECT_EQ(token.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(to_string(token.error()), "use a name of 1 to 40 characters");
    }
  }
}

TEST_F(LiveData, ConcurrentAddsLoseNoMember) {
  std::vector<std::thread> adders;
  for (int i = 0; i < 12; ++i) {
    adders.emplace_back([this, i] {
      EXPECT_TRUE(add_member(data(), fmt::format("member {}", i), Role::Editor));
    });
  }
  for (std::thread& adder : adders) adder.join();
  auto list = members(data());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 12u);
}

TEST_F(LiveData, BrokenMemberFilesFailWithTheirPath) {
  write("data/members.json", R"([{"name":"a","role":"admin","token":"t"}])");
  auto list = members(data());
  ASSERT_FALSE(list);
  EXPECT_EQ(to_string(list.error()),
            fmt::format("parse error: {}: unknown variant `admin`, expected one of `owner`, "
                        "`editor`, `viewer` at line 1 column 21",
                        (data() / "members.json").string()));
  write("data/members.json", R"([["a","viewer","t"],{"name":"b","role":"owner","token":"u","x":1}])");
  auto arrays = members(data());
  ASSERT_TRUE(arrays) << to_string(arrays.error());
  EXPECT_EQ((*arrays)[0], (Member{"a", Role::Viewer, "t"}));
}

TEST(LiveKept, NamesTheCopyByRevisionAndCutName) {
  EXPECT_EQ(kept("/d", 17, "users/get user.kv.yaml"), "/d/history/17-get user.kv.yaml");
  EXPECT_EQ(kept("/d", 5, "x/" + std::string(70, 'n')), "/d/history/5-" + std::string(60, 'n'));
  EXPECT_EQ(kept("/d", 1, "top.proto"), "/d/history/1-top.proto");
}

}  // namespace
}  // namespace kestov::live::server
