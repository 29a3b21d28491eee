// The stored side of live/server.hpp: the data folder's two JSON files and the member commands.
#include "live/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/decode.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "live/files.hpp"

namespace kestov::live::server {
namespace {

namespace stdfs = std::filesystem;
namespace r = decode::json_only;
using tree::Node;

constexpr std::size_t kKeptNameChars = 60;
// members.json and index.json are small (digests and names; paths, comments and versions under
// their caps); a larger file is no data folder of ours.
constexpr std::uint64_t kMaxMembersBytes = 4u << 20;
constexpr std::uint64_t kMaxIndexBytes = 64u << 20;

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

template <class T, class Write>
void pretty_list(std::string& out, const std::vector<T>& items, int depth, Write write) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    indent(out, depth + 1);
    write(out, items[i], depth + 1);
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  indent(out, depth);
  out += ']';
}

void pretty_member(std::string& out, const Member& member, int depth) {
  out += "{\n";
  indent(out, depth + 1);
  out += "\"name\": ";
  write_string(out, member.name);
  out += ",\n";
  indent(out, depth + 1);
  out += "\"role\": ";
  write_string(out, wire_text(member.role));
  out += ",\n";
  indent(out, depth + 1);
  out += "\"token\": ";
  write_string(out, member.token);
  out += '\n';
  indent(out, depth);
  out += '}';
}

Result<Member> member_from_tree(const Node& node) {
  static constexpr std::string_view kNames[] = {"name", "role", "token"};
  Member member;
  auto read = r::record(node, kNames, "struct Member", [&](decode::Fields& fields) {
    fields.field("name", decode::into(member.name, r::text), decode::kRequired)
        .field("role", decode::into(member.role, role_from_tree), decode::kRequired)
        .field("token", decode::into(member.token, r::text), decode::kRequired);
  });
  if (!read) return fail(std::move(read).error());
  return member;
}

// A parse error carries the file's path in front of the reader's message.
Error at_file(const stdfs::path& file, const Error& error) {
  return Error::parse(fmt::format("{}: {}", file.string(), error.payload()));
}

// The trimmed name, or the refusal shared by every way a name can be wrong.
Result<std::string> checked_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  const std::u32string chars = text::to_code_points(trimmed);
  bool bad = chars.empty() || chars.size() > kMaxNameChars;
  for (char32_t c : chars) bad = bad || c < 0x20 || (c >= 0x7F && c <= 0x9F);
  if (bad) return fail(Error::message("use a name of 1 to 40 characters"));
  return std::string(trimmed);
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::equals_ignore_ascii_case(a, b);
}

// An exclusive lock on the data folder itself while the member list is read, changed and
// written, so two commands at once never lose a member. The folder is made (owner only) first.
Result<fs::Lock> member_lock(const stdfs::path& folder) {
  std::error_code error;
  if (!stdfs::exists(folder, error)) {
    stdfs::create_directories(folder, error);
    if (error) return fail(Error::io(error));
    stdfs::permissions(folder, stdfs::perms::owner_all, error);
    if (error) return fail(Error::io(error));
  }
  return fs::Lock::take(folder, fs::Lock::Wait::Yes);
}

// Takes group and other bits away; true when there were any.
bool make_private(const stdfs::path& path, bool folder) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) return false;
  const mode_t wanted = folder ? 0700 : 0600;
  if ((status.st_mode & 07777) == wanted) return false;
  (void)::chmod(path.c_str(), wanted);
  return (status.st_mode & 077) != 0;
}

// The revision a history file's name begins with, or none.
std::optional<std::uint64_t> kept_rev(std::string_view name) {
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  std::uint64_t rev = 0;
  const auto [end, failure] = std::from_chars(name.data(), name.data() + dash, rev);
  if (failure != std::errc() || end != name.data() + dash) return std::nullopt;
  return rev;
}

// The digest of a file's whole content; none when it cannot be read.
std::optional<std::string> digest_of(const stdfs::path& file) {
  auto bytes = fs::read_bytes(file, kMaxContentBytes + 1);
  if (!bytes) return std::nullopt;
  return crypto::sha256(*bytes);
}

// A killed change kept `copy` of the shared file `path` and may have replaced the file since:
// the copy goes back in its place when only it holds the content the journal vouches for.
Result<void> put_back(const stdfs::path& folder, const std::string& path, const stdfs::path& copy,
                      const Digests& digests) {
  auto vouched = digests.find(path);
  if (vouched == digests.end()) return {};
  auto place = target(folder / "files", path);
  if (!place) return fail(std::move(place).error());
  if (digest_of(*place) == vouched->second) return {};
  auto content = fs::read_bytes(copy, kMaxContentBytes + 1);
  if (!content || crypto::sha256(*content) != vouched->second) return {};
  return fs::write_private(*place, *content);
}

// History copies the index does not list (see `recover`).
Result<void> recover_history(const stdfs::path& folder, const Index& index,
                             const Digests& digests) {
  const stdfs::path history = folder / "history";
  std::set<std::string> listed;
  for (const Version& v : index.history) listed.insert(kept(folder, v.rev, v.path).filename());
  std::map<std::uint64_t, std::string> current;
  for (const auto& [path, rev] : index.files) current.emplace(rev, path);
  std::error_code error;
  for (stdfs::directory_iterator it(history, error), end; !error && it != end;
       it.increment(error)) {
    const stdfs::path copy = it->path();
    const std::string name = copy.filename();
    std::error_code ignored;
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    if (listed.contains(name)) {
      make_private(copy, false);
      continue;
    }
    if (auto rev = kept_rev(name)) {
      auto found = current.find(*rev);
      if (found != current.end() && kept(folder, *rev, found->second).filename() == name) {
        if (auto mended = put_back(folder, found->second, copy, digests); !mended) return mended;
      }
    }
    if (auto removed = fs::remove_file(copy); !removed) return removed;
  }
  if (error && error != std::errc::no_such_file_or_directory) return fail(Error::io(error));
  return {};
}

// A current file that does not hold the content the journal vouches for goes aside, beside
// itself under a name no member is ever sent: NAME.unrecorded-REV (then -2, -3... when taken).
// So a change a power cut tore is never served under the revision it did not get, and what
// the host may have written there by hand is not lost either.
Result<void> set_aside(const stdfs::path& file, const std::string& path, std::uint64_t rev) {
  const std::string base = fmt::format("{}.unrecorded-{}", file.filename().string(), rev);
  for (int n = 1;; ++n) {
    const stdfs::path aside = file.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
    auto moved = fs::rename_new(file, aside);
    if (moved) {
      fmt::print(stderr,
                 "warning: {} did not hold revision {} as the journal recorded it; it is set "
                 "aside as {} and not served, so members keep their copies until the host "
                 "repairs it\n",
                 path, rev, aside.filename().string());
      return {};
    }
    if (!fs::already_exists(moved.error()) || n >= 100) return moved;
  }
}

// The files below `files`: a listed one is checked against the journal's digest (see
// `recover`), and `digests` gains the digest of those it lacks. One the index does not list
// is the host's own (or what a power cut left of a change nobody was told of): it stays on
// disk, and is never served.
Result<void> recover_files(const stdfs::path& folder, const Index& index, Digests& digests) {
  const stdfs::path files = folder / "files";
  std::error_code error;
  stdfs::recursive_directory_iterator walk(files, error);
  for (const stdfs::recursive_directory_iterator end; !error && walk != end;
       walk.increment(error)) {
    std::error_code ignored;
    if (walk->is_symlink(ignored)) continue;  // never followed, never written: left alone
    if (walk->is_directory(ignored)) {
      make_private(walk->path(), true);
      continue;
    }
    make_private(walk->path(), false);
    const std::string path = walk->path().lexically_relative(files).generic_string();
    auto listed = index.files.find(path);
    if (listed == index.files.end()) continue;
    std::optional<std::string> digest = digest_of(walk->path());
    auto vouched = digests.find(path);
    if (vouched == digests.end()) {
      if (digest) digests.emplace(path, std::move(*digest));
    } else if (digest != vouched->second) {
      if (auto moved = set_aside(walk->path(), path, listed->second); !moved) return moved;
    }
  }
  if (error) return fail(Error::io(error));
  return {};
}

}  // namespace

stdfs::path members_file(const stdfs::path& folder) { return folder / "members.json"; }
stdfs::path index_file(const stdfs::path& folder) { return folder / "index.json"; }

std::string pretty(const Index& index) {
  // Nothing kept: a one-off index may even give one number to two versions.
  PrettyIndex once(false);
  return once.text(index);
}

namespace {

// The text of one element of a list at depth 1, from the cache when it holds it; entries the
// index no longer has are dropped once the cache holds many more than the index.
template <class T, class Key, class Write>
void cached_list(std::string& out, const std::vector<T>& items,
                 std::unordered_map<std::uint64_t, std::string>& cache, bool keep, Key key,
                 Write write) {
  if (!keep) {
    pretty_list(out, items, 1, write);
    return;
  }
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto [at, made] = cache.try_emplace(key(items[i]));
    if (made) {
      indent(at->second, 2);
      write(at->second, items[i], 2);
    }
    out += at->second;
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  indent(out, 1);
  out += ']';
  if (cache.size() > 2 * items.size() + 64) {
    std::unordered_map<std::uint64_t, std::string> kept;
    for (const T& item : items) {
      if (auto found = cache.find(key(item)); found != cache.end()) {
        kept.emplace(found->first, std::move(found->second));
      }
    }
    cache = std::move(kept);
  }
}

}  // namespace

const std::string& PrettyIndex::text(const Index& index) {
  std::string& out = out_;
  out.clear();
  out += "{\n  \"workspace\": ";
  write_string(out, index.workspace);
  out += ",\n  \"next\": " + std::to_string(index.next) + ",\n  \"files\": ";
  if (index.files.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    std::size_t left = index.files.size();
    for (const auto& [path, rev] : index.files) {
      if (!keep_) {
        out += "    ";
        write_string(out, path);
        out += ": " + std::to_string(rev);
      } else {
        auto& [known, text] = files_[path];
        if (text.empty() || known != rev) {
          known = rev;
          text = "    ";
          write_string(text, path);
          text += ": " + std::to_string(rev);
        }
        out += text;
      }
      out += --left > 0 ? ",\n" : "\n";
    }
    out += "  }";
    if (files_.size() > 2 * index.files.size() + 64) {
      std::erase_if(files_, [&](const auto& entry) { return !index.files.contains(entry.first); });
    }
  }
  out += ",\n  \"comments\": ";
  cached_list(out, index.comments, comments_, keep_, [](const Comment& c) { return c.id; },
              [](std::string& o, const Comment& c, int d) { write_pretty(o, c, d); });
  out += ",\n  \"history\": ";
  cached_list(out, index.history, versions_, keep_, [](const Version& v) { return v.rev; },
              [](std::string& o, const Version& v, int d) { write_pretty(o, v, d); });
  out += "\n}";
  return out;
}

std::string pretty(const std::vector<Member>& list) {
  std::string out;
  out.reserve(128);
  pretty_list(out, list, 0, pretty_member);
  return out;
}

Result<void> write_json(const stdfs::path& file, const Index& index) {
  return fs::write_private(file, pretty(index));
}

Result<void> write_json(const stdfs::path& file, const std::vector<Member>& list) {
  return fs::write_private(file, pretty(list));
}

Result<Index> read_index(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return fail(std::move(root).error());
  static constexpr std::string_view kNames[] = {"workspace", "next", "files", "comments",
                                                "history"};
  Index index;
  auto read = r::record(*root, kNames, "struct Index", 1, [&](decode::Fields& fields) {
    fields.field("workspace", decode::into(index.workspace, r::text), decode::kRequired)
        .field("next", decode::into(index.next, r::count), decode::kRequired)
        .field("files", decode::into(index.files, r::map_of(r::count)), decode::kRequired)
        .field("comments", decode::into(index.comments, r::list_of(comment_from_tree)),
               decode::kRequired)
        .field("history", decode::into(index.history, r::list_of(version_from_tree)));
  });
  if (!read) return fail(std::move(read).error());
  return index;
}

Result<std::vector<Member>> read_members(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return fail(std::move(root).error());
  return r::list(*root, member_from_tree);
}

Result<std::vector<Member>> members(const stdfs::path& folder) {
  const stdfs::path file = members_file(folder);
  auto text = fs::read_text(file, kMaxMembersBytes);
  if (!text) {
    if (text.error().code() == std::errc::no_such_file_or_directory) return std::vector<Member>{};
    return fail(std::move(text).error());
  }
  auto list = read_members(*text);
  if (!list) return fail(at_file(file, list.error()));
  return list;
}

Result<std::string> add_member(const stdfs::path& folder, std::string_view name, Role role) {
  auto trimmed = checked_name(name);
  if (!trimmed) return fail(std::move(trimmed).error());
  auto lock = member_lock(folder);
  if (!lock) return fail(std::move(lock).error());
  auto list = members(folder);
  if (!list) return fail(std::move(list).error());
  for (const Member& member : *list) {
    if (same_name(member.name, *trimmed)) {
      return fail(Error::message(fmt::format("{} is already a member", *trimmed)));
    }
  }
  auto token = random_hex();
  if (!token) return fail(std::move(token).error());
  list->push_back(Member{*trimmed, role, digest(*token)});
  if (auto written = write_json(members_file(folder), *list); !written) {
    return fail(std::move(written).error());
  }
  return token;
}

Result<void> remove_member(const stdfs::path& folder, std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  std::error_code error;
  if (!stdfs::exists(folder, error)) {
    return fail(Error::message(fmt::format("no member called {}", name)));
  }
  auto lock = member_lock(folder);
  if (!lock) return fail(std::move(lock).error());
  auto list = members(folder);
  if (!list) return fail(std::move(list).error());
  const std::size_t before = list->size();
  std::erase_if(*list, [&](const Member& member) { return same_name(member.name, trimmed); });
  if (list->size() == before) {
    return fail(Error::message(fmt::format("no member called {}", name)));
  }
  return write_json(members_file(folder), *list);
}

Result<void> recover(const stdfs::path& folder, const Index& index, Digests& digests) {
  auto lock = member_lock(folder);
  if (!lock) return fail(std::move(lock).error());
  make_private(folder, true);
  for (const char* name : {"files", "history"}) make_private(folder / name, true);
  for (const stdfs::path& file : {members_file(folder), index_file(folder)}) {
    make_private(file, false);
  }
  (void)remove_leftover_temps(folder);
  if (auto mended = recover_history(folder, index, digests); !mended) return mended;
  if (auto mended = recover_files(folder, index, digests); !mended) return mended;
  return fs::flush_file_system(folder);
}

stdfs::path kept(const stdfs::path& folder, std::uint64_t rev, std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::u32string chars = text::to_code_points(last);
  if (chars.size() > kKeptNameChars) chars.resize(kKeptNameChars);
  return folder / "history" / fmt::format("{}-{}", rev, text::from_code_points(chars));
}

}  // namespace kestov::live::server
