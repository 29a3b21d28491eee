#include "live/scan.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "engine/grpc_protos.hpp"
#include "live/files.hpp"
#include "runs/flow.hpp"
#include "workspace/folders.hpp"
#include "workspace/storage.hpp"

namespace kestov::live::client {
namespace {

namespace stdfs = std::filesystem;

// `root / path` as a string, the path having no empty or dot components.
std::string joined(const stdfs::path& root, std::string_view path) {
  std::string place = root.native();
  if (!place.empty() && place.back() != '/') place += '/';
  place += path;
  return place;
}

std::int64_t nanoseconds(const struct timespec& time) {
  return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

Result<std::optional<std::string>> read_local(const stdfs::path& file) {
  auto text = fs::read_text(file);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().code() == std::errc::no_such_file_or_directory ||
      text.error().code() == std::errc::not_a_directory) {
    return std::optional<std::string>();
  }
  return fail(std::move(text).error());
}

Scan::Stamp Scan::stamp_of(const struct stat& status) {
  return Stamp{std::uint64_t(status.st_dev),  std::uint64_t(status.st_ino),
               std::uint64_t(status.st_size), std::uint64_t(status.st_mode),
               nanoseconds(status.st_mtim),   nanoseconds(status.st_ctim)};
}

bool Scan::trusted(const Stamp& stamp) const {
  return stamp.modified < settled_before_ && stamp.changed < settled_before_;
}

Result<const Scan::Seen*> Scan::look(const stdfs::path& root, const std::string& path,
                                     const struct stat& status, bool request,
                                     const Settled& settled, std::vector<Locals::Entry>& local) {
  const bool regular = S_ISREG(status.st_mode);
  Stamp stamp;
  auto found = seen_.end();
  if (regular) {
    stamp = stamp_of(status);
    found = seen_.find(path);
    if (found != seen_.end()) {
      Seen& seen = found->second;
      if (seen.trusted && seen.stamp == stamp && settled(path, seen.hash)) {
        seen.generation = generation_;
        local.emplace_back(&found->first, Local{&seen.hash, std::nullopt});
        return &seen;
      }
    }
  }
  // The stamp is taken before the read: a change made meanwhile gives the next pass another
  // stamp, or falls within the recent-change window.
  auto content = read_local(joined(root, path));
  if (!content) return fail(std::move(content).error());
  if (!*content) {
    if (found != seen_.end()) {
      seen_.erase(found);
    } else {
      seen_.erase(path);
    }
    return nullptr;
  }
  ++reads_;
  if (found == seen_.end()) found = seen_.try_emplace(path).first;
  Seen& seen = found->second;
  seen.stamp = stamp;
  seen.trusted = regular && trusted(stamp);
  seen.generation = generation_;
  seen.hash = digest(**content);
  seen.proto.reset();
  if (request) {
    if (auto parsed = storage::listed_request(root, path, **content)) {
      seen.proto = grpc::named_proto(*parsed);
    }
  }
  Local file{&seen.hash, std::nullopt};
  if (!settled(path, seen.hash)) file.bytes = std::move(**content);
  local.emplace_back(&found->first, std::move(file));
  return &seen;
}

std::vector<std::string> Scan::proto_files(const stdfs::path& root, const std::string& proto) {
  // As the compiler opens them: through links inside the collection. None for a file that is
  // not there, such as a well-known one the library holds.
  const auto stamp_at = [&](const std::string& name) {
    struct stat status {};
    return ::stat((root / name).c_str(), &status) == 0 ? stamp_of(status) : Stamp{};
  };
  if (auto it = compiled_.find(proto); it != compiled_.end() && it->second.trusted) {
    bool same = true;
    for (const auto& [name, stamp] : it->second.inputs) {
      if (stamp_at(name) != stamp) {
        same = false;
        break;
      }
    }
    if (same) {
      it->second.generation = generation_;
      return it->second.names;
    }
  }
  // Compiled again; only a compiled list is kept: one that failed may compile once a file it
  // lacks appears, which no stamp of its inputs would tell.
  grpc::ProtoFiles files = grpc::proto_files(root, proto);
  if (!files.compiled) {
    compiled_.erase(proto);
    return std::move(files.names);
  }
  Compiled& compiled = compiled_[proto];
  compiled.inputs.clear();
  compiled.trusted = true;
  for (const std::string& name : files.names) {
    compiled.inputs.emplace_back(name, stamp_at(name));
    compiled.trusted = compiled.trusted && trusted(compiled.inputs.back().second);
  }
  compiled.names = std::move(files.names);
  compiled.generation = generation_;
  return compiled.names;
}

Result<Locals> Scan::read(const stdfs::path& root, const Settled& settled,
                          const std::vector<std::string_view>& known) {
  ++generation_;
  settled_before_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          (std::chrono::system_clock::now() - recent_).time_since_epoch())
          .count();
  Locals out;
  std::vector<Locals::Entry>& local = out.entries_;
  local.reserve(seen_.size() + 16);
  Targets targets(root);  // each folder looked at once, this pass
  struct stat status {};

  // The walk gives each file's own lstat, and enters no link: a path it names exactly needs no
  // check of its folders and no lookup of its own. A few threads share a large folder's
  // lookups; more than four gain little and take cores from the rest of the process.
  auto listed = storage::files_with_status(root, seen_.size(),
                                           std::min(Runtime::hardware_threads(), 4u));
  if (!listed) return fail(std::move(listed).error());
  std::vector<std::string> requests;
  requests.reserve(listed->size());
  std::set<std::string> named;
  for (storage::Listed& file : *listed) {
    if (file.mode == 0 || !shareable(file.path)) {
      if (auto looked = targets.stat(file.path, status); !looked) {
        return fail(std::move(looked).error());
      }
    } else {
      status = {};
      status.st_dev = dev_t(file.device);
      status.st_ino = ino_t(file.inode);
      status.st_size = off_t(file.size);
      status.st_mode = mode_t(file.mode);
      status.st_mtim = file.modified;
      status.st_ctim = file.changed;
    }
    auto seen = look(root, file.path, status, true, settled, local);
    if (!seen) return fail(std::move(seen).error());
    if (*seen && (*seen)->proto) named.insert(*(*seen)->proto);
    requests.push_back(std::move(file.path));
  }
  listed->clear();
  listed->shrink_to_fit();  // its statuses are read: a large folder's list is not kept meanwhile
  const auto has = [&](std::string_view path, std::size_t sorted) {
    const auto end = local.begin() + std::ptrdiff_t(sorted);
    const auto at = std::lower_bound(
        local.begin(), end, path,
        [](const Locals::Entry& entry, std::string_view key) { return *entry.first < key; });
    return at != end && *at->first == path;
  };

  // The other shared kinds; duplicates are read once.
  std::set<std::string> others;
  for (const std::string& proto : named) {
    for (std::string& name : proto_files(root, proto)) others.insert(std::move(name));
  }
  for (std::string& path : folders::files(root, requests)) others.insert(std::move(path));
  auto flows = flow::list(root);
  if (!flows) return fail(std::move(flows).error());
  for (const std::string& name : *flows) others.insert("flows/" + name + ".flow.yaml");
  std::error_code error;
  stdfs::directory_iterator entries(root / "environments", error);
  if (error && error != std::errc::no_such_file_or_directory) return fail(Error::io(error));
  if (!error) {
    for (; entries != stdfs::directory_iterator(); entries.increment(error)) {
      if (error) return fail(Error::io(error));
      const auto entry_status = entries->symlink_status(error);
      if (error) return fail(Error::io(error));
      if (!stdfs::is_regular_file(entry_status)) continue;
      others.insert("environments/" + text::lossy_utf8(entries->path().filename().string()));
    }
    if (error) return fail(Error::io(error));
  }
  std::size_t sorted = local.size();  // the requests, in byte order
  for (const std::string& path : others) {
    if (has(path, sorted)) continue;  // a request kept in environments/, say
    if (!targets.stat(path, status)) continue;
    if (auto seen = look(root, path, status, false, settled, local); !seen) {
      return fail(std::move(seen).error());
    }
  }
  const auto in_order = [](const Locals::Entry& a, const Locals::Entry& b) {
    return *a.first < *b.first;
  };
  std::inplace_merge(local.begin(), local.begin() + std::ptrdiff_t(sorted), local.end(),
                     in_order);
  sorted = local.size();
  // A known file the listings did not name is still the team's file while it is on disk: only
  // its removal may delete it for everyone. Both lists are in byte order: one walk over them.
  std::vector<std::string_view> ordered;
  const std::vector<std::string_view>* names = &known;
  if (!std::is_sorted(known.begin(), known.end())) {
    ordered = known;
    std::sort(ordered.begin(), ordered.end());
    names = &ordered;
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string_view name = (*names)[i];
    if (i > 0 && (*names)[i - 1] == name) continue;
    while (at < sorted && std::string_view(*local[at].first) < name) ++at;
    if (at < sorted && *local[at].first == name) continue;
    const std::string path(name);
    if (!targets.stat(path, status) || !S_ISREG(status.st_mode)) continue;
    if (auto seen = look(root, path, status, false, settled, local); !seen) {
      return fail(std::move(seen).error());
    }
  }
  std::inplace_merge(local.begin(), local.begin() + std::ptrdiff_t(sorted), local.end(),
                     in_order);

  // What is no longer in the folder is forgotten.
  std::erase_if(seen_, [&](const auto& entry) { return entry.second.generation != generation_; });
  std::erase_if(compiled_,
                [&](const auto& entry) { return entry.second.generation != generation_; });
  return out;
}

const Local* Locals::find(std::string_view path) const {
  const auto at = std::lower_bound(
      entries_.begin(), entries_.end(), path,
      [](const Entry& entry, std::string_view key) { return *entry.first < key; });
  if (at == entries_.end() || *at->first != path) return nullptr;
  return &at->second;
}

}  // namespace kestov::live::client
