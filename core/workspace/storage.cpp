#include "workspace/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ranges>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/warnings.hpp"
#include "base/yaml.hpp"
#include "model/collection.hpp"
#include "model/forms.hpp"
#include "model/request.hpp"

namespace kestov::storage {
namespace {
namespace stdfs = std::filesystem;

// Slugs are cut here (in characters) so file names stay readable and well below name limits.
constexpr std::size_t kSlugLength = 60;
// "-2", "-3"… are tried in turn; a bound keeps a folder full of taken names from spinning.
constexpr int kMaxCandidates = 100'000;

std::string component_text(const stdfs::path& part) { return text::lossy_utf8(part.string()); }

// Not entered by the walk: tool folders that hold copies or dependencies, and hidden ones.
bool skipped_folder(std::string_view name) {
  return name.starts_with('.') || name == "target" || name == "node_modules";
}

// The bare slug first, then "-2" upwards: never "-1".
std::string candidate(std::string_view base, int counter) {
  if (counter == 1) return fmt::format("{}{}", base, kExtension);
  return fmt::format("{}-{}{}", base, counter, kExtension);
}

// The request in `content`; parse errors put `shown` in front of the reader's text. Warnings
// go to `held` when given (to be told later, in order), else out at once.
Result<model::Request> parse_request(std::string_view content, const stdfs::path& shown,
                                     std::vector<std::string>* held = nullptr) {
  const auto failed = [&shown](const Error& error) {
    return fail(Error::parse(fmt::format("{}: {}", shown.string(), error.payload())));
  };
  auto document = yaml::parse(content);
  if (!document) return failed(document.error());
  auto request = model::request_from_tree(*document);
  if (!request) return failed(request.error());
  // Unknown keys are skipped, as the format allows; a misspelt `tests:` would otherwise
  // quietly run no test at all.
  for (const std::string& key : model::unknown_request_keys(*document)) {
    std::string warning =
        fmt::format("{}: unknown key `{}` (ignored)", text::lossy_utf8(shown.string()), key);
    if (held != nullptr) {
      held->push_back(std::move(warning));
    } else {
      warnings::emit(warning);
    }
  }
  return request;
}

// Reads `file`; parse errors put `shown` in front of the reader's text.
Result<model::Request> read_request(const stdfs::path& file, const stdfs::path& shown,
                                    std::vector<std::string>* held = nullptr) {
  auto content = fs::read_text(file);
  if (!content) return fail(std::move(content).error());
  return parse_request(*content, shown, held);
}

// `relative` below `root`, read; see read_request for `held`.
Result<model::Request> load_under(fs::Under& root, std::string_view relative,
                                  std::vector<std::string>* held) {
  auto resolved = storage::resolved(root, relative);
  if (!resolved) return fail(std::move(resolved).error());
  // Messages name the path as the caller named it: a resolved one would surprise the reader.
  return read_request(*resolved, root.root() / relative, held);
}

// A broken file must not hide the rest of the collection, nor go missing unnoticed.
void warn_left_out(std::string_view path, const Error& error) {
  warnings::emit(fmt::format("{}: left out: {}", text::printable(path),
                             text::printable(to_string(error))));
}

}  // namespace

Result<stdfs::path> resolved(fs::Under& root, std::string_view relative) {
  if (!plain(relative)) return fail(fs::escapes(relative));
  auto path = root.resolve(relative);
  if (!path) return path;
  // The names are plain, but a link among them may lead to ".git" or into ".hidden/": what
  // counts is the place reached, below the canonical root every resolved path starts with.
  if (root.canonical() && fs::hidden_below(*root.canonical(), *path)) {
    return fail(fs::escapes(relative));
  }
  return path;
}

Result<stdfs::path> resolved(const stdfs::path& root, std::string_view relative) {
  fs::Under under(root);
  return resolved(under, relative);
}

bool plain(std::string_view relative) {
  if (relative.starts_with('/') || relative.find('\0') != std::string_view::npos) return false;
  bool first = true;
  for (auto piece : relative | std::views::split('/')) {
    const std::string_view name(piece.begin(), piece.end());
    if (name.empty() || (name == "." && !first)) continue;
    if (name.starts_with('.')) return false;
    first = false;
  }
  return true;
}

std::optional<model::Request> listed_request(const stdfs::path& root, std::string_view relative,
                                             std::string_view content) {
  auto request = parse_request(content, root / relative);
  if (!request) {
    warn_left_out(relative, request.error());
    return std::nullopt;
  }
  return std::move(*request);
}

std::string slug(std::string_view name) {
  std::u32string mapped;
  for (char32_t c : text::to_code_points(name)) {
    if (mapped.size() == kSlugLength) break;
    mapped += (c == U'_' || text::is_alphanumeric(c)) ? c : U'-';
  }
  const auto first = mapped.find_first_not_of(U'-');
  if (first == std::u32string::npos) return "request";
  const auto last = mapped.find_last_not_of(U'-');
  return text::from_code_points(std::u32string_view(mapped).substr(first, last - first + 1));
}

Result<std::string> to_yaml(const model::Request& request) {
  auto written = model::to_yaml(request);
  if (!written) return fail(Error::parse(written.error().payload()));
  return written;
}

Result<model::Request> load_request(const stdfs::path& file) { return read_request(file, file); }

Result<stdfs::path> inside(fs::Under& root, std::string_view relative) {
  auto resolved = storage::resolved(root, relative);
  if (!resolved) return fail(std::move(resolved).error());
  return root.root() / relative;
}

Result<model::Request> load_in(fs::Under& root, std::string_view relative) {
  return load_under(root, relative, nullptr);
}

Result<stdfs::path> inside(const stdfs::path& root, std::string_view relative) {
  fs::Under under(root);
  return inside(under, relative);
}

Result<model::Request> load_in(const stdfs::path& root, std::string_view relative) {
  fs::Under under(root);
  return load_in(under, relative);
}

namespace {

// Whether a request file of `bytes` bytes would read back: reading refuses larger files.
bool reads_back(std::size_t bytes) { return bytes <= fs::kMaxFileBytes; }

std::string too_large_to_read_back() {
  return fmt::format("its request file would be larger than the {} MB a request file may hold",
                     fs::kMaxFileBytes >> 20);
}

// The YAML text of a request file, refused when the file could not be read back.
Result<std::string> file_text(const model::Request& request) {
  auto yaml = storage::to_yaml(request);
  if (!yaml) return fail(std::move(yaml).error());
  if (!reads_back(yaml->size())) {
    return fail(Error::message(fmt::format("the request cannot be saved: {}", too_large_to_read_back())));
  }
  return yaml;
}

// Creates a new file named by `base` (numbered when taken) in `folder` holding `yaml`.
Result<stdfs::path> create_text(const stdfs::path& folder, const std::string& base,
                                const std::string& yaml, bool flush) {
  std::error_code ec;
  stdfs::create_directories(folder, ec);  // 0777 under the umask; an existing folder is fine
  if (ec) return fail(Error::io(ec));
  for (int counter = 1; counter <= kMaxCandidates; ++counter) {
    stdfs::path file = folder / candidate(base, counter);
    auto created = flush ? fs::create_new(file, yaml) : fs::create_new_unflushed(file, yaml);
    if (created) return file;
    if (!fs::already_exists(created.error())) return fail(std::move(created).error());
  }
  return fail(Error::io(std::make_error_code(std::errc::file_exists)));
}

Result<stdfs::path> create_file(const stdfs::path& folder, const model::Request& request,
                                bool flush) {
  auto yaml = file_text(request);
  if (!yaml) return fail(std::move(yaml).error());
  return create_text(folder, slug(request.name), *yaml, flush);
}

}  // namespace

Result<stdfs::path> create_in(const stdfs::path& folder, const model::Request& request) {
  return create_file(folder, request, true);
}

Result<std::string> save_request(const stdfs::path& root, const std::optional<std::string>& rel,
                                 const model::Request& request) {
  if (!rel) {
    auto file = create_in(root, request);
    if (!file) return fail(std::move(file).error());
    return storage::relative(root, *file);
  }
  fs::Under under(root);
  auto resolved = storage::resolved(under, *rel);
  if (!resolved) return fail(std::move(resolved).error());
  auto yaml = file_text(request);
  if (!yaml) return fail(std::move(yaml).error());
  if (auto written = fs::write_atomic(*resolved, *yaml); !written) {
    return fail(std::move(written).error());
  }
  return storage::relative(root, root / *rel);
}

namespace {

// Whether the two name one entry, links not followed (a link and what it leads to differ).
bool same_entry(const stdfs::path& a, const stdfs::path& b) {
  struct stat first {};
  struct stat second {};
  return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Gives `entry` the name `wanted`, which differs from its own at most in letter case. False
// (nothing moved) when another file already has that name, as it can on a file system that
// tells letter case apart.
Result<bool> rename_to_case(const stdfs::path& entry, const std::string& wanted) {
  const stdfs::path target = entry.parent_path() / wanted;
  if (entry.filename() == wanted) return true;
  auto moved = fs::rename_new(entry, target);
  if (moved) return true;
  if (!fs::already_exists(moved.error())) return fail(std::move(moved).error());
  // The target is this very entry under another letter case: the file system folds case.
  if (!same_entry(entry, target)) return false;
  std::error_code ec;
  stdfs::rename(entry, target, ec);
  if (ec) return fail(Error::io(ec));
  return true;
}

// Whether `wanted` is free for `entry` to take: nothing there, or `entry` itself under
// another letter case.
bool free_for(const stdfs::path& entry, const std::string& wanted) {
  const stdfs::path target = entry.parent_path() / wanted;
  if (entry.filename() == wanted || same_entry(entry, target)) return true;
  std::error_code ec;
  return stdfs::symlink_status(target, ec).type() == stdfs::file_type::not_found;
}

// A link is renamed as itself: the request goes where the link leads, as a save through it
// would write it, and the link takes the new name (numbered when taken). What it leads to
// keeps its name, and no file is removed.
Result<stdfs::path> rename_link(const stdfs::path& link, const stdfs::path& file,
                                const std::string& base, const model::Request& request) {
  auto yaml = storage::to_yaml(request);
  if (!yaml) return fail(std::move(yaml).error());
  const std::string wanted = base + std::string(kExtension);
  if (text::lower(link.filename().string()) == text::lower(wanted) && free_for(link, wanted)) {
    if (auto written = fs::write_atomic(file, *yaml); !written) return fail(written.error());
    auto moved = rename_to_case(link, wanted);
    if (!moved) return fail(std::move(moved).error());
    if (*moved) return link.parent_path() / wanted;
  } else if (auto written = fs::write_atomic(file, *yaml); !written) {
    return fail(written.error());
  }
  for (int counter = 1; counter <= kMaxCandidates; ++counter) {
    const stdfs::path target = link.parent_path() / candidate(base, counter);
    auto moved = fs::rename_new(link, target);
    if (moved) return target;
    if (!fs::already_exists(moved.error())) return fail(std::move(moved).error());
  }
  return fail(Error::io(std::make_error_code(std::errc::file_exists)));
}

// Rewrites `file` with `request` and gives it the name `wanted`, which differs from its own
// at most in letter case. False (nothing written) when another file already has that name.
Result<bool> rename_in_place(const stdfs::path& file, const std::string& wanted,
                             const model::Request& request) {
  if (!free_for(file, wanted)) return false;
  auto yaml = file_text(request);
  if (!yaml) return fail(std::move(yaml).error());
  if (auto written = fs::write_atomic(file, *yaml); !written) return fail(written.error());
  return rename_to_case(file, wanted);
}

// The entry `relative` names below `root`, itself rather than what a link there leads to: its
// folder resolved under the root, then its own name.
Result<stdfs::path> entry_of(const stdfs::path& root, std::string_view relative) {
  stdfs::path normal = stdfs::path(std::string(relative)).lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  auto folder = fs::resolve_under(root, normal.parent_path().string());
  if (!folder) return fail(std::move(folder).error());
  return *folder / normal.filename();
}

}  // namespace

Result<std::string> rename(const stdfs::path& root, std::string_view relative,
                           std::string_view name) {
  fs::Under under(root);
  auto file = resolved(under, relative);
  if (!file) return fail(std::move(file).error());
  auto entry = entry_of(root, relative);
  if (!entry) return fail(std::move(entry).error());
  auto request = read_request(*file, root / relative);
  if (!request) return fail(std::move(request).error());
  request->name = std::string(name);
  std::error_code ec;
  stdfs::path base = stdfs::canonical(root, ec);  // what resolve_under resolved against
  if (ec) base = root;
  if (stdfs::is_symlink(stdfs::symlink_status(*entry, ec))) {
    auto moved = rename_link(*entry, *file, slug(name), *request);
    if (!moved) return fail(std::move(moved).error());
    return storage::relative(base, *moved);
  }
  const std::string wanted = slug(name) + std::string(kExtension);
  if (text::lower(file->filename().string()) == text::lower(wanted)) {
    auto in_place = rename_in_place(*file, wanted, *request);
    if (!in_place) return fail(std::move(in_place).error());
    if (*in_place) return storage::relative(base, file->parent_path() / wanted);
  }
  auto created = create_in(file->parent_path(), *request);
  if (!created) return fail(std::move(created).error());
  if (auto removed = fs::remove_file(*file); !removed) return fail(std::move(removed).error());
  return storage::relative(base, *created);
}

std::string relative(const stdfs::path& root, const stdfs::path& path) {
  auto it = path.begin();
  for (const stdfs::path& part : root) {
    if (part.empty() || part == ".") continue;
    while (it != path.end() && (it->empty() || *it == ".")) ++it;
    if (it == path.end() || *it != part) break;
    ++it;
  }
  std::string out;
  for (; it != path.end(); ++it) {
    if (it->empty() || *it == ".") continue;
    if (!out.empty()) out += '/';
    out += component_text(*it);
  }
  return out;
}

namespace {

// Closes the folder it holds.
struct OpenFolder {
  DIR* dir = nullptr;
  ~OpenFolder() {
    if (dir) ::closedir(dir);
  }
};

void take_status(Listed& file, const struct stat& status) {
  file.device = std::uint64_t(status.st_dev);
  file.inode = std::uint64_t(status.st_ino);
  file.size = std::uint64_t(status.st_size);
  file.mode = std::uint32_t(status.st_mode);
  file.modified = status.st_mtim;
  file.changed = status.st_ctim;
}

// Fills in the status of the files `found[at]` whose whole paths `places` are, on `threads`
// threads. On this kind of machine a status lookup is a few microseconds of system call that
// no other step of the walk can save, and separate lookups do not wait for each other.
void look_up(std::vector<Listed>& found,
             const std::vector<std::pair<std::size_t, std::string>>& places, unsigned threads) {
  share_out(places.size(), threads, 512, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      struct stat status {};
      if (::lstat(places[i].second.c_str(), &status) != 0) continue;  // gone meanwhile
      take_status(found[places[i].first], status);
    }
  });
}

// The walk behind `files` and `files_with_status`. Each folder is opened once and its entries
// are taken as the listing gives them; the type of an entry the listing does not type is looked
// up relative to the open folder, and so is a file's status (only `with_status`) on one thread;
// on more, the status is looked up by whole path once every folder is listed.
Result<std::vector<Listed>> walk(const stdfs::path& folder, bool with_status,
                                 std::size_t expected, unsigned threads) {
  std::vector<Listed> found;
  found.reserve(expected);
  // Shared among threads, the lookups wait until every folder is listed and go by whole path;
  // on one thread each is made relative to its open folder, which saves the walk down the path.
  const bool later = with_status && threads > 1;
  std::vector<std::pair<std::size_t, std::string>> places;  // of the files still to look up
  if (later) places.reserve(expected);
  struct Pending {
    std::string place;  // to open
    std::string below;  // its path below `folder`, as `relative` would give it
    bool exact;         // whether `below` names it byte for byte
  };
  std::vector<Pending> stack{{folder.native(), "", true}};
  bool top = true;
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    // The folder walked may itself be a link; nothing found below it is followed.
    const int fd = ::open(current.place.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW));
    top = false;
    if (fd < 0) return fail(Error::last_os_error());
    OpenFolder open{::fdopendir(fd)};
    if (!open.dir) {
      const Error error = Error::last_os_error();
      ::close(fd);
      return fail(error);
    }
    if (!current.place.empty() && current.place.back() != '/') current.place += '/';
    while (true) {
      errno = 0;
      const struct dirent* entry = ::readdir(open.dir);
      if (!entry) {
        if (errno != 0) return fail(Error::last_os_error());
        break;
      }
      const std::string_view raw(entry->d_name);
      if (raw == "." || raw == "..") continue;
      unsigned char type = entry->d_type;
      struct stat status {};
      bool stated = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
          return fail(Error::last_os_error());
        }
        stated = true;
        type = S_ISLNK(status.st_mode)   ? DT_LNK
               : S_ISREG(status.st_mode) ? DT_REG
               : S_ISDIR(status.st_mode) ? DT_DIR
                                         : DT_UNKNOWN;
      }
      const std::string name = text::lossy_utf8(raw);
      const bool exact = current.exact && name == raw;
      if (type == DT_REG && name.ends_with(kExtension)) {
        Listed& file = found.emplace_back();
        file.path = current.below.empty() ? name : current.below + '/' + name;
        if (with_status && exact) {
          if (stated ||
              (!later && ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0)) {
            take_status(file, status);
          } else if (later) {
            places.emplace_back(found.size() - 1, current.place + std::string(raw));
          }
        }
      } else if (type == DT_DIR && !skipped_folder(name)) {
        stack.push_back({current.place + std::string(raw),
                         current.below.empty() ? name : current.below + '/' + name, exact});
      }
    }
  }
  if (!places.empty()) look_up(found, places, threads);
  // std::string compares bytes as unsigned: byte order.
  std::sort(found.begin(), found.end(),
            [](const Listed& a, const Listed& b) { return a.path < b.path; });
  return found;
}

}  // namespace

Result<std::vector<std::string>> files(const stdfs::path& folder) {
  auto listed = walk(folder, false, 0, 1);
  if (!listed) return fail(std::move(listed).error());
  std::vector<std::string> out;
  out.reserve(listed->size());
  for (Listed& file : *listed) out.push_back(std::move(file.path));
  return out;
}

Result<std::vector<Listed>> files_with_status(const stdfs::path& folder, std::size_t expected,
                                              unsigned threads) {
  return walk(folder, true, expected, threads);
}

namespace {

// What reading one listed file came to, and the warnings it gave, held so that files read side
// by side are still told of in listing order.
struct Read {
  Result<model::Request> request;
  std::vector<std::string> warnings;
};

// A thread more reads the files of a large listing: each file's reading and parsing is its own,
// and a collection of a thousand requests spent nearly all its loading there. Below this many
// files for each thread, starting one costs more than it saves.
constexpr std::size_t kFilesPerLoader = 64;
constexpr unsigned kMostLoaders = 8;

void read_range(const stdfs::path& folder, const std::vector<std::string>& paths,
                std::vector<Read>& reads, std::size_t begin, std::size_t end) {
  fs::Under root(folder);
  for (std::size_t i = begin; i < end; ++i) {
    reads[i].request = load_under(root, paths[i], &reads[i].warnings);
  }
}

// Every listed file read, in listing order, on as many threads as the listing is worth and the
// process may use.
std::vector<Read> read_all(const stdfs::path& folder, const std::vector<std::string>& paths) {
  std::vector<Read> reads(paths.size());
  share_out(paths.size(), std::min(Runtime::hardware_threads(), kMostLoaders), kFilesPerLoader,
            [&](std::size_t from, std::size_t to) { read_range(folder, paths, reads, from, to); });
  return reads;
}

// Every request file below `folder` that reads, as `keep` makes it from its path and request,
// by `seq` (absent sorts last) with ties in path order. The files are all read (see read_all)
// before `keep` sees the first, so every read request is held at once for a moment, about a
// kilobyte each.
template <class Keep>
auto listed(const stdfs::path& folder, Keep keep)
    -> Result<std::vector<std::invoke_result_t<Keep, std::string, model::Request>>> {
  using Kept = std::invoke_result_t<Keep, std::string, model::Request>;
  auto paths = files(folder);
  if (!paths) return fail(std::move(paths).error());
  // A hidden file is no request of the collection, and no fault of it either: left out unread
  // and untold, as hidden folders are never entered.
  std::erase_if(*paths, [](const std::string& path) { return !plain(path); });
  // Only the keys and places are sorted, and the kept items then put in that order where they
  // are: a kept request is about a kilobyte, and a sort of the items themselves (or a second
  // array of them) touched megabytes of fresh memory for a large collection.
  std::vector<Kept> out;
  out.reserve(paths->size());
  std::vector<std::pair<std::uint32_t, std::size_t>> order;  // key, place in `out`
  order.reserve(paths->size());
  std::vector<Read> reads = read_all(folder, *paths);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    for (const std::string& warning : reads[i].warnings) warnings::emit(warning);
    auto& request = reads[i].request;
    if (!request) {
      warn_left_out((*paths)[i], request.error());
      continue;
    }
    order.emplace_back(model::order_key(*request), out.size());
    out.push_back(keep(std::move((*paths)[i]), std::move(*request)));
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Place i takes the item at order[i].second: each cycle of the permutation is walked once,
  // and a place filled is marked by pointing at itself.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (order[i].second == i) continue;
    Kept held = std::move(out[i]);
    std::size_t at = i;
    for (;;) {
      const std::size_t from = order[at].second;
      order[at].second = at;
      if (from == i) {
        out[at] = std::move(held);
        break;
      }
      out[at] = std::move(out[from]);
      at = from;
    }
  }
  return out;
}

}  // namespace

Result<std::vector<std::pair<Entry, model::Request>>> load_all(const stdfs::path& folder) {
  return listed(folder, [](std::string path, model::Request request) {
    Entry entry{std::move(path), request.name, request.method};
    return std::pair<Entry, model::Request>(std::move(entry), std::move(request));
  });
}

Result<std::vector<Entry>> list(const stdfs::path& folder) {
  return listed(folder, [](std::string path, model::Request request) {
    return Entry{std::move(path), std::move(request.name), std::move(request.method)};
  });
}

Result<std::vector<stdfs::path>> save_collection(const model::Collection& collection,
                                                 const stdfs::path& target) {
  std::vector<stdfs::path> written;
  written.reserve(collection.requests.size());
  fs::Under root(target);
  for (const auto& [folder_path, request] : collection.requests) {
    std::string levels;
    for (auto piece : std::string_view(folder_path) | std::views::split('/')) {
      const std::string_view name(piece.begin(), piece.end());
      if (name.empty()) continue;
      if (!levels.empty()) levels += '/';
      levels += slug(name);  // ".." and "." slug to "request", so no piece leads out
    }
    // A link already in the target must not carry the import somewhere else.
    auto folder = inside(root, levels);
    if (!folder) return fail(std::move(folder).error());
    auto yaml = storage::to_yaml(request);
    if (!yaml) return fail(std::move(yaml).error());
    // Written, it would be refused by every later read: the import leaves it out instead.
    if (!reads_back(yaml->size())) {
      warnings::emit(fmt::format("{}: left out: {}", text::printable(request.name),
                                 too_large_to_read_back()));
      continue;
    }
    // Flushed once at the end: two flushes per file made a large import take seconds.
    auto file = create_text(*folder, slug(request.name), *yaml, false);
    if (!file) return fail(std::move(file).error());
    written.push_back(std::move(*file));
  }
  if (written.empty()) return written;
  if (auto flushed = fs::flush_file_system(target); !flushed) return fail(flushed.error());
  return written;
}

}  // namespace kestov::storage
