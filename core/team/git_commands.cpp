// The git operations of the desktop: each checks what it can before git starts and turns
// the common failures into sentences a person can act on.
#include <algorithm>
#include <charconv>
#include <ranges>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "model/forms.hpp"
#include "model/request.hpp"
#include "team/git.hpp"
#include "workspace/storage.hpp"

namespace kestov::git {
namespace {

namespace stdfs = std::filesystem;

// Entries of a file's history the window shows; older ones are rarely looked at.
constexpr int kMaxHistory = 100;

// Whether `folder` lies in a work tree. A folder git cannot start in at all (missing, or a file)
// is no answer of "no" but the runner's error, "could not run git: " and the system's reason.
Result<bool> inside_work_tree(const stdfs::path& folder) {
  auto ran = execute(folder, {"rev-parse", "--is-inside-work-tree"});
  if (!ran) return fail(std::move(ran).error());
  return ran->success && text::trim(ran->out) == "true";
}

// The folder's own fault, when it has one: git cannot start there (the runner's "could not run
// git: " text) or it lies in no work tree (git's own "not a git repository" text). The first
// checks of a pull, a push or a switch take git's failures for answers of "no", which would
// put a sentence about branches or remotes in place of it.
Result<void> check_work_tree(const stdfs::path& folder) {
  auto top = run(folder, {"rev-parse", "--show-toplevel"});
  if (!top) return fail(std::move(top).error());
  return {};
}

std::string folder_name(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  while (address.ends_with(".git")) address.remove_suffix(4);
  const std::size_t cut = address.find_last_of("/:");
  return std::string(cut == std::string_view::npos ? address : address.substr(cut + 1));
}

Result<void> check_id(std::string_view id) {
  const bool hex = std::ranges::all_of(id, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (id.size() < 7 || !hex) return fail(Error::message("not a commit id"));
  return {};
}

// Whether any of git's own files `names` (such as "rebase-merge") exists in the repository.
bool any_git_file(const stdfs::path& folder, std::initializer_list<std::string_view> names) {
  std::vector<std::string> args{"rev-parse"};
  for (std::string_view name : names) {
    args.emplace_back("--git-path");
    args.emplace_back(name);
  }
  auto places = run(folder, args);
  if (!places) return false;
  for (const std::string& place : lines(*places)) {
    if (place.empty()) continue;
    const stdfs::path where = stdfs::path(place).is_absolute() ? stdfs::path(place) : folder / place;
    std::error_code error;
    if (stdfs::exists(stdfs::symlink_status(where, error))) return true;
  }
  return false;
}

std::optional<Commit> parse_record(std::string_view record) {
  const std::size_t header_end = record.find('\n');
  if (header_end == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  for (auto piece : record.substr(0, header_end) | std::views::split('\x1f')) {
    fields.emplace_back(piece.begin(), piece.end());
  }
  if (fields.size() < 4) return std::nullopt;
  std::string_view time_text = fields[2];
  if (time_text.starts_with('+')) time_text.remove_prefix(1);
  std::int64_t time = 0;
  const auto [last, error] =
      std::from_chars(time_text.data(), time_text.data() + time_text.size(), time);
  if (time_text.empty() || error != std::errc() || last != time_text.data() + time_text.size()) {
    return std::nullopt;
  }
  for (std::string& line : lines(record.substr(header_end + 1))) {
    if (line.empty()) continue;
    return Commit{std::string(fields[0]), std::string(fields[1]), time, std::string(fields[3]),
                  std::move(line)};
  }
  return std::nullopt;
}

}  // namespace

Result<void> init(const stdfs::path& folder) {
  auto inside = inside_work_tree(folder);
  if (!inside) return fail(std::move(inside).error());
  if (*inside) {
    return fail(Error::message("this folder is already in a Git repository"));
  }
  auto made = run(folder, {"init", "-b", "main"});
  if (!made) return fail(std::move(made).error());
  return {};
}

Result<void> set_remote(const stdfs::path& folder, std::string_view address) {
  auto checked = check_remote(address);
  if (!checked) return checked;
  const char* verb = output(folder, {"remote", "get-url", "origin"}) ? "set-url" : "add";
  auto set = run(folder, {"remote", verb, "origin", std::string(address)});
  if (!set) return fail(std::move(set).error());
  return {};
}

Result<stdfs::path> clone(std::string_view address, const stdfs::path& parent) {
  auto checked = check_remote(address);
  if (!checked) return fail(std::move(checked).error());
  const std::string name = folder_name(address);
  if (name.empty() || name.starts_with('-') || name.starts_with('.')) {
    return fail(Error::message("could not work out a folder name from that address"));
  }
  const stdfs::path target = parent / name;
  std::error_code error;
  if (stdfs::exists(target, error) || stdfs::is_symlink(target, error)) {
    return fail(Error::message(fmt::format("{} already exists", text::lossy_utf8(target.string()))));
  }
  auto cloned = run(parent, {"clone", "--", std::string(address), name});
  if (!cloned) return fail(std::move(cloned).error());
  return target;
}

Result<std::size_t> commit(const stdfs::path& folder, std::string_view message) {
  const std::string trimmed(text::trim(message));
  if (trimmed.empty()) return fail(Error::message("write a short message saying what changed"));
  auto changes = git::status(folder);
  if (!changes) return fail(std::move(changes).error());
  std::vector<std::string> paths;
  for (Change& change : *changes) paths.push_back(std::move(change.path));
  if (paths.empty()) return fail(Error::message("there is nothing to commit"));
  auto added = run_paths(folder, {"add", "-A"}, paths);
  if (!added) return fail(std::move(added).error());
  auto committed = run_paths(folder, {"commit", "-m", trimmed}, paths);
  if (!committed) return fail(std::move(committed).error());
  return paths.size();
}

Result<std::vector<std::string>> pull(const stdfs::path& folder) {
  if (auto checked = check_work_tree(folder); !checked) return fail(std::move(checked).error());
  // A pull would stop in the middle of the user's own rebase or merge, and undoing "its"
  // rebase afterwards would throw the user's work away.
  if (any_git_file(folder, {"rebase-merge", "rebase-apply", "MERGE_HEAD"})) {
    return fail(Error::message(
        "a rebase or merge is in progress: finish or abort it with your Git tool first"));
  }
  if (!output(folder, {"rev-parse", "--abbrev-ref", "@{upstream}"})) {
    return fail(Error::message("this branch is not on the remote yet: push it first, or switch branch"));
  }
  if (output(folder, {"status", "--porcelain", "--untracked-files=no"})) {
    return fail(Error::message(
        "commit your changes first (this includes other files in the same repository)"));
  }
  auto head = run(folder, {"rev-parse", "HEAD"});
  if (!head) return fail(std::move(head).error());
  const std::string old_head(text::trim(*head));
  auto pulled = run(folder, {"pull", "--rebase"});
  if (!pulled) {
    // No rebase was running before, so one running now is the pull's own.
    if (any_git_file(folder, {"rebase-merge", "rebase-apply"}) &&
        run(folder, {"rebase", "--abort"})) {
      return fail(Error::message(fmt::format(
          "your changes and your team's touch the same lines. Nothing was changed. Merge them "
          "with your Git tool or a pull request. ({})",
          to_string(pulled.error()))));
    }
    return fail(std::move(pulled).error());
  }
  auto changed = run(folder, {"diff", "--name-only", "--relative", old_head, "HEAD", "--", "."});
  if (!changed) return fail(std::move(changed).error());
  return lines(*changed);
}

Result<void> push(const stdfs::path& folder) {
  if (auto checked = check_work_tree(folder); !checked) return checked;
  if (!output(folder, {"remote", "get-url", "origin"})) {
    return fail(Error::message("add the repository address first"));
  }
  const bool published = output(folder, {"rev-parse", "--abbrev-ref", "@{upstream}"}).has_value();
  auto pushed = published ? run(folder, {"push"}) : run(folder, {"push", "-u", "origin", "HEAD"});
  if (pushed) return {};
  const std::string shown = to_string(pushed.error());
  if (shown.find("rejected") != std::string::npos) {
    return fail(Error::message(fmt::format("your team pushed first: pull, then push. ({})", shown)));
  }
  return fail(std::move(pushed).error());
}

Result<void> switch_branch(const stdfs::path& folder, std::string_view branch, bool create) {
  const auto refused = [&] {
    return fail(Error::message(fmt::format("`{}` is not a valid branch name", branch)));
  };
  if (branch.starts_with('-')) return refused();
  // Before the name's check, whose failure says only that the name is bad.
  if (auto checked = check_work_tree(folder); !checked) return checked;
  if (!run(folder, {"check-ref-format", "--branch", std::string(branch)})) return refused();
  auto switched = create ? run(folder, {"switch", "-c", std::string(branch)})
                         : run(folder, {"switch", std::string(branch)});
  if (!switched) return fail(std::move(switched).error());
  return {};
}

namespace {

// The repository's top folder, as git names it.
Result<stdfs::path> top_of(const stdfs::path& folder) {
  auto top = run(folder, {"rev-parse", "--show-toplevel"});
  if (!top) return fail(std::move(top).error());
  std::string out = std::move(*top);
  while (out.ends_with('\n') || out.ends_with('\r')) out.pop_back();
  return stdfs::path(out);
}

// The check of a path that names one file: the rule of a request path below `root`, judged
// where a link leads, and no folder, in the work tree or in the commit `rev`, since either
// would take in every file below it, hidden ones too. `spec` is the path as git reads it
// there (`rev:spec`).
Result<void> one_file(const stdfs::path& root, std::string_view path, const stdfs::path& folder,
                      std::string_view rev, std::string_view spec) {
  auto resolved = storage::resolved(root, path);
  if (!resolved) return fail(std::move(resolved).error());
  const auto folder_refused = [&] {
    return fail(Error::message(fmt::format("{} is a folder, not a request", path)));
  };
  std::error_code error;
  if (stdfs::is_directory(*resolved, error)) return folder_refused();
  auto kind = output(folder, {"cat-file", "-t", fmt::format("{}:{}", rev, spec)});
  if (kind && text::trim(*kind) == "tree") return folder_refused();
  return {};
}

}  // namespace

Result<std::vector<Commit>> history(const stdfs::path& folder, std::string_view path) {
  // The collection's own check of a request path, so history reaches no file it could not open:
  // its text first, and where it leads once the folder is known to be a work tree.
  if (!storage::plain(path)) return fail(fs::escapes(path));
  auto inside = inside_work_tree(folder);
  if (!inside) return fail(std::move(inside).error());
  if (!*inside) return std::vector<Commit>();
  // The path is the folder's; `./` makes it so for `rev:spec` too.
  if (auto file = one_file(folder, path, folder, "HEAD", fmt::format("./{}", path)); !file) {
    return fail(std::move(file).error());
  }
  if (!output(folder, {"rev-parse", "--verify", "HEAD"})) return std::vector<Commit>();
  // Taken as written, never as a pattern that could reach names the rule refuses; the names
  // come back from the repository's top, the form diff and version take.
  auto log = run(folder, {"log", "--follow", "--name-only", fmt::format("--max-count={}", kMaxHistory),
                          "--format=%x1e%H%x1f%an%x1f%at%x1f%s", "--",
                          fmt::format(":(literal){}", path)});
  if (!log) return fail(std::move(log).error());
  std::vector<Commit> out;
  for (auto piece : std::string_view(*log) | std::views::split('\x1e')) {
    if (auto entry = parse_record(std::string_view(piece.begin(), piece.end()))) {
      out.push_back(std::move(*entry));
    }
  }
  return out;
}

namespace {

// One commit's file, named from the repository's top as history names it: the rule of
// one_file below the top, and some name at all, since no path would take in the whole commit.
Result<void> committed_file(const stdfs::path& folder, std::string_view id,
                            std::string_view path) {
  if (auto checked = check_id(id); !checked) return fail(std::move(checked).error());
  const bool named = std::ranges::any_of(path | std::views::split('/'), [](auto piece) {
    const std::string_view name(piece.begin(), piece.end());
    return !name.empty() && name != ".";
  });
  if (!named) return fail(fs::escapes(path));
  auto top = top_of(folder);
  if (!top) return fail(std::move(top).error());
  return one_file(*top, path, folder, id, path);
}

}  // namespace

Result<std::string> diff(const stdfs::path& folder, std::string_view id, std::string_view path) {
  if (auto file = committed_file(folder, id, path); !file) return fail(std::move(file).error());
  // A folder at the path in a parent commit would bring its files along: nothing below the
  // path is asked for.
  return run(folder, {"show", "--format=", "--no-ext-diff", "--no-textconv", std::string(id), "--",
                      fmt::format(":(top,literal){}", path),
                      fmt::format(":(top,literal,exclude){}/", path)});
}

Result<model::Request> version(const stdfs::path& folder, std::string_view id,
                               std::string_view path) {
  if (auto file = committed_file(folder, id, path); !file) return fail(std::move(file).error());
  auto shown = run(folder, {"show", fmt::format("{}:{}", id, path)});
  if (!shown) return fail(std::move(shown).error());
  auto document = yaml::parse(*shown);
  if (!document) return fail(Error::parse(document.error().payload()));
  auto request = model::request_from_tree(*document);
  if (!request) return fail(Error::parse(request.error().payload()));
  return request;
}

}  // namespace kestov::git
