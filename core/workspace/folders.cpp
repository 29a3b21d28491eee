/*
 * Reads, combines and writes the settings that folders hold for the requests below them. YAML and
 * JSON both pass through a tree node, so `from_tree` and `to_tree` alone decide the fields. Both
 * forms of apply share `applied`, which walks the request path from the root and takes the reader
 * of a folder's settings as a parameter: one reads from disk on every call, the other from the
 * cache in `Applier`. Both forms of save share `write_or_remove` and differ in when settings count
 * as absent. Paths are checked through an `fs::Under` before a settings file is read, written or
 * removed.
 */
#include "workspace/folders.hpp"

#include <algorithm>
#include <ranges>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/decode.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "model/forms.hpp"
#include "workspace/storage.hpp"

namespace kestov::folders {
namespace {
namespace stdfs = std::filesystem;

// The settings file's path relative to the root.
std::string relative_file(std::string_view folder) {
  // The root needs its own case: joining "" with "/" would give "/_folder.yaml", an absolute path.
  if (folder.empty()) return std::string(kFileName);
  return fmt::format("{}/{}", folder, kFileName);
}

// Keys compare with white space trimmed and ASCII letters folded; other characters exactly.
std::string key_form(std::string_view key) { return text::ascii_lower(text::trim(key)); }

// Keys are looked up in a set, so a folder or request with many headers merges in linear time.
void merge_headers(std::vector<model::Header>& into, const std::vector<model::Header>& from) {
  std::unordered_set<std::string> present;
  // Disabled headers of `into` count as present, so a header switched off in the request also
  // blocks the inherited one.
  for (const model::Header& have : into) present.insert(key_form(have.key));
  for (const model::Header& header : from) {
    // Skipped before its key is recorded, so a disabled folder header does not hide an enabled one
    // from a folder further up.
    if (!header.enabled) continue;
    // Also drops a repeated key within `from`: of "Accept" and " accept " the first one stays.
    if (!present.insert(key_form(header.key)).second) continue;
    into.push_back(model::Header{header.key, header.value, true});
  }
}

// One script stays as written; several run one after another, each in its own function
// scope so their `const` names cannot clash.
std::optional<std::string> join_scripts(const std::vector<std::string>& scripts) {
  if (scripts.empty()) return std::nullopt;
  if (scripts.size() == 1) return scripts.front();
  std::string joined;
  for (const std::string& script : scripts) {
    if (!joined.empty()) joined += '\n';
    // The line break before the closing brace keeps a script that ends in a "//" comment from
    // swallowing it. Doubled braces are fmt's escape for single ones.
    joined += fmt::format(";(function () {{\n{}\n}})();", script);
  }
  return joined;
}

// Collects one kind of script, chosen by `field`, in the order of `chain`, with the request's own
// last. A present but empty script still takes its place in the list.
std::optional<std::string> chained_script(const std::vector<Folder>& chain,
                                          std::optional<std::string> Folder::*field,
                                          const std::optional<std::string>& own) {
  std::vector<std::string> scripts;
  for (const Folder& folder : chain) {
    if (folder.*field) scripts.push_back(*(folder.*field));
  }
  if (own) scripts.push_back(*own);
  return join_scripts(scripts);
}

// The settings file below the root, links resolved but never out of the collection nor into
// a hidden part of it; the refusal names the folder as the caller gave it.
Result<stdfs::path> resolved_file(fs::Under& root, std::string_view folder) {
  auto path = storage::resolved(root, relative_file(folder));
  // A Parse error is how a refused path shows here. Other errors pass unchanged, because `load`
  // tests their code to tell a missing file from a real failure.
  if (!path && path.error().kind() == Error::Kind::Parse) {
    return fail(fs::escapes(folder));
  }
  return path;
}

}  // namespace

bool Folder::empty() const {
  return description.empty() && !auth && headers.empty() &&
         (!pre_request || pre_request->empty()) && (!tests || tests->empty());
}

Result<Folder> from_tree(const tree::Node& node) {
  Folder folder;
  // The calls below only bind keys to members of `folder`; the values arrive when `read` is given
  // the node.
  decode::Fields fields("struct Folder");
  fields.text("description", folder.description)
      .optional("auth", folder.auth, model::auth_from_tree)
      .list("headers", folder.headers, model::header_from_tree)
      .optional_text("pre_request", folder.pre_request)
      .optional_text("tests", folder.tests);
  if (auto read = fields.read(node); !read) return fail(std::move(read).error());
  return folder;
}

tree::Node to_tree(const Folder& folder) {
  // Starts as a mapping, so empty settings still give a mapping, which `from_tree` needs to read
  // them back.
  tree::Node node = tree::Node::mapping();
  if (!folder.description.empty()) node.add("description", tree::Node::string(folder.description));
  if (folder.auth) node.add("auth", model::to_tree(*folder.auth));
  if (!folder.headers.empty()) node.add("headers", model::to_tree(folder.headers));
  if (folder.pre_request) node.add("pre_request", tree::Node::string(*folder.pre_request));
  if (folder.tests) node.add("tests", tree::Node::string(*folder.tests));
  return node;
}

Result<Folder> from_yaml(std::string_view text) {
  auto node = yaml::parse(text);
  if (!node) return fail(std::move(node).error());
  return from_tree(*node);
}

Result<std::string> to_yaml(const Folder& folder) { return yaml::write(to_tree(folder)); }

Result<Folder> from_json(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return fail(std::move(node).error());
  return from_tree(*node);
}

std::string to_json(const Folder& folder) { return json::dump(json::to_ordered(to_tree(folder))); }

namespace {

// Checks the folder but does not follow a link at the settings file itself, so the result names
// the entry in the folder. `resolved_file` gives the file behind it.
Result<stdfs::path> file(fs::Under& root, std::string_view folder) {
  if (folder.empty()) return root.root() / kFileName;
  auto path = storage::inside(root, folder);
  if (!path) return fail(std::move(path).error());
  return *path / kFileName;
}

Result<Folder> load(fs::Under& root, std::string_view folder) {
  // `named` serves the error message below; reading goes through the resolved path.
  auto named = file(root, folder);
  if (!named) return fail(std::move(named).error());
  auto path = resolved_file(root, folder);
  if (!path) {
    if (path.error().code() == std::errc::no_such_file_or_directory) return Folder{};
    return fail(std::move(path).error());
  }
  auto content = fs::read_text(*path);
  if (!content) {
    // The file can vanish between resolving and reading, which counts as missing as well.
    if (content.error().code() == std::errc::no_such_file_or_directory) return Folder{};
    return fail(std::move(content).error());
  }
  auto settings = from_yaml(*content);
  if (!settings) {
    return fail(Error::parse(fmt::format("{}: {}", named->string(), settings.error().payload())));
  }
  return settings;
}

// apply, its folders' settings read by `load_folder`.
template <class Load>
Result<model::Request> applied(fs::Under& root, std::string_view request_path,
                               const model::Request& request, Load load_folder) {
  // The check every command makes of a request path, before any settings file is read.
  if (auto checked = storage::inside(root, request_path); !checked) {
    return fail(std::move(checked).error());
  }
  std::vector<Folder> chain;  // root first, deepest last
  auto top = load_folder("");
  if (!top) return fail(std::move(top).error());
  chain.push_back(std::move(*top));
  const auto last_slash = request_path.rfind('/');
  // For "a/b/c.json" the folders loaded are "", "a" and "a/b"; for "c.json" the root alone.
  if (last_slash != std::string_view::npos) {
    std::string prefix;
    for (auto piece : request_path.substr(0, last_slash) | std::views::split('/')) {
      const std::string_view name(piece.begin(), piece.end());
      if (name.empty()) continue;  // "a//b" names the folder a once, not twice
      if (!prefix.empty()) prefix += '/';
      prefix += name;
      auto settings = load_folder(prefix);
      if (!settings) return fail(std::move(settings).error());
      chain.push_back(std::move(*settings));
    }
  }
  model::Request copy = request;
  // Nearest folder first, because both steps keep what is already there. With X set to 1 in the
  // root and to 2 in folder a, a request in a without X gets 2.
  for (const Folder& folder : std::views::reverse(chain)) {
    if (!copy.auth) copy.auth = folder.auth;  // type none counts as present and stops the climb
    merge_headers(copy.headers, folder.headers);
  }
  // Scripts go the other way, root first and the request's own last, so `chain` is passed
  // unreversed.
  copy.pre_request = chained_script(chain, &Folder::pre_request, request.pre_request);
  copy.tests = chained_script(chain, &Folder::tests, request.tests);
  return copy;
}

}  // namespace

Result<stdfs::path> file(const stdfs::path& root, std::string_view folder) {
  fs::Under under(root);
  return file(under, folder);
}

Result<Folder> load(const stdfs::path& root, std::string_view folder) {
  fs::Under under(root);
  return load(under, folder);
}

Result<model::Request> apply(const stdfs::path& root, std::string_view request_path,
                             const model::Request& request) {
  fs::Under under(root);
  return applied(under, request_path, request,
                 [&](std::string_view folder) { return load(under, folder); });
}

// Keeps the whole result for each folder, failures included: a broken settings file fails later
// requests below it without being read again, and changes on disk after the first read are not
// seen.
Result<model::Request> Applier::apply(std::string_view request_path,
                                      const model::Request& request) {
  return applied(root_, request_path, request, [this](std::string_view folder) {
    auto found = loaded_.find(folder);
    if (found == loaded_.end()) found = loaded_.emplace(std::string(folder), load(root_, folder)).first;
    // Returned as a copy, since `applied` moves the settings out of what it gets and would
    // otherwise empty the cache.
    return found->second;
  });
}

Result<std::vector<std::string>> files(const stdfs::path& root) {
  auto requests = storage::files(root);
  if (!requests) return fail(std::move(requests).error());
  return files(root, *requests);
}

std::vector<std::string> files(const stdfs::path& root, const std::vector<std::string>& requests) {
  // Seeded with the root, so its file is considered even when there are no requests.
  std::set<std::string> folders{""};  // std::string orders bytes as unsigned: byte order
  std::string_view last;  // the folder of the path before: requests mostly come folder by folder
  for (const std::string& path : requests) {
    // Without a "/" this is the whole path, so equal sizes below mean a request directly in the
    // root.
    const std::string_view folder = std::string_view(path).substr(0, path.rfind('/'));
    if (folder == last && folder.size() < path.size()) continue;
    last = folder.size() < path.size() ? folder : std::string_view();
    // Adds every ancestor: "a/b/c.json" gives "a/b" and then "a". Stopping at slash 0 avoids an
    // empty name and keeps `slash - 1` from wrapping around.
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      folders.insert(path.substr(0, slash));
    }
  }
  std::vector<std::string> out;
  fs::Under under(root);
  for (const std::string& folder : folders) {
    auto path = resolved_file(under, folder);
    struct stat st;
    // Folders whose path is refused or whose settings file is missing are left out without an
    // error.
    if (path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      out.push_back(relative_file(folder));
    }
  }
  return out;
}

namespace {

// Removal acts on the entry in the folder, writing on the file it resolves to. A path refused by
// the collection check stops both; other resolve errors stop only the write.
Result<void> write_or_remove(const stdfs::path& root, std::string_view folder,
                             const Folder& settings, bool remove) {
  fs::Under under(root);
  auto named = file(under, folder);
  if (!named) return fail(std::move(named).error());
  auto path = resolved_file(under, folder);
  if (!path && path.error().kind() == Error::Kind::Parse) return fail(std::move(path).error());
  // The name itself goes: removing through a link would delete some other file.
  if (remove) return fs::remove_file(*named);
  if (!path) return fail(std::move(path).error());
  // Built before the file is touched, so settings that cannot be written as YAML leave the old
  // file as it was.
  auto yaml = to_yaml(settings);
  if (!yaml) return fail(std::move(yaml).error());
  return fs::write_atomic(*path, *yaml);
}

}  // namespace

Result<void> save(const stdfs::path& root, std::string_view folder, const Folder& settings) {
  return write_or_remove(root, folder, settings, settings.empty());
}

Result<void> save_present(const stdfs::path& root, std::string_view folder,
                          const Folder& settings) {
  // Tests whether the scripts are present, not whether they hold text: settings with just an empty
  // `tests` are written here, while `save` would remove the file.
  const bool absent = settings.description.empty() && !settings.auth &&
                      settings.headers.empty() && !settings.pre_request && !settings.tests;
  return write_or_remove(root, folder, settings, absent);
}

}  // namespace kestov::folders
