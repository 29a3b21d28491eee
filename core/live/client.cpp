// The live client's state file and folder sync.
#include "live/client.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/decode.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "live/files.hpp"
#include "live/scan.hpp"
#include "model/forms.hpp"
#include "workspace/storage.hpp"

namespace kestov::live::client {
namespace {

namespace stdfs = std::filesystem;
namespace r = decode::json_only;
using tree::Node;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

Result<Base> base_from_tree(const Node& node) {
  static constexpr std::string_view kNames[] = {"rev", "hash"};
  Base base;
  auto read = r::record(node, kNames, "struct Base", [&](decode::Fields& fields) {
    fields.field("rev", decode::into(base.rev, r::count), decode::kRequired)
        .field("hash", decode::into(base.hash, r::text), decode::kRequired);
  });
  if (!read) return fail(std::move(read).error());
  return base;
}

bool exists_no_follow(const stdfs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The place beside `path` for a conflict copy that is not a request: never an existing file,
// so a second conflict does not replace the first copy.
std::string free_copy_name(const stdfs::path& root, const std::string& path) {
  std::string copy = path + ".conflict";
  for (int n = 2; exists_no_follow(root / copy); ++n) copy = fmt::format("{}.conflict-{}", path, n);
  return copy;
}

// Whether the file still holds what the pass read (`hash`, or no file for none): an edit
// saved while the pass ran waits for the next pass instead of being overwritten.
Result<bool> unchanged(const stdfs::path& place, const std::string* hash) {
  auto now = read_local(place);
  if (!now) return fail(std::move(now).error());
  if (!*now) return hash == nullptr;
  return hash && digest(**now) == *hash;
}

std::string folder_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

}  // namespace

std::string write_state(const State& state) {
  std::string out = "{\"workspace\":";
  write_string(out, state.workspace);
  const auto bases = [&out](std::string_view key, const std::map<std::string, Base>& files) {
    out += fmt::format(",\"{}\":{{", key);
    bool first = true;
    for (const auto& [path, base] : files) {
      if (!first) out += ',';
      first = false;
      write_string(out, path);
      out += fmt::format(":{{\"rev\":{},\"hash\":", base.rev);
      write_string(out, base.hash);
      out += '}';
    }
    out += '}';
  };
  bases("files", state.files);
  if (!state.sent.empty()) bases("sent", state.sent);
  out += '}';
  return out;
}

Result<State> read_state(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return fail(std::move(root).error());
  static constexpr std::string_view kNames[] = {"workspace", "files", "sent"};
  State state;
  auto read = r::record(*root, kNames, "struct State", 1, [&](decode::Fields& fields) {
    fields.field("workspace", decode::into(state.workspace, r::text), decode::kRequired)
        .field("files", decode::into(state.files, r::map_of(base_from_tree)), decode::kRequired)
        .field("sent", decode::into(state.sent, r::map_of(base_from_tree)));
  });
  if (!read) return fail(std::move(read).error());
  return state;
}

State load_state(const stdfs::path& root, std::string_view workspace) {
  State fresh{std::string(workspace), {}, {}};
  auto text = fs::read_text(root / kStateFile);
  if (!text) return fresh;
  auto state = read_state(*text);
  if (!state || state->workspace != workspace) return fresh;
  return std::move(*state);
}

std::string debug(const Event& event) {
  const auto text = [](const std::string& value) { return decode::quoted(value); };
  return std::visit(
      Overloaded{
          [&](const Event::Connected& e) {
            return fmt::format("Connected {{ name: {}, role: {} }}", text(e.name),
                               live::debug(e.role));
          },
          [&](const Event::Offline& e) {
            return fmt::format("Offline {{ reason: {} }}", text(e.reason));
          },
          [&](const Event::Stopped& e) {
            return fmt::format("Stopped {{ reason: {} }}", text(e.reason));
          },
          [&](const Event::Changed& e) {
            std::string paths;
            for (const std::string& path : e.paths) {
              if (!paths.empty()) paths += ", ";
              paths += text(path);
            }
            return fmt::format("Changed {{ paths: [{}], by: {} }}", paths,
                               e.by ? fmt::format("Some({})", text(*e.by)) : "None");
          },
          [&](const Event::Conflict& e) {
            return fmt::format("Conflict {{ path: {}, copy: {} }}", text(e.path), text(e.copy));
          },
          [&](const Event::Presence& e) {
            return fmt::format("Presence {{ people: {} }}", live::debug(e.people));
          },
          [&](const Event::Comments& e) {
            return fmt::format("Comments {{ list: {} }}", live::debug(e.list));
          },
          [&](const Event::Problem& e) {
            return fmt::format("Problem {{ message: {} }}", text(e.message));
          },
          [&](const Event::History& e) {
            return fmt::format("History {{ versions: {} }}", live::debug(e.versions));
          },
      },
      event.value);
}

Folder::Folder(stdfs::path root) : root_(std::move(root)), saved_(write_state(state_)) {}

void Folder::welcome(std::string name, Role role, State state) {
  name_ = std::move(name);
  role_ = role;
  downloading_ = true;
  state_ = std::move(state);
  // A fresh state is not on disk; one read from the file is. Either way an unchanged state
  // writes nothing.
  saved_ = write_state(state_);
}

Result<void> Folder::save_state() {
  std::string now = write_state(state_);
  if (now == saved_) {
    unsaved_ = acknowledged_ = false;
    return {};
  }
  if (auto written = write_file(root_ / kStateFile, now); !written) {
    unsaved_ = true;
    return written;
  }
  saved_ = std::move(now);
  unsaved_ = acknowledged_ = false;
  return {};
}

void Folder::receive(const ToClient& message, const Events& events) {
  std::visit(
      Overloaded{
          [&](const ToClient::File& m) {
            unusable_.erase(m.path);
            remote_[m.path] = Remote{m.rev, m.content, digest(m.content)};
            if (m.by) authors_[m.path] = *m.by;
          },
          [&](const ToClient::Deleted& m) {
            unusable_.erase(m.path);
            authors_[m.path] = m.by;
            remote_.erase(m.path);
          },
          [&](const ToClient::Stored& m) {
            unusable_.erase(m.path);
            auto entry = pending_.extract(m.path);
            if (!entry.empty() && entry.mapped() && m.rev) {
              Sent& sent = *entry.mapped();
              state_.files[m.path] = Base{*m.rev, sent.hash};
              state_.sent.erase(m.path);
              remote_[m.path] = Remote{*m.rev, std::move(sent.content), std::move(sent.hash)};
            } else {
              state_.files.erase(m.path);
              state_.sent.erase(m.path);
              remote_.erase(m.path);
            }
            // Saved by the pass that follows, one write for every message taken before it.
            unsaved_ = acknowledged_ = true;
          },
          [&](const ToClient::Rejected& m) {
            if (state_.sent.erase(m.path) != 0) unsaved_ = true;
            auto entry = pending_.extract(m.path);
            if (!entry.empty() && entry.mapped()) {
              rejected_[m.path] = std::move(entry.mapped()->hash);
            }
            // Before the first pass nothing was sent: a refusal then is the server's word
            // that it holds the file but cannot serve it, so the local copy must not be judged
            // against its absence.
            if (entry.empty() && downloading_) unusable_.insert(m.path);
            events(Event{Event::Problem{fmt::format("{}: {}", m.path, m.reason)}});
          },
          [&](const ToClient::Stale& m) {
            if (state_.sent.erase(m.path) != 0) unsaved_ = true;
            unusable_.erase(m.path);
            pending_.erase(m.path);
            if (m.current) {
              remote_[m.path] =
                  Remote{m.current->first, m.current->second, digest(m.current->second)};
            } else {
              remote_.erase(m.path);
            }
          },
          [&](const ToClient::Comments& m) { events(Event{Event::Comments{m.list}}); },
          [&](const ToClient::Presence& m) { events(Event{Event::Presence{m.people}}); },
          [&](const ToClient::History& m) {
            std::optional<std::string> asker;
            if (!asking_.empty()) {
              asker = std::move(asking_.front());
              asking_.pop_front();
            }
            if (asker) {
              answers_[*asker] = m.versions;
            } else {
              events(Event{Event::History{m.versions}});
            }
          },
          [](const auto&) {},
      },
      message.value);
}

struct Folder::Pass {
  explicit Pass(const Events& events) : events(events) {}

  const Events& events;
  std::vector<ToServer> uploads;
  std::vector<std::string> marked;  // paths this pass put in `pending`
  std::size_t asked = 0;  // history requests this pass added to `asking`
  std::vector<std::string> applied;
  std::optional<std::string> by;
};

Result<std::vector<ToServer>> Folder::run(const Events& events) {
  downloading_ = false;
  Pass pass{events};
  if (auto done = this->pass(pass); !done) {
    // Uploads that will not be sent must not keep their paths out of the next passes.
    for (const std::string& path : pass.marked) pending_.erase(path);
    for (std::size_t i = 0; i < pass.asked; ++i) asking_.pop_back();
    // What the server acknowledged is saved all the same (a failure is left to the next
    // pass), so that a restart does not take this member's own stored edits for others'.
    if (acknowledged_) (void)save_state();
    return fail(std::move(done).error());
  }
  if (!pass.applied.empty()) events(Event{Event::Changed{pass.applied, pass.by}});
  return std::move(pass.uploads);
}

Result<void> Folder::pass(Pass& pass) {
  auto read = read_folder();
  if (!read) return fail(std::move(read).error());
  const Locals& local = *read;
  if (after_reading_) after_reading_();
  if (auto kept = refuse_mass_delete(local); !kept) return kept;

  // Every path of the three in byte order, each once, judged as the walk over them meets it.
  // A decision changes only its own path's entries, and those after the walk has passed them.
  // A path the folder lacks is copied: the decision may drop it from the maps that hold it.
  auto l = local.begin();
  auto rm = remote_.begin();
  auto b = state_.files.begin();
  std::string absent;
  while (l != local.end() || rm != remote_.end() || b != state_.files.end()) {
    const std::string* least = nullptr;
    if (l != local.end()) least = l->first;
    if (rm != remote_.end() && (!least || rm->first < *least)) least = &rm->first;
    if (b != state_.files.end() && (!least || b->first < *least)) least = &b->first;
    const Local* here = nullptr;
    const std::string* path = least;
    if (l != local.end() && *l->first == *least) {
      here = &l->second;
      ++l;
    } else {
      absent = *least;
      path = &absent;
    }
    const Remote* there = nullptr;
    if (rm != remote_.end() && rm->first == *path) there = &(rm++)->second;
    const Base* base = nullptr;
    if (b != state_.files.end() && b->first == *path) base = &(b++)->second;
    if (auto judged = judge(pass, *path, here, there, base); !judged) return judged;
  }

  // Forming the state's text is the costly part of a pass that changed nothing.
  if (unsaved_) {
    if (auto saved = save_state(); !saved) return fail(std::move(saved).error());
  }
  return {};
}

// A file that agrees with the server, or that was deleted there and still equals its base,
// needs only its digest: it is either left alone or checked again before it is removed.
bool Folder::settled(const std::string& hash, const Remote* remote, const Base* base) {
  if (remote) return remote->hash == hash;
  return base && base->hash == hash;
}

Result<Locals> Folder::read_folder() {
  // The scan asks mostly in byte order: each question looks first just past the last answer.
  auto next = remote_.begin();
  const Settled settled = [this, &next](const std::string& path, const std::string& hash) {
    const auto remote =
        next != remote_.end() && next->first == path ? next : remote_.find(path);
    if (remote != remote_.end()) {
      next = std::next(remote);
      return Folder::settled(hash, &remote->second, nullptr);
    }
    const auto known = state_.files.find(path);
    return Folder::settled(hash, nullptr, known != state_.files.end() ? &known->second : nullptr);
  };
  // The paths of the server and of the state, in byte order, each once.
  std::vector<std::string_view> known;
  known.reserve(remote_.size() + state_.files.size());
  auto rm = remote_.begin();
  auto b = state_.files.begin();
  while (rm != remote_.end() || b != state_.files.end()) {
    if (b == state_.files.end() || (rm != remote_.end() && rm->first <= b->first)) {
      if (b != state_.files.end() && b->first == rm->first) ++b;
      known.push_back((rm++)->first);
    } else {
      known.push_back((b++)->first);
    }
  }
  return scan_.read(root_, settled, known);
}

Result<void> Folder::refuse_mass_delete(const Locals& local) const {
  // One walk over the state, the server's files and the folder's, all in byte order.
  std::size_t vanished = 0;
  auto rm = remote_.begin();
  auto l = local.begin();
  for (const auto& [path, base] : state_.files) {
    while (rm != remote_.end() && rm->first < path) ++rm;
    if (rm == remote_.end() || rm->first != path) continue;
    while (l != local.end() && *l->first < path) ++l;
    if (l != local.end() && *l->first == path) continue;
    if (!unusable_.contains(path)) ++vanished;
  }
  if (role_ != Role::Viewer && vanished >= kMassDeleteCount &&
      2 * vanished > state_.files.size()) {
    return fail(Error::message(fmt::format(
        "{} files disappeared at once, so nothing was deleted for the team. Put them back, or "
        "delete a few at a time",
        vanished)));
  }
  return {};
}

Result<void> Folder::judge(Pass& pass, const std::string& path, const Local* local,
                           const Remote* remote, const Base* base) {
  if (pending_.contains(path) || unusable_.contains(path)) return {};
  if (!local) {
    if (remote) return judge_there(pass, path, *remote, base);
    if (base) {
      state_.files.erase(path);
      unsaved_ = true;
    }
    return {};
  }
  const std::string& hash = *local->hash;
  const std::string* content = local->bytes ? &*local->bytes : nullptr;
  // The scan reads what the decisions below use; should the two ever disagree, the path
  // waits for the next pass rather than being judged on a digest alone.
  if (!content && !settled(hash, remote, base)) return {};
  if (remote) return judge_both(pass, path, hash, content, *remote, base);
  return judge_here(pass, path, hash, content, base);
}

Result<void> Folder::judge_both(Pass& pass, const std::string& path, const std::string& hash,
                                const std::string* content, const Remote& remote,
                                const Base* base) {
  if (hash == remote.hash) {
    if (!base || base->rev != remote.rev || base->hash != remote.hash) {
      state_.files[path] = Base{remote.rev, remote.hash};
      unsaved_ = true;
    }
    if (state_.sent.erase(path) != 0) unsaved_ = true;
    return {};
  }
  // Met for the first time with other content, or changed on both sides: the server's
  // version wins and this one is kept as a copy. Changed on one side: that side's goes over.
  if (!base) return download(pass, path, remote, content, &hash, true);
  if (base->hash == hash) return download(pass, path, remote, content, &hash, false);
  if (base->rev == remote.rev) {
    put(pass, path, *content, hash, remote.rev);
    return {};
  }
  if (auto sent = state_.sent.find(path);
      sent != state_.sent.end() && sent->second == Base{base->rev, hash}) {
    return judge_sent(pass, path, hash, content, remote, *base);
  }
  return download(pass, path, remote, content, &hash, true);
}

Result<void> Folder::judge_sent(Pass& pass, const std::string& path, const std::string& hash,
                                const std::string* content, const Remote& remote,
                                const Base& base) {
  auto answer = answers_.find(path);
  if (answer == answers_.end()) {
    // Decided once the server has said who replaced the base; until then nothing changes here.
    if (std::find(asking_.begin(), asking_.end(), std::optional<std::string>(path)) ==
        asking_.end()) {
      asking_.push_back(path);
      ++pass.asked;
      pass.uploads.push_back(ToServer{ToServer::History{path}});
    }
    return {};
  }
  // Only one change replaces a revision: when it was this member's put, the content sent on
  // that revision is in the workspace's history, and the server's newer version goes over it.
  const bool stored = std::any_of(answer->second.begin(), answer->second.end(), [&](const Version& v) {
    return v.rev == base.rev && v.path == path && v.by == name_ && !v.deleted;
  });
  answers_.erase(answer);
  state_.sent.erase(path);
  unsaved_ = true;
  return download(pass, path, remote, content, &hash, !stored);
}

Result<void> Folder::judge_here(Pass& pass, const std::string& path, const std::string& hash,
                                const std::string* content, const Base* base) {
  if (!base || base->hash != hash) {
    put(pass, path, *content, hash, std::nullopt);
    return {};
  }
  // Deleted on the server and unchanged here since: it goes here too.
  auto place = target(root_, path);
  if (!place) return fail(std::move(place).error());
  auto same = unchanged(*place, &hash);
  if (!same) return fail(std::move(same).error());
  if (!*same) return {};
  if (auto removed = fs::remove_file(*place); !removed) return fail(std::move(removed).error());
  state_.files.erase(path);
  unsaved_ = true;
  note_applied(pass, path);
  return {};
}

Result<void> Folder::judge_there(Pass& pass, const std::string& path, const Remote& remote,
                                 const Base* base) {
  if (!base || base->rev != remote.rev) {
    return download(pass, path, remote, nullptr, nullptr, false);
  }
  // Deleted here, unchanged on the server since: the deletion goes to the team.
  if (role_ != Role::Viewer) {
    pending_[path] = std::nullopt;
    pass.marked.push_back(path);
    pass.uploads.push_back(ToServer{ToServer::Delete{path, remote.rev}});
  }
  return {};
}

void Folder::put(Pass& pass, const std::string& path, const std::string& content,
                 const std::string& hash, std::optional<std::uint64_t> base) {
  if (role_ == Role::Viewer) return;
  if (auto refused = rejected_.find(path); refused != rejected_.end() && refused->second == hash) {
    return;
  }
  if (auto checked = check(path, content); !checked) {
    rejected_[path] = hash;
    pass.events(Event{Event::Problem{to_string(checked.error())}});
    return;
  }
  pending_[path] = Sent{content, hash};
  if (base) {
    state_.sent[path] = Base{*base, hash};
    unsaved_ = true;
  }
  pass.marked.push_back(path);
  pass.uploads.push_back(ToServer{ToServer::Put{path, base, content}});
}

Result<void> Folder::download(Pass& pass, const std::string& path, const Remote& remote,
                              const std::string* local_content, const std::string* local_hash,
                              bool copy) {
  auto place = [&]() -> Result<stdfs::path> {
    if (auto checked = check(path, remote.content); !checked) return fail(checked.error());
    return target(root_, path);
  }();
  if (!place) {
    pass.events(Event{Event::Problem{to_string(place.error())}});
    remote_.erase(path);
    unusable_.insert(path);
    return {};
  }
  auto same = unchanged(*place, local_hash);
  if (!same) return fail(std::move(same).error());
  if (!*same) return {};
  if (copy && local_content) {
    auto copy_path = keep_copy(path, *local_content);
    if (!copy_path) return fail(std::move(copy_path).error());
    pass.events(Event{Event::Conflict{path, *copy_path}});
  }
  if (auto written = write_file(*place, remote.content); !written) return written;
  state_.files[path] = Base{remote.rev, remote.hash};
  unsaved_ = true;
  note_applied(pass, path);
  return {};
}

Result<std::string> Folder::keep_copy(const std::string& path, const std::string& content) {
  if (path.ends_with(".kv.yaml")) {
    if (auto request = model::request_from_yaml(content)) {
      request->name = fmt::format("{} (conflict, {})", request->name, name_);
      const std::string folder = folder_part(path);
      auto saved = storage::save_request(folder.empty() ? root_ : root_ / folder,
                                         std::nullopt, *request);
      if (!saved) return fail(std::move(saved).error());
      return folder.empty() ? *saved : folder + "/" + *saved;
    }
  }
  std::string copy_path = free_copy_name(root_, path);
  if (auto written = write_file(root_ / copy_path, content); !written) {
    return fail(std::move(written).error());
  }
  return copy_path;
}

void Folder::note_applied(Pass& pass, const std::string& path) {
  if (auto author = authors_.extract(path); !author.empty()) pass.by = std::move(author.mapped());
  pass.applied.push_back(path);
}

}  // namespace kestov::live::client
