#include "interchange/importers.hpp"

#include <ranges>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/tree.hpp"
#include "base/yaml.hpp"
#include "interchange/bruno.hpp"
#include "interchange/curl.hpp"
#include "interchange/har.hpp"
#include "interchange/insomnia.hpp"
#include "interchange/lenient.hpp"
#include "interchange/openapi.hpp"
#include "interchange/postman.hpp"
#include "interchange/source.hpp"
#include "model/request.hpp"
#include "workspace/leaks.hpp"
#include "workspace/storage.hpp"

namespace kestov::importers {
namespace {

using lenient::member;

// What a parsed document holds, by the first rule that matches. A new format is one more
// enumerator, one more test in `detect` (at its place in the order: OpenAPI and Swagger
// documents belong after PostmanEnvironment and before Globals) and one more branch in
// `import_document`.
enum class Format { Har, Insomnia4, Insomnia5, PostmanEnvironment, OpenApi, Globals, Postman };

// Environments that older exports or other tools wrote without the scope member: a document
// without an `item` whose `values` is an array, or a bare array of {key, value} objects (the
// old globals file). Tested after every other rule, so nothing that another rule claims, and
// nothing the Postman importer could read, changes its meaning.
bool is_unscoped_environment(const tree::Node& document) {
  if (document.is_mapping()) {
    return !lenient::is_present(member(&document, "item")) &&
           lenient::is_array(member(&document, "values"));
  }
  if (!document.is_sequence() || document.items.empty()) return false;
  for (const tree::Node& element : document.items) {
    if (!lenient::is_string(member(&element, "key"))) return false;
  }
  return true;
}

Format detect(const tree::Node& document) {
  if (lenient::is_array(member(member(&document, "log"), "entries"))) return Format::Har;
  if (lenient::text(member(&document, "_type")) == "export") return Format::Insomnia4;
  const tree::Node* type = member(&document, "type");
  if (lenient::is_string(type) && type->text.starts_with("collection.insomnia")) {
    return Format::Insomnia5;
  }
  if (lenient::is_string(member(&document, "_postman_variable_scope")) &&
      lenient::is_array(member(&document, "values"))) {
    return Format::PostmanEnvironment;
  }
  if (document.is_mapping() && (document.find("openapi") || document.find("swagger"))) {
    return Format::OpenApi;
  }
  if (is_unscoped_environment(document)) return Format::Globals;
  return Format::Postman;
}

environments::EnvFile globals(const tree::Node& document) {
  if (document.is_mapping()) return environment(document);
  tree::Node wrapped = tree::Node::mapping();
  wrapped.add("name", tree::Node::string("globals"));
  wrapped.add("values", document);
  return environment(wrapped);
}

Result<Imported> import_document(tree::Node document, bool from_json, std::string_view text) {
  switch (detect(document)) {
    case Format::Har:
      return har(document);
    case Format::Insomnia4:
      return insomnia4(document);
    case Format::Insomnia5: {
      Collection collection;
      collection.name = lenient::text(member(&document, "name"));
      insomnia5::walk(lenient::items(member(&document, "collection")), "", 0, collection);
      return collection;
    }
    case Format::PostmanEnvironment:
      return environment(document);
    case Format::OpenApi: {
      nlohmann::json description = openapi::to_json(document);
      // The import works on its own form of the document: the tree's memory is reused for what
      // it makes instead of fresh memory.
      document = tree::Node();
      auto collection = openapi::import(description);
      if (!collection) return fail(std::move(collection).error());
      return std::move(*collection);
    }
    case Format::Globals:
      return globals(document);
    case Format::Postman:
      break;
  }
  // The Postman importer reads JSON only: a YAML document fails with the JSON reader's text.
  auto collection = from_json ? postman::import(document) : postman::import(text);
  if (!collection) return fail(std::move(collection).error());
  return std::move(*collection);
}

// A reader that stopped at one of its caps says why; any other fault means the text is neither.
Error unreadable(const Error& json_error, const Error& yaml_error) {
  for (const Error* error : {&json_error, &yaml_error}) {
    const std::string text = error->payload();
    if (text.starts_with("recursion limit exceeded") ||
        text.starts_with("repetition limit exceeded")) {
      return Error::parse(
          fmt::format("the file nests too deeply or repeats too much to import: {}", text));
    }
  }
  return Error::parse("this file is neither JSON nor YAML");
}

// Whether a name could not stand as one plain, visible file or folder name as it is.
bool unsafe_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.starts_with('.')) return true;
  for (char32_t c : text::to_code_points(name)) {
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0xfffd) return true;
  }
  return false;
}

}  // namespace

Result<Imported> read_text(std::string_view text) {
  // A curl command would parse as a YAML string, so it is recognised before any parsing.
  if (curl::looks_like_command(text)) {
    // One request at the top level, whose name ("GET /users") is only shown: the storage
    // writer slugs it for the file name.
    auto collection = curl::import(text);
    if (!collection) return fail(std::move(collection).error());
    return std::move(*collection);
  }
  auto document = json::parse(text);
  bool from_json = true;
  if (!document) {
    const Error json_error = document.error();
    document = yaml::parse(text);
    from_json = false;
    if (!document) return fail(unreadable(json_error, document.error()));
  }
  auto imported = import_document(std::move(*document), from_json, text);
  if (!imported) return imported;
  if (auto* collection = std::get_if<Collection>(&*imported)) safe_names(*collection);
  return imported;
}

Result<Imported> read(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    auto collection = bruno(path);
    if (!collection) return fail(std::move(collection).error());
    safe_names(*collection);
    return std::move(*collection);
  }
  auto text = source::read_text(path);
  if (!text) return fail(std::move(text).error());
  return read_text(*text);
}

model::Header header(std::string_view key, std::string_view value, bool enabled) {
  return model::Header{std::string(key), std::string(value), enabled};
}

void content_type(model::Request& request, std::string_view type) {
  if (type.empty()) return;
  for (const model::Header& existing : request.headers) {
    if (text::equals_ignore_ascii_case(existing.key, "content-type")) return;
  }
  request.headers.push_back(header("Content-Type", type, true));
}

environments::EnvFile environment(const tree::Node& document) {
  constexpr std::size_t kNameLength = 50;
  environments::EnvFile out;
  std::u32string name;
  for (char32_t c : text::to_code_points(lenient::text(member(&document, "name")))) {
    if (name.size() == kNameLength) break;
    const bool kept = c == U' ' || c == U'-' || c == U'_' || text::is_alphanumeric(c);
    name += kept ? c : U'-';
  }
  out.name = std::string(text::trim(text::from_code_points(name)));
  if (out.name.empty()) out.name = "imported";

  for (const tree::Node& element : lenient::items(member(&document, "values"))) {
    if (lenient::is_false(member(&element, "enabled"))) continue;
    const std::string key = lenient::text(member(&element, "key"));
    if (key.empty()) continue;
    const tree::Node* value = member(&element, "value");
    std::string text;
    if (lenient::is_string(value)) {
      text = value->text;
    } else if (lenient::is_present(value)) {
      text = lenient::compact(*value);
    }
    const bool secret =
        lenient::text(member(&element, "type")) == "secret" || leaks::sensitive(key);
    out.variables.push_back({key, std::move(text), secret});
  }
  return out;
}

void safe_names(Collection& collection) {
  std::set<std::string> reported;  // one warning per folder path, not per request in it
  for (auto& [folder_path, request] : collection.requests) {
    const std::string label =
        folder_path.empty() ? request.name : fmt::format("{}/{}", folder_path, request.name);
    if (unsafe_name(request.name)) {
      collection.warnings.push_back(fmt::format("{}: not a safe file name; the file is named `{}`",
                                                label, storage::slug(request.name)));
    }
    if (folder_path.empty()) continue;
    std::string cleaned;
    bool changed = false;
    for (auto piece : std::string_view(folder_path) | std::views::split('/')) {
      const std::string_view name(piece.begin(), piece.end());
      if (!unsafe_name(name)) {
        if (!cleaned.empty()) cleaned += '/';
        cleaned += name;
        continue;
      }
      changed = true;
      if (name.empty()) continue;
      if (!cleaned.empty()) cleaned += '/';
      // The folder the collection writer makes of it: ".." and "." become "request".
      cleaned += storage::slug(name);
    }
    if (!changed) continue;
    if (reported.insert(folder_path).second) {
      collection.warnings.push_back(
          fmt::format("{}: not a safe folder path; written as `{}`", folder_path, cleaned));
    }
    folder_path = std::move(cleaned);
  }
}

}  // namespace kestov::importers
