#pragma once
// The live wire messages in both directions and the records they carry. Every message is one
// compact JSON object whose first key is `type`; readers find `type` anywhere, skip keys the
// kind does not have, refuse repeated keys and take the array form too. The server also keeps
// `Comment` and `Version` in its index and `Role` in its member list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace kestov::tree { struct Node; }

namespace kestov::live {

enum class Role { Owner, Editor, Viewer };

// "owner", "editor", "viewer": the only form in JSON.
std::string_view wire_text(Role role);
// "Owner", "Editor", "Viewer": the member listing and debug text.
std::string_view display_name(Role role);
// Exactly one of the three wire texts, or the message "the role is owner, editor or viewer".
[[nodiscard]] Result<Role> role_from_str(std::string_view text);

struct Comment {
  std::uint64_t id = 0;
  std::string path;
  std::string author;
  std::string text;
  std::uint64_t time = 0;  // Unix seconds
  friend bool operator==(const Comment&, const Comment&) = default;
};

// One superseded content of a shared file.
struct Version {
  std::uint64_t rev = 0;
  std::string path;
  std::string by;
  std::uint64_t time = 0;
  bool deleted = false;
  friend bool operator==(const Version&, const Version&) = default;
};

// One connected member as the others see them.
struct Person {
  std::string name;
  Role role = Role::Viewer;
  std::optional<std::string> path;
  friend bool operator==(const Person&, const Person&) = default;
};

// What a client says to the server.
struct ToServer {
  struct Hello { std::string token; friend bool operator==(const Hello&, const Hello&) = default; };
  struct Put {
    std::string path;
    std::optional<std::uint64_t> base;  // none: the sender adds the file
    std::string content;
    friend bool operator==(const Put&, const Put&) = default;
  };
  struct Delete {
    std::string path;
    std::uint64_t base = 0;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  struct Comment {
    std::string path;
    std::string text;
    friend bool operator==(const Comment&, const Comment&) = default;
  };
  struct Uncomment {
    std::uint64_t id = 0;
    friend bool operator==(const Uncomment&, const Uncomment&) = default;
  };
  struct History {
    std::optional<std::string> path;  // none: every file
    friend bool operator==(const History&, const History&) = default;
  };
  struct Restore {
    std::uint64_t rev = 0;
    friend bool operator==(const Restore&, const Restore&) = default;
  };
  struct Open {
    std::optional<std::string> path;  // none: no file open
    friend bool operator==(const Open&, const Open&) = default;
  };
  std::variant<Hello, Put, Delete, Comment, Uncomment, History, Restore, Open> value;
  friend bool operator==(const ToServer&, const ToServer&) = default;
};

// What the server says to a client.
struct ToClient {
  struct Welcome {
    std::string workspace;
    std::string name;
    Role role = Role::Viewer;
    friend bool operator==(const Welcome&, const Welcome&) = default;
  };
  struct File {
    std::string path;
    std::uint64_t rev = 0;
    std::string content;
    std::optional<std::string> by;  // none in the burst a joining member receives
    friend bool operator==(const File&, const File&) = default;
  };
  struct Deleted {
    std::string path;
    std::string by;
    friend bool operator==(const Deleted&, const Deleted&) = default;
  };
  struct Ready { friend bool operator==(const Ready&, const Ready&) = default; };
  struct Stored {
    std::string path;
    std::optional<std::uint64_t> rev;  // none after a deletion
    friend bool operator==(const Stored&, const Stored&) = default;
  };
  struct Rejected {
    std::string path;  // empty when the refusal concerns no file
    std::string reason;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  struct Stale {
    std::string path;
    std::optional<std::pair<std::uint64_t, std::string>> current;  // revision and content
    friend bool operator==(const Stale&, const Stale&) = default;
  };
  struct Comments {
    std::vector<live::Comment> list;
    friend bool operator==(const Comments&, const Comments&) = default;
  };
  struct Presence {
    std::vector<Person> people;
    friend bool operator==(const Presence&, const Presence&) = default;
  };
  struct History {
    std::vector<Version> versions;
    friend bool operator==(const History&, const History&) = default;
  };
  struct Refused {
    std::string reason;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  std::variant<Welcome, File, Deleted, Ready, Stored, Rejected, Stale, Comments, Presence,
               History, Refused>
      value;
  friend bool operator==(const ToClient&, const ToClient&) = default;
};

// The compact text of one frame. Never fails.
std::string write(const ToServer& message);
std::string write(const ToClient& message);
// The text of a `file` message, as `write` makes it, for a content held elsewhere (a buffer
// a file was read into): the text is allocated once, at its size, or made in `reused`, the
// storage of an earlier text, when that is large enough.
std::string write_file(std::string_view path, std::uint64_t rev, std::string_view content,
                       const std::optional<std::string>& by, std::string reused = {});
// One comment as a `comments` message lists it, and the text of a `comments` message whose
// list holds `items`, each made by write_comment, in order: the same text as `write` makes, from
// texts kept from one message to the next.
std::string write_comment(const Comment& comment);
std::string write_comments(const std::vector<std::string_view>& items);

// One frame's text to a message. A refusal is a parse error describing what was found where
// ("... at line L column C"); it is meant for the program, never for the peer.
[[nodiscard]] Result<ToServer> read_to_server(std::string_view text);
[[nodiscard]] Result<ToClient> read_to_client(std::string_view text);

// The pretty form of a record inside the server's index: `{` on the current line, one entry per
// line indented `depth + 1` steps of two blanks, `}` at `depth` steps.
void write_pretty(std::string& out, const Comment& comment, int depth);
void write_pretty(std::string& out, const Version& version, int depth);
// A JSON string as the wire writes it: only the escapes JSON requires, UTF-8 as it is.
void write_string(std::string& out, std::string_view text);

// Records read from a tree of the strict JSON reader, by the rules used inside a message.
[[nodiscard]] Result<Comment> comment_from_tree(const tree::Node& node);
[[nodiscard]] Result<Version> version_from_tree(const tree::Node& node);
[[nodiscard]] Result<Role> role_from_tree(const tree::Node& node);

// Debug text, as the live command prints a client event.
std::string debug(Role role);
std::string debug(const Person& person);
std::string debug(const Comment& comment);
std::string debug(const Version& version);
std::string debug(const std::vector<Person>& people);
std::string debug(const std::vector<Comment>& comments);
std::string debug(const std::vector<Version>& versions);

}  // namespace kestov::live
