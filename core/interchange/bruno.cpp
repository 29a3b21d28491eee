/*
 * Turns a folder of `.bru` text files into one collection. `bruno` walks the directory tree with
 * its own stack, reads each request file and hands the text to `bru_request`, which cuts it into
 * named blocks with `blocks`, reads key lines with `pairs`, and lets the `set_` helpers fill in
 * body, auth and scripts. Content that has no counterpart becomes a warning on the collection,
 * while I/O errors and exceeded limits fail the whole import. Requests are gathered first and
 * sorted at the end, because directory iteration has no specified order.
 */
#include "interchange/bruno.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "interchange/importers.hpp"
#include "interchange/source.hpp"
#include "model/request.hpp"

namespace kestov::importers {
namespace {

namespace stdfs = std::filesystem;

using Blocks = std::vector<std::pair<std::string, std::string>>;

// `bru_request` tries these in this order, so the array, not the position in the file, decides
// when a file holds two verb blocks. Its upper-casing relies on every entry being lower-case
// ASCII.
constexpr std::array<std::string_view, 7> kVerbs = {"get",  "post", "put",    "patch",
                                                    "delete", "head", "options"};

// The bytes of all request files one import reads together.
constexpr std::size_t kMaxTotalBytes = source::kMaxBytes;

// Null means the block is absent; an empty block gives a pointer to an empty string. The pointer
// leads into `blocks`, so it must not outlive that vector.
const std::string* find_block(const Blocks& blocks, std::string_view name) {
  for (const auto& [block, body] : blocks) {
    if (block == name) return &body;
  }
  return nullptr;
}

// The first entry with that key, disabled or not; "" without the block or the key.
std::string value_of(const Blocks& blocks, std::string_view block, std::string_view key) {
  const std::string* body = find_block(blocks, block);
  if (body == nullptr) return {};
  for (const Pair& pair : pairs(*body)) {
    if (pair.key == key) return pair.value;
  }
  return {};
}

// Gives the sort position from the `seq` text. Anything that is not entirely a number fitting 32
// bits gives UINT32_MAX and so sorts last in its folder: "", "-1" and "3a" all do, the last
// because parsing stops before the "a".
std::uint32_t order_of(std::string_view seq) {
  // `from_chars` accepts no plus sign, so one is removed here: "+7" gives 7, "++7" still fails.
  if (seq.starts_with('+')) seq.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(seq.data(), seq.data() + seq.size(), value);
  if (seq.empty() || error != std::errc() || end != seq.data() + seq.size()) return UINT32_MAX;
  return value;
}

// Fills the body from the block that `kind`, the verb block's `body` value, selects; other body
// blocks in the file are ignored. `request.name` must already be set, since the warning uses it.
void set_body(model::Request& request, const Blocks& blocks, std::string_view kind,
              std::vector<std::string>& warnings) {
  struct Raw {
    std::string_view kind, block, type;
  };
  constexpr std::array<Raw, 3> kRaw = {{{"json", "body:json", "application/json"},
                                        {"text", "body:text", "text/plain"},
                                        {"xml", "body:xml", "application/xml"}}};
  if (kind.empty() || kind == "none") return;
  for (const Raw& raw : kRaw) {
    if (kind != raw.kind) continue;
    // With the block missing, the body stays as it was, but the content type is still applied.
    if (const std::string* body = find_block(blocks, raw.block)) request.body = *body;
    content_type(request, raw.type);
    return;
  }
  if (kind == "formUrlEncoded" || kind == "form-urlencoded") {
    std::string joined;
    const std::string* body = find_block(blocks, "body:form-urlencoded");
    for (const Pair& pair : body ? pairs(*body) : std::vector<Pair>{}) {
      // A joined string cannot mark a pair as disabled, so such pairs are dropped here, whereas
      // the multipart branch keeps them with their flag.
      if (!pair.enabled) continue;
      // Every pair adds at least "=", so `joined` is empty only before the first one and no
      // separator is lost, even for a pair with empty key and value.
      if (!joined.empty()) joined += '&';
      joined += pair.key + "=" + pair.value;
    }
    request.body = std::move(joined);
    content_type(request, "application/x-www-form-urlencoded");
  } else if (kind == "multipartForm" || kind == "multipart-form") {
    const std::string* body = find_block(blocks, "body:multipart-form");
    for (const Pair& pair : body ? pairs(*body) : std::vector<Pair>{}) {
      if (!pair.value.starts_with("@file(")) {
        request.form.push_back({pair.key, pair.value, false, pair.enabled});
        continue;
      }
      // Skips the six characters of "@file(" and cuts at the first ")": "@file(a.png)" gives
      // "a.png". Without a ")" the rest of the value is taken.
      std::string_view path = std::string_view(pair.value).substr(6);
      path = path.substr(0, path.find(')'));
      request.form.push_back({pair.key, std::string(path), true, pair.enabled});
    }
  } else if (kind == "graphql") {
    const std::string* query = find_block(blocks, "body:graphql");
    const std::string* variables = find_block(blocks, "body:graphql:vars");
    request.graphql = model::GraphQl{query ? *query : "", variables ? *variables : ""};
  } else {
    warnings.push_back(fmt::format("{}: `{}` body was not imported", request.name, kind));
  }
}

void set_auth(model::Request& request, const Blocks& blocks, std::string_view kind,
              std::vector<std::string>& warnings) {
  // Both cases leave the auth that the request was created with, whereas "none" below sets it
  // explicitly.
  if (kind.empty() || kind == "inherit") return;
  if (kind == "none") {
    request.auth = model::auth::None{};
  } else if (kind == "basic") {
    request.auth = model::auth::Basic{value_of(blocks, "auth:basic", "username"),
                                      value_of(blocks, "auth:basic", "password")};
  } else if (kind == "bearer") {
    request.auth = model::auth::Bearer{value_of(blocks, "auth:bearer", "token")};
  } else if (kind == "apikey") {
    // The last field is true only for the exact placement "queryparams"; a missing or different
    // placement gives false.
    request.auth = model::auth::ApiKey{value_of(blocks, "auth:apikey", "key"),
                                       value_of(blocks, "auth:apikey", "value"),
                                       value_of(blocks, "auth:apikey", "placement") ==
                                           "queryparams"};
  } else {
    warnings.push_back(fmt::format("{}: `{}` auth was not imported", request.name, kind));
  }
}

// Joins both test blocks into one script, post-response first whatever their order in the file.
// The optional tells an empty block from an absent one: an empty one still sets `tests`.
void set_scripts(model::Request& request, const Blocks& blocks,
                 std::vector<std::string>& warnings) {
  if (const std::string* pre = find_block(blocks, "script:pre-request")) request.pre_request = *pre;
  std::optional<std::string> tests;
  for (std::string_view name : {"script:post-response", "tests"}) {
    const std::string* body = find_block(blocks, name);
    if (body == nullptr) continue;
    tests = tests ? *tests + "\n" + *body : *body;
  }
  if (!tests) return;
  request.tests = std::move(tests);
  warnings.push_back(fmt::format(
      "{}: Bruno scripts use `bru` and `res`, which need rewriting to `pm`", request.name));
}

// A parsed request with its sort keys; `folder` is the path below the import root joined with "/",
// empty for the root itself.
struct Kept {
  std::string folder;
  std::uint32_t order;
  model::Request request;
};

// A directory still to be read. `depth` is 0 for the import root and grows by one per level.
struct Pending {
  stdfs::path directory;
  std::string folder;
  std::size_t depth;
};

}  // namespace

// Splits the text line by line into (name, body) pairs in file order. Outside a block only a
// header line counts, one ending in " {" or " ["; inside, everything up to the closing line is
// body, so nested braces need no counting.
Blocks blocks(std::string_view text) {
  Blocks out;
  std::optional<std::string> name;
  std::string body;
  bool first_line = true;
  while (!text.empty()) {  // a block still open at the end is dropped
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!name) {
      std::string_view head = line;
      while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.remove_suffix(1);
      if (head.size() >= 2 && (head.ends_with(" {") || head.ends_with(" ["))) {
        name = std::string(head.substr(0, head.size() - 2));
        body.clear();
        first_line = true;
      }
      continue;
    }
    // Tested before the indent is removed: only a bracket in the first column closes the block, so
    // the indented "  }" that ends a JSON body stays part of it.
    if (line == "}" || line == "]") {
      // The first block of a name wins; a repeated one is read to its end and discarded. This must
      // run before `*name` is moved from.
      const bool seen = std::any_of(out.begin(), out.end(),
                                    [&](const auto& block) { return block.first == *name; });
      if (!seen) out.emplace_back(std::move(*name), std::move(body));
      // Moving the string out leaves the optional engaged, so only this reset returns the loop to
      // looking for headers.
      name.reset();
      body.clear();
      continue;
    }
    // Removes just one indent level, so deeper indentation inside the body survives: four leading
    // spaces become two.
    if (line.starts_with("  ")) line.remove_prefix(2);
    // The flag, unlike a test for an empty body, keeps blank lines at the start of a block.
    if (!first_line) body += '\n';
    first_line = false;
    body += line;
  }
  return out;
}

std::vector<Pair> pairs(std::string_view body) {
  std::vector<Pair> out;
  for (;;) {
    const std::size_t end = body.find('\n');
    const std::string_view line = text::trim(body.substr(0, end));
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view key = line.substr(0, colon);
      const bool disabled = key.starts_with('~');
      if (disabled) key.remove_prefix(1);
      out.push_back({std::string(text::trim(key)), std::string(text::trim(line.substr(colon + 1))),
                     !disabled});
    }
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return out;
}

// Absent when the text has no verb block, which the folder import takes as a file to skip, not as
// an error.
std::optional<BruRequest> bru_request(std::string_view text, std::vector<std::string>& warnings) {
  const Blocks found = blocks(text);
  const std::string* verb_body = nullptr;
  std::string_view verb;
  for (std::string_view candidate : kVerbs) {
    verb_body = find_block(found, candidate);
    verb = candidate;
    if (verb_body) break;
  }
  if (verb_body == nullptr) return std::nullopt;
  std::string method(verb);
  for (char& c : method) c = char(c - 'a' + 'A');  // the verbs are lower-case ASCII
  BruRequest out;
  model::Request& request = out.request;
  request = model::Request::make(std::move(method), value_of(found, verb, "url"));
  // Set before the helpers below run, because their warnings start with this name.
  request.name = value_of(found, "meta", "name");
  if (const std::string* headers = find_block(found, "headers")) {
    for (Pair& pair : pairs(*headers)) {
      request.headers.push_back({std::move(pair.key), std::move(pair.value), pair.enabled});
    }
  }
  if (const std::string* params = find_block(found, "params:path")) {
    for (Pair& pair : pairs(*params)) {
      request.path_vars.push_back({std::move(pair.key), std::move(pair.value), pair.enabled});
    }
  }
  set_body(request, found, value_of(found, verb, "body"), warnings);
  set_auth(request, found, value_of(found, verb, "auth"), warnings);
  set_scripts(request, found, warnings);
  out.order = order_of(value_of(found, "meta", "seq"));
  return out;
}

Result<model::Collection> bruno(const stdfs::path& folder) {
  model::Collection collection;
  // A path with a trailing slash has an empty filename, so "a/b/" takes "b" from its parent path.
  const stdfs::path last = folder.filename().empty() ? folder.parent_path().filename()
                                                     : folder.filename();
  const bool unnamed = last.empty() || last == "." || last == "..";
  collection.name = unnamed ? "Bruno" : text::lossy_utf8(last.string());
  std::vector<Kept> kept;
  std::vector<Pending> stack{{folder, "", 0}};
  std::size_t files = 0;
  std::size_t bytes = 0;
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    stdfs::directory_iterator entries(current.directory, error);
    if (error) return fail(Error::io(error));
    for (auto it = stdfs::begin(entries); it != stdfs::end(entries); it.increment(error)) {
      if (error) return fail(Error::io(error));
      const stdfs::directory_entry& entry = *it;
      const std::string name = entry.path().filename().string();
      // Does not follow symbolic links: a link counts as neither directory nor regular file, so
      // the walk cannot loop through one or leave the folder by it.
      const auto status = entry.symlink_status(error);
      if (error) return fail(Error::io(error));
      if (stdfs::is_directory(status)) {
        // Directories at the maximum depth are still read, but nothing below them is.
        if (current.depth >= kMaxBrunoDepth) continue;
        if (name.starts_with('.') || name == "node_modules") continue;
        if (name == "environments") {
          collection.warnings.push_back(
              "Bruno environments were not imported; add them under Environments");
          continue;
        }
        const std::string shown = text::lossy_utf8(name);
        stack.push_back({entry.path(),
                         current.folder.empty() ? shown : current.folder + "/" + shown,
                         current.depth + 1});
        continue;
      }
      if (!stdfs::is_regular_file(status) || !name.ends_with(".bru") || name == "folder.bru" ||
          name == "collection.bru") {
        continue;
      }
      // Counts every candidate file before it is read, including those that turn out to hold no
      // request.
      if (++files > kMaxBrunoFiles) {
        return fail(Error::parse(fmt::format(
            "more than {} .bru files in this folder; import reads at most that many",
            kMaxBrunoFiles)));
      }
      auto text = source::read_text(entry.path());
      if (!text) return fail(std::move(text).error());
      bytes += text->size();
      if (bytes > kMaxTotalBytes) {
        return fail(Error::io(fmt::format("the .bru files of this folder are larger than the {} "
                                          "MiB an import reads", kMaxTotalBytes >> 20)));
      }
      auto request = bru_request(*text, collection.warnings);
      // `folder` is copied because later files of the same directory need it too.
      if (request) kept.push_back({current.folder, request->order, std::move(request->request)});
    }
  }
  if (kept.empty()) return fail(Error::parse("no Bruno requests (.bru files) in this folder"));
  // Orders by folder, then `seq`, then name. The empty root folder comes first, and requests
  // without a usable `seq` follow the numbered ones, by name.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.folder != b.folder) return a.folder < b.folder;
    if (a.order != b.order) return a.order < b.order;
    return a.request.name < b.request.name;
  });
  collection.requests.reserve(kept.size());
  for (Kept& entry : kept) collection.requests.emplace_back(entry.folder, std::move(entry.request));
  return collection;
}

}  // namespace kestov::importers
