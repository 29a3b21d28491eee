// Flow files: naming, listing, the strict reader, and reading captured values from a response.
#include "runs/flow.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/decode.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "engine/response.hpp"

namespace kestov::flow {
namespace {
namespace stdfs = std::filesystem;
using tree::Node;

Result<Capture> capture_from_tree(const Node& node) {
  Capture capture;
  decode::Fields fields("struct Capture");
  fields.text("variable", capture.variable, decode::kRequired)
      .text("from", capture.from, decode::kRequired);
  if (auto read = fields.read(node); !read) return fail(std::move(read).error());
  return capture;
}

// Checks shape alone: a target that names no step, a repeated id or a delay above kMaxDelay still
// loads. Fields not marked required keep the defaults of Step when the file leaves them out, so a
// missing `delay_ms` is 0.
Result<Step> step_from_tree(const Node& node) {
  Step step;
  decode::Fields fields("struct Step");
  fields.text("id", step.id, decode::kRequired)
      .text("request", step.request, decode::kRequired)
      .u64("delay_ms", step.delay_ms)
      .list("capture", step.capture, capture_from_tree)
      .text("on_pass", step.on_pass)
      .text("on_fail", step.on_fail);
  if (auto read = fields.read(node); !read) return fail(std::move(read).error());
  return step;
}

bool name_character(char32_t c) {
  return text::is_alphanumeric(c) || c == U' ' || c == U'-' || c == U'_' || c == U'.';
}

// The size limit counts bytes, not characters, so a name in a non-Latin script reaches it with
// fewer letters. As "/" and "\" are not among the accepted characters and a leading "." is
// refused, a good name is a single path component and never "..".
bool good_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.starts_with('.')) return false;
  // Invalid UTF-8 decodes to U+FFFD, which is no letter, so such names are refused too.
  const std::u32string points = text::to_code_points(name);
  return std::ranges::all_of(points, name_character);
}

bool is_link(const stdfs::path& path) {
  std::error_code ignored;  // a path that cannot be examined (or does not exist) is no link
  // symlink_status looks at the entry itself; plain status would follow the link, and a dangling
  // one would then pass as a missing file.
  return stdfs::is_symlink(stdfs::symlink_status(path, ignored));
}

// An array index: unsigned decimal with at most one leading "+", and in range.
std::optional<std::size_t> index_of(std::string_view segment, std::size_t size) {
  if (segment.starts_with('+')) segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  std::size_t value = 0;
  const auto [end, code] = std::from_chars(segment.data(), segment.data() + segment.size(), value);
  // from_chars stops at the first character it cannot use, so the end is compared too: "1x" would
  // otherwise read as 1. A "-" is no part of an unsigned number, and a second "+" fails as well.
  // With a size of 3, "+2" gives 2 while "3" and "-1" give nothing.
  if (code != std::errc{} || end != segment.data() + segment.size()) return std::nullopt;
  if (value >= size) return std::nullopt;
  return value;
}

// The member `key` of a mapping; of duplicate keys the last counts, as in the body's JSON value.
const Node* member(const Node& mapping, std::string_view key) {
  const Node* found = nullptr;
  for (const tree::Entry& entry : mapping.entries) {
    if (entry.key.text == key) found = &entry.value;
  }
  return found;
}

// Brackets become dots, so both spellings walk alike: "data.items[0].id" turns into
// "data.items.0.id", and "$[0][1]" into "$.0.1". Empty segments and "$" are skipped, hence an
// empty path or a bare "$" yields the whole document. The price is that a member whose key holds a
// dot or a bracket, or is just "$", cannot be reached.
std::optional<std::string> from_body(std::string_view body, std::string_view path) {
  // The strict reader caps nesting, so a hostile body cannot exhaust the stack here.
  auto document = json::parse(body);
  if (!document) return std::nullopt;
  std::string rewritten;
  rewritten.reserve(path.size());
  for (char c : path) {
    if (c == '[') rewritten += '.';
    else if (c != ']') rewritten += c;
  }
  // Points into `document`, which has to stay alive until the value is copied out at the end.
  const Node* at = &*document;
  std::string_view rest = rewritten;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const std::string_view segment = rest.substr(0, dot);
    // Without the npos case `dot + 1` would wrap to 0, leaving `rest` unchanged and the loop
    // endless on the last segment.
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (segment.empty() || segment == "$") continue;
    // The node decides how a segment is read: "0" is an index in an array but a plain key in an
    // object.
    if (at->is_sequence()) {
      const auto index = index_of(segment, at->items.size());
      if (!index) return std::nullopt;
      at = &at->items[*index];
    } else if (at->is_mapping()) {
      at = member(*at, segment);
      if (at == nullptr) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // A string comes back bare, without JSON quotes, so it can go straight into a variable.
  // Everything else is JSON text: the number 5 gives "5", a null gives "null" and an object its
  // whole JSON.
  if (at->is_scalar() && at->type == tree::Type::String) return at->text;
  return json::dump(json::to_ordered(*at));
}

}  // namespace

Result<Flow> from_yaml(std::string_view text) {
  // The empty document is told apart by comparing the entire error, so rewording that message in
  // the YAML reader would make empty flow files fail to load.
  auto document = yaml::parse(text);
  // A file with no document at all (empty, or only comments) is a flow without steps.
  if (!document && document.error() == Error::parse("EOF while parsing a value")) return Flow{};
  if (!document) return fail(std::move(document).error());
  return from_tree(*document);
}

Result<Flow> from_tree(const Node& node) {
  Flow flow;
  decode::Fields fields("struct Flow");
  fields.list("steps", flow.steps, step_from_tree);
  if (auto read = fields.read(node); !read) return fail(std::move(read).error());
  return flow;
}

// What is left out here equals the defaults in Step, so from_tree restores the same values. A
// field added to Step needs its line both here and in step_from_tree, or saving drops it.
Node to_tree(const Flow& flow) {
  Node root = Node::mapping();
  Node& steps = root.add("steps", Node::sequence());
  for (const Step& step : flow.steps) {
    Node& out = steps.push(Node::mapping());
    out.add("id", Node::string(step.id));
    out.add("request", Node::string(step.request));
    if (step.delay_ms != 0) out.add("delay_ms", Node::integer(step.delay_ms));
    if (!step.capture.empty()) {
      Node& captures = out.add("capture", Node::sequence());
      for (const Capture& capture : step.capture) {
        Node& entry = captures.push(Node::mapping());
        entry.add("variable", Node::string(capture.variable));
        entry.add("from", Node::string(capture.from));
      }
    }
    if (!step.on_pass.empty()) out.add("on_pass", Node::string(step.on_pass));
    if (!step.on_fail.empty()) out.add("on_fail", Node::string(step.on_fail));
  }
  return root;
}

Result<std::string> to_yaml(const Flow& flow) { return yaml::write(to_tree(flow)); }

Result<stdfs::path> file(const stdfs::path& folder, std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (!good_name(trimmed)) {
    return fail(Error::message("name the flow with letters, digits, spaces, `-`, `_` or `.`"));
  }
  const stdfs::path flows = folder / kFolder;
  // The extension is appended as text because a name may hold dots itself: "v1.2" becomes
  // "v1.2.flow.yaml", where replace_extension would cut off the ".2".
  stdfs::path path = flows / (std::string(trimmed) + std::string(kExtension));
  // A link could lead the editor's writes, or the reads, out of the collection.
  if (is_link(flows) || is_link(path)) {
    return fail(Error::message("the flow is a link, left alone"));
  }
  return path;
}

Result<std::vector<std::string>> list(const stdfs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  stdfs::directory_iterator entries(folder / kFolder, error);
  if (error == std::errc::no_such_file_or_directory) return names;
  if (error) return fail(Error::io(error));
  for (const stdfs::directory_iterator end; entries != end; entries.increment(error)) {
    const std::string file_name = text::lossy_utf8(entries->path().filename().string());
    if (!file_name.ends_with(kExtension)) continue;
    names.push_back(file_name.substr(0, file_name.size() - kExtension.size()));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // only this check keeps a partial list from passing as complete.
  if (error) return fail(Error::io(error));
  std::ranges::sort(names);
  return names;
}

Result<Flow> load(const stdfs::path& folder, std::string_view name) {
  auto path = file(folder, name);
  if (!path) return fail(std::move(path).error());
  auto content = fs::read_text(*path);
  if (!content) return fail(std::move(content).error());
  auto flow = from_yaml(*content);
  if (!flow) return fail(Error::parse(fmt::format("{}: {}", name, flow.error().payload())));
  return flow;
}

Result<void> save(const stdfs::path& folder, std::string_view name, const Flow& flow) {
  auto path = file(folder, name);
  if (!path) return fail(std::move(path).error());
  // Made before the disk is touched, so a flow that cannot be written as YAML leaves no new folder
  // behind.
  auto text = to_yaml(flow);
  if (!text) return fail(std::move(text).error());
  std::error_code error;
  stdfs::create_directories(path->parent_path(), error);
  if (error) return fail(Error::io(error));
  return fs::write_atomic(*path, *text);
}

Result<void> remove(const stdfs::path& folder, std::string_view name) {
  auto path = file(folder, name);
  if (!path) return fail(std::move(path).error());
  std::error_code error;
  // The library's remove returns false without an error when nothing was there, so that case is
  // given its error by hand.
  if (!stdfs::remove(*path, error) && !error) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (error) return fail(Error::io(error));
  return {};
}

// "status" and the "header." prefix are tried before the body, so a body member of such a name
// needs the root sign: "$.status" reads the body's `status`. A bare "header" is a body path, while
// "header." names nothing. Of several headers with the same name the first is taken.
std::optional<std::string> find(const http::Response& response, std::string_view from) {
  from = text::trim(from);
  if (from == "status") return std::to_string(response.status);
  constexpr std::string_view kHeader = "header.";
  if (from.size() > kHeader.size() - 1 && from.starts_with(kHeader)) {
    const std::string_view name = from.substr(kHeader.size());
    if (name.empty()) return std::nullopt;
    for (const auto& [key, value] : response.headers) {
      if (text::equals_ignore_ascii_case(key, name)) return value;
    }
    return std::nullopt;
  }
  return from_body(response.body, from);
}

}  // namespace kestov::flow
