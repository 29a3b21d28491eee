/*
 * Carries proposed request changes to and from JSON, shows requests with their secrets redacted,
 * and writes accepted changes to disk. A proposal travels with the saved request it was based on;
 * when it comes back, that base is compared with the file, and an edit of a file that has moved on
 * is refused. Paths in a returned change are checked again before writing, since they have been
 * outside the program in between.
 */
#include "ai/agent.hpp"

#include <system_error>

#include "base/text.hpp"
#include "model/forms.hpp"
#include "workspace/leaks.hpp"
#include "workspace/storage.hpp"

namespace kestov::agent {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;

Error reason(std::string_view text) { return Error::message("AI agent: " + std::string(text)); }

// A missing member and one of the wrong type give different errors, both naming the field.
Result<std::string> text_member(const Json& value, const char* name) {
  auto found = value.find(name);
  if (found == value.end()) return fail(Error::parse(std::string("missing field `") + name + "`"));
  if (!found->is_string()) {
    return fail(Error::parse(std::string("invalid type for `") + name + "`, expected a string"));
  }
  return found->get<std::string>();
}

}  // namespace

// The ordered JSON type keeps the members in the order they are assigned. An absent base is
// written as null, which change_from_json reads back as absent.
Json to_json(const Change& change) {
  Json out;
  out["path"] = change.path;
  out["folder"] = change.folder;
  out["base"] = change.base ? model::to_json_value(*change.base) : Json(nullptr);
  out["request"] = model::to_json_value(change.request);
  out["before"] = change.before;
  out["after"] = change.after;
  out["warnings"] = change.warnings;
  return out;
}

// Stops at the first bad field. Only `base` may be missing or null; the other fields must be
// present, even if empty, and unknown ones are ignored.
Result<Change> change_from_json(const Json& value) {
  if (!value.is_object()) return fail(Error::parse("invalid type: expected struct Change"));
  Change change;
  auto path = text_member(value, "path");
  if (!path) return fail(std::move(path).error());
  change.path = std::move(*path);
  auto folder = text_member(value, "folder");
  if (!folder) return fail(std::move(folder).error());
  change.folder = std::move(*folder);
  if (auto base = value.find("base"); base != value.end() && !base->is_null()) {
    auto read = model::request_from_json_value(*base);
    if (!read) return fail(std::move(read).error());
    change.base = std::move(*read);
  }
  auto request = value.find("request");
  if (request == value.end()) return fail(Error::parse("missing field `request`"));
  auto read = model::request_from_json_value(*request);
  if (!read) return fail(std::move(read).error());
  change.request = std::move(*read);
  auto before = text_member(value, "before");
  if (!before) return fail(std::move(before).error());
  change.before = std::move(*before);
  auto after = text_member(value, "after");
  if (!after) return fail(std::move(after).error());
  change.after = std::move(*after);
  auto warnings = value.find("warnings");
  if (warnings == value.end()) return fail(Error::parse("missing field `warnings`"));
  if (!warnings->is_array()) return fail(Error::parse("invalid type for `warnings`, expected a list"));
  for (const Json& warning : *warnings) {
    if (!warning.is_string()) return fail(Error::parse("invalid type in `warnings`, expected a string"));
    change.warnings.push_back(warning.get<std::string>());
  }
  return change;
}

Json to_json(const Reply& reply) {
  Json out;
  out["reply"] = reply.reply;
  // Set before the loop so that a reply without changes still has an empty list; otherwise the
  // member would be absent.
  out["changes"] = Json::array();
  for (const Change& change : reply.changes) out["changes"].push_back(to_json(change));
  return out;
}

// Proposals come first, so a second edit in the same run builds on the first. Those for new
// requests have an empty path and are passed over, or an empty `path` would match one of them.
Result<model::Request> current(const State& state, std::string_view path) {
  for (const Change& change : state.proposals) {
    if (!change.path.empty() && change.path == path) return change.request;
  }
  if (!path.ends_with(storage::kExtension)) return fail(reason("not a request path"));
  return storage::load_in(state.dir, path);
}

// Redaction works in place, so it is done on a copy and the caller's request keeps its real
// values.
std::string view(const model::Request& request) {
  model::Request copy = request;
  copy.example.reset();
  (void)leaks::redact(copy);
  auto yaml = storage::to_yaml(copy);
  return yaml ? std::move(*yaml) : std::string();
}

// Walks the folder one component at a time from `dir`. "/api/users/" becomes "api/users", with api
// and then api/users tested for links. "a//b" fails on its empty component and "a/../b" on the
// leading dot, so the result cannot climb above `dir`. An empty folder stands for `dir` itself.
Result<std::string> check_folder(const stdfs::path& dir, std::string_view folder) {
  std::string_view f = text::trim(folder);
  while (f.starts_with('/')) f.remove_prefix(1);
  while (f.ends_with('/')) f.remove_suffix(1);
  if (f.empty()) return std::string();
  const std::string whole(f);
  stdfs::path walked = dir;
  std::string_view rest = f;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component.starts_with('.') ||
        component.find_first_of(":\\") != std::string_view::npos) {
      return fail(reason(whole + " is not a folder name"));
    }
    walked /= std::string(component);
    std::error_code code;
    // symlink_status looks at the link itself, not at its target. A component that does not exist
    // yet is no link and passes, so a new folder can be named.
    if (stdfs::is_symlink(stdfs::symlink_status(walked, code))) {
      return fail(reason(whole + " is a link"));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return whole;
}

std::string server(std::string_view address) {
  std::size_t from = 0;
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) from = scheme + 3;
  const std::size_t end = address.find_first_of("/?#", from);
  return std::string(address.substr(0, end));
}

// Changes are handled one by one and nothing is rolled back: those written before a skip stay
// written. A non-empty path means an edit of an existing file, an empty one a new request.
Applied apply(const stdfs::path& dir, const std::vector<Change>& changes) {
  Applied applied;
  for (const Change& change : changes) {
    // Only records the reason; each use must be followed by `continue`, or the refused change
    // would go on to be written.
    const auto skip = [&](const Error& error) {
      applied.skipped.push_back(change.request.name + ": " + to_string(error));
    };
    if (!change.path.empty()) {
      // Only request files, and never inside a hidden folder or through a link, whatever
      // path came back from the interface.
      const std::size_t cut = change.path.rfind('/');
      if (!change.path.ends_with(storage::kExtension) || change.path.starts_with('.') ||
          change.path.find("/.") != std::string::npos) {
        skip(reason("not a request path"));
        continue;
      }
      if (cut != std::string::npos) {
        if (auto checked = check_folder(dir, change.path.substr(0, cut)); !checked) {
          skip(checked.error());
          continue;
        }
      }
      auto saved = storage::load_in(dir, change.path);
      if (!saved) {
        skip(saved.error());
        continue;
      }
      // The file was loaded just above, so this compares against its present content. An edit
      // without a base is refused too. If two edits of one path share a base, the first write
      // changes the file and the second is skipped.
      if (!change.base || !(*change.base == *saved)) {
        skip(reason("it changed after this was proposed"));
        continue;
      }
      const std::size_t slash = change.path.rfind('/');
      const std::string folder = slash == std::string::npos ? "" : change.path.substr(0, slash);
      const std::string file = slash == std::string::npos ? change.path : change.path.substr(slash + 1);
      auto written = storage::save_request(folder.empty() ? dir : dir / folder, file, change.request);
      if (!written) {
        skip(written.error());
        continue;
      }
      // Reports the name save_request returned, with the folder put back in front to make it
      // relative to the collection.
      applied.written.push_back(folder.empty() ? *written : folder + "/" + *written);
      continue;
    }
    auto folder = check_folder(dir, change.folder);
    if (!folder) {
      skip(folder.error());
      continue;
    }
    const stdfs::path target = folder->empty() ? dir : dir / *folder;
    // The file name is chosen by create_in, so the path reported below is derived from what it
    // returns.
    auto created = storage::create_in(target, change.request);
    if (!created) {
      skip(created.error());
      continue;
    }
    const std::string relative = storage::relative(target, *created);
    applied.written.push_back(folder->empty() ? relative : *folder + "/" + relative);
  }
  return applied;
}

}  // namespace kestov::agent
