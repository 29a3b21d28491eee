/*
 * Decides which collection-relative paths may be shared, checks contents against the kind their
 * path names, and does the file work around them: link-aware lookups, whole-file writes and
 * clearing of stale temporary files. `shareable` is the gate: `check`, `target` and
 * `Targets::stat` call it first, and the path handling after it relies on there being no empty,
 * "." or ".." component. `target` looks up a path from the root by name, while `Targets` keeps
 * folder descriptors in a map so that many paths share the lookups.
 */
#include "live/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "model/forms.hpp"
#include "model/request.hpp"
#include "runs/flow.hpp"
#include "workspace/environments.hpp"
#include "workspace/folders.hpp"

namespace kestov::live {
namespace {

// Every piece between slashes, empty ones kept: "a//b" has three.
std::vector<std::string_view> components(std::string_view path) {
  // An empty path gives one empty piece, so the result has a last element for `shareable` to read.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// C0 controls, DEL (0x7F) and the C1 range; a space (0x20) passes.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool plain_component(std::string_view name) {
  // The empty test turns down leading, trailing and doubled slashes, and the dot test covers "."
  // and ".." as well as hidden names, so an accepted path cannot climb out of its root.
  if (name.empty() || name.starts_with('.')) return false;
  if (name.find_first_of(":\\") != std::string_view::npos) return false;
  if (name == "target" || name == "node_modules") return false;
  // Most names are ASCII: their characters are their bytes.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return is_control(static_cast<unsigned char>(c)); });
  }
  // Bytes cannot be tested alone here: "À" is C3 80 in UTF-8, and its second byte would look like
  // a C1 control although the character is U+00C0.
  for (char32_t c : text::to_code_points(name)) {
    if (is_control(c)) return false;
  }
  return true;
}

Error refusal(std::string_view path, std::string_view reason) {
  return Error::message(fmt::format("{}: {}", path, reason));
}


}  // namespace

bool shareable(std::string_view path) {
  if (path.size() > kMaxPathBytes) return false;
  const auto parts = components(path);
  if (parts.size() > kMaxPathComponents) return false;
  for (std::string_view name : parts) {
    if (!plain_component(name)) return false;
  }
  if (path.ends_with(".kv.yaml") || path.ends_with(".proto")) return true;
  if (parts.back() == "_folder.yaml") return true;
  // Flows and environments count only directly in their folder: "flows/a.flow.yaml" passes,
  // "flows/x/a.flow.yaml" does not. Request, proto and folder settings files may lie at any depth
  // within the limits.
  if (parts.size() == 2 && parts[0] == "flows" && path.ends_with(".flow.yaml")) return true;
  return parts.size() == 2 && parts[0] == "environments" && path.ends_with(".env.yaml");
}

// The cheap tests on path and size come before any parsing. A ".proto" file matches none of the
// branches, so its text is accepted unparsed.
Result<void> check(std::string_view path, std::string_view content) {
  if (!shareable(path)) return fail(refusal(path, "this kind of file is not shared"));
  if (content.size() > kMaxContentBytes) {
    return fail(refusal(path, "the file is too large to share"));
  }
  if (path.ends_with(".kv.yaml")) {
    if (!model::request_from_yaml(content)) return fail(refusal(path, "not a request file"));
    return {};
  }
  if (path.ends_with("_folder.yaml")) {
    if (!folders::from_yaml(content)) return fail(refusal(path, "not a folder settings file"));
    return {};
  }
  if (path.ends_with(".flow.yaml")) {
    if (!flow::from_yaml(content)) return fail(refusal(path, "not a flow file"));
    return {};
  }
  if (path.ends_with(".env.yaml")) {
    auto environment = environments::from_yaml(content);
    if (!environment) return fail(refusal(path, "not an environment file"));
    for (const environments::Variable& variable : environment->variables) {
      // A secret may be declared, but only with an empty value, so that the value itself does not
      // travel with the file.
      if (variable.secret && !variable.value.empty()) {
        return fail(refusal(path, "a secret variable has a value in the file"));
      }
    }
  }
  return {};
}

Result<std::filesystem::path> target(const std::filesystem::path& root, std::string_view path) {
  if (!shareable(path)) return fail(refusal(path, "refused"));
  // The joined name is made once, as `root / path` makes it (the path has no empty or dot
  // components); each component's lstat reads the name cut after it.
  std::string place = root.native();
  if (!place.empty() && place.back() != '/') place += '/';
  const std::size_t start = place.size();
  place += path;
  // For root "/d" and path "a/b.proto", the first round looks at "/d/a" and the last at
  // "/d/a/b.proto". Zero can mark the first round because an accepted path does not begin with a
  // slash.
  for (std::size_t end = 0; end != std::string_view::npos;) {
    end = path.find('/', end == 0 ? 0 : end + 1);
    const bool last = end == std::string_view::npos;
    // The NUL ends the C string at this component without a copy; the slash must be back before
    // the next round and before `place` is returned.
    if (!last) place[start + end] = '\0';
    struct stat status {};
    const int failed = ::lstat(place.c_str(), &status);
    if (!last) place[start + end] = '/';
    // A failed lstat passes, which is how components that do not exist yet get through.
    if (failed == 0 && S_ISLNK(status.st_mode)) {
      return fail(refusal(path, "is a link, left alone"));
    }
  }
  return std::filesystem::path(std::move(place));
}

Targets::Targets(const std::filesystem::path& root) : root_path_(root) {}

Targets::~Targets() {
  // Each descriptor has one owner, `root_` or its map entry; the `Folder` copies made in `folder`
  // are only borrowed.
  if (root_ >= 0) ::close(root_);
  for (const auto& [name, folder] : folders_) {
    if (folder.fd >= 0) ::close(folder.fd);
  }
}

Result<void> Targets::stat(std::string_view path, struct stat& status) {
  status = {};
  if (!shareable(path)) return fail(refusal(path, "refused"));
  // Opened when first needed: a join whose texts are all known looks at no file.
  if (!root_opened_) {
    // Set before the open, so a root that cannot be opened is tried once and every path below it
    // then reads as absent. The root itself may be a link, since only the components below it are
    // tested.
    root_opened_ = true;
    root_ = ::open(root_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  const std::size_t slash = path.rfind('/');
  int at = root_;
  if (slash != std::string_view::npos) {
    const Folder& above = folder(path.substr(0, slash));
    if (above.link) return fail(refusal(path, "is a link, left alone"));
    at = above.fd;
  }
  // No descriptor means the folder is not there: success, with `st_mode` still 0.
  if (at < 0) return {};
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  const std::string name(path.substr(slash + 1));
  if (::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    status = {};
    return {};
  }
  if (S_ISLNK(status.st_mode)) return fail(refusal(path, "is a link, left alone"));
  return {};
}

// Resolves "a/b" by first resolving "a" through itself, and remembers each step, missing folders
// and links included, for the life of the object. `stat` must have tried the root before this
// runs. The returned reference survives later insertions because std::map does not move its nodes.
const Targets::Folder& Targets::folder(std::string_view name) {
  if (auto found = folders_.find(name); found != folders_.end()) return found->second;
  const std::size_t slash = name.rfind('/');
  Folder above{root_, false};
  if (slash != std::string_view::npos) above = folder(name.substr(0, slash));
  Folder made;
  // Inherited, so everything below a link is refused too, without further system calls.
  made.link = above.link;
  const std::string own(name.substr(slash + 1));
  struct stat status {};
  if (!made.link && above.fd >= 0 &&
      ::fstatat(above.fd, own.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(status.st_mode)) {
      made.link = true;
    } else if (S_ISDIR(status.st_mode)) {
      // Replaced by a link since the look above, it is not followed: it counts as not there.
      made.fd = ::openat(above.fd, own.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  return folders_.emplace(std::string(name), made).first->second;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent, and there is no folder to make.
  if (!folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail(Error::io(error));
  }
  return fs::write_atomic(path, bytes);
}

std::size_t remove_leftover_temps(const std::filesystem::path& root) {
  namespace stdfs = std::filesystem;
  std::size_t removed = 0;
  std::error_code error;
  stdfs::recursive_directory_iterator walk(
      root, stdfs::directory_options::skip_permission_denied, error);
  const stdfs::recursive_directory_iterator end;
  // An error while advancing ends the walk, and the count so far is returned.
  for (; !error && walk != end; walk.increment(error)) {
    const stdfs::directory_entry& entry = *walk;
    const std::string name = entry.path().filename().string();
    std::error_code ignored;
    // `is_directory` follows links, hence the second test; a link to a folder falls through and is
    // skipped below.
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
      if (name.starts_with('.') || name == "target" || name == "node_modules") {
        // Only stops the descent; the walk goes on with the next sibling. These are the folder
        // names `plain_component` refuses.
        walk.disable_recursion_pending();
      }
      continue;
    }
    if (!fs::is_temp_name(name) || !entry.is_regular_file(ignored) || entry.is_symlink(ignored)) {
      continue;
    }
    if (fs::remove_abandoned_temp(entry.path())) ++removed;
  }
  return removed;
}

Result<std::string> random_hex() {
  auto bytes = crypto::random_bytes(32);
  if (!bytes) return fail(Error::message(fmt::format("no randomness: {}", to_string(bytes.error()))));
  return crypto::hex(*bytes);
}

std::string digest(std::string_view bytes) { return crypto::sha256_hex(bytes); }

}  // namespace kestov::live
