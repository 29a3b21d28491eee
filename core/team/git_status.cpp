// What changed in a collection folder's repository, and the review link of its branch.
#include <charconv>
#include <future>
#include <system_error>
#include <set>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "engine/grpc_protos.hpp"
#include "team/git.hpp"
#include "workspace/storage.hpp"

namespace kestov::git {
namespace {

namespace stdfs = std::filesystem;

// Compared together with the "/" that follows, exactly and case-sensitively: a self-hosted
// server or a host with a port gets no link.
constexpr std::string_view kGitHubHost = "github.com";
constexpr std::string_view kGitLabHost = "gitlab.com";
// API.md is read only to look for the marker at its start.
constexpr std::uint64_t kMaxDocsBytes = fs::kMaxFileBytes;

std::string_view without_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool ours_api_md(const stdfs::path& folder) {
  auto text = fs::read_bytes(folder / "API.md", kMaxDocsBytes);
  return text && text::is_valid_utf8(*text) && text->starts_with(storage::kDocsMarker);
}

// `protos` gives the proto files the collection's requests use; asked at most once, and only
// for a path the cheaper rules did not settle, since it reads every request of the folder.
template <class Protos>
bool collection_file(std::string_view path, Protos& protos, const stdfs::path& folder) {
  if (path.ends_with(".kv.yaml")) return true;
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "_folder.yaml") return true;
  if (protos().contains(std::string(path))) return true;
  if (path.starts_with("flows/") && path.ends_with(".flow.yaml")) return true;
  if (path.starts_with("environments/") && path.ends_with(".env.yaml")) return true;
  return path == "API.md" && ours_api_md(folder);
}

std::string status_word(char x, char y) {
  if (x == 'D' || y == 'D') return "deleted";
  if (x == '?' || y == '?' || x == 'A' || y == 'A') return "new";
  return "changed";
}

std::vector<std::uint32_t> counts(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                                text[at] == '\r')) {
      ++at;
    }
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' &&
           text[end] != '\r') {
      ++end;
    }
    std::string_view word = text.substr(at, end - at);
    if (word.starts_with('+')) word.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [last, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (!word.empty() && error == std::errc() && last == word.data() + word.size()) {
      out.push_back(value);
    }
    at = end;
  }
  return out;
}

std::string encode_branch(std::string_view branch) {
  std::string out;
  for (const char c : branch) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '/';
    out += plain ? std::string(1, c) : fmt::format("%{:02X}", byte);
  }
  return out;
}

// git's listing of what changed below `folder`.
Result<std::string> listing(const stdfs::path& folder) {
  return run(folder, {"status", "--porcelain=v1", "-z", "--no-renames", "--untracked-files=all",
                      "--", "."});
}

// The collection's changes in a `listing` of `folder`, whose path from the repository's top is
// `prefix`.
std::vector<Change> listed_changes(const stdfs::path& folder, const std::string& prefix,
                                   std::string_view listed) {
  std::optional<std::set<std::string>> known;
  auto protos = [&]() -> const std::set<std::string>& {
    if (!known) known = grpc::protos(folder);
    return *known;
  };
  std::vector<Change> out;
  std::string_view rest = listed;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (piece.size() < 3) continue;
    std::string_view path = piece.substr(3);
    if (!path.starts_with(prefix)) continue;
    path.remove_prefix(prefix.size());
    if (!collection_file(path, protos, folder)) continue;
    out.push_back({std::string(path), status_word(piece[0], piece[1])});
  }
  return out;
}

}  // namespace

Result<std::vector<Change>> status(const stdfs::path& folder) {
  auto prefix = run(folder, {"rev-parse", "--show-prefix"});
  if (!prefix) return fail(std::move(prefix).error());
  auto listed = listing(folder);
  if (!listed) return fail(std::move(listed).error());
  return listed_changes(folder, std::string(without_line_ends(*prefix)), *listed);
}

std::optional<std::string> review_url(std::string_view origin, std::string_view branch) {
  if (origin.size() < 4) return std::nullopt;
  std::string place;
  if (origin.starts_with("git@")) {
    place = origin.substr(4);
    const std::size_t colon = place.find(':');
    if (colon != std::string::npos) place[colon] = '/';
  } else if (origin.starts_with("ssh://git@")) {
    place = origin.substr(10);
  } else if (origin.starts_with("https://")) {
    std::string_view rest = origin.substr(8);
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) rest = rest.substr(at + 1);
    place = rest;
  } else {
    return std::nullopt;
  }
  while (place.ends_with('/')) place.pop_back();
  while (place.ends_with(".git")) place.resize(place.size() - 4);
  const std::string encoded = encode_branch(branch);
  if (place.starts_with(fmt::format("{}/", kGitHubHost))) {
    return fmt::format("https://{}/compare/{}?expand=1", place, encoded);
  }
  if (place.starts_with(fmt::format("{}/", kGitLabHost))) {
    return fmt::format("https://{}/-/merge_requests/new?merge_request%5Bsource_branch%5D={}",
                       place, encoded);
  }
  return std::nullopt;
}

Result<Summary> summary(const stdfs::path& folder) {
  Summary out;
  // Every question starts at once, so the summary takes about as long as the listing, its one
  // slow call in a large repository. Outside a work tree the others fail as fast as the
  // question whether this is one, and their answers are not read.
  const auto begin = [](auto call) {
    try {
      return std::async(std::launch::async, call);
    } catch (const std::system_error&) {
      return std::async(std::launch::deferred, call);
    }
  };
  auto listed = begin([&folder] { return listing(folder); });
  auto branch_list = begin([&folder] { return run(folder, {"branch", "--format=%(refname:short)"}); });
  auto current = begin([&folder] { return output(folder, {"branch", "--show-current"}); });
  auto origin_url = begin([&folder] { return output(folder, {"remote", "get-url", "origin"}); });
  auto upstream = begin([&folder] {
    return output(folder, {"rev-list", "--left-right", "--count", "@{upstream}...HEAD"});
  });
  // One start answers both whether this is a work tree and where the folder is in it: each
  // git start counts in a status the window asks for often.
  auto where = run(folder, {"rev-parse", "--is-inside-work-tree", "--show-prefix"});
  if (!where) return out;
  const std::vector<std::string> answers = lines(*where);
  if (answers.empty() || answers[0] != "true") return out;
  out.repo = true;
  const std::string prefix = answers.size() > 1 ? answers[1] : "";
  out.branch = current.get().value_or("");
  const auto origin = origin_url.get();
  if (origin) out.remote = mask_credentials(*origin);
  if (auto ahead_behind = upstream.get()) {
    out.upstream = true;
    const auto numbers = counts(*ahead_behind);
    if (!numbers.empty()) out.behind = numbers[0];
    if (numbers.size() > 1) out.ahead = numbers[1];
  }
  auto branches = branch_list.get();
  auto changes = listed.get();
  if (!branches) return fail(std::move(branches).error());
  for (std::string& line : lines(*branches)) {
    if (!line.starts_with('(')) out.branches.push_back(std::move(line));
  }
  if (origin) out.review_url = review_url(*origin, out.branch);
  if (!changes) return fail(std::move(changes).error());
  out.changes = listed_changes(folder, prefix, *changes);
  return out;
}

}  // namespace kestov::git
