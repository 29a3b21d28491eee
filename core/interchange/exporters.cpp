/*
 * Exports a collection folder as one JSON document in Postman's collection format and returns
 * warnings about what was left out or carries credentials. postman loads the requests and drops
 * the kinds the format lacks, folder_items rebuilds the folder tree from their paths, and item,
 * auth and events turn the pieces into JSON. Folder auth and scripts stay on the folder's item,
 * while folder headers are merged into each request. Redaction is run only on throwaway copies to
 * detect credentials; the exported values are the original ones. One warnings list is passed
 * through all steps, so its order follows the order of the work.
 */
#include "interchange/exporters.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "engine/protocols.hpp"
#include "model/request.hpp"
#include "workspace/folders.hpp"
#include "workspace/leaks.hpp"
#include "workspace/storage.hpp"

namespace kestov::exporters {
namespace {

using nlohmann::json;

// Postman keeps the settings of an auth as a list of such key, type and value objects, not as
// plain members.
json attribute(std::string_view key, std::string_view value) {
  return {{"key", key}, {"type", "string"}, {"value", value}};
}

// Splits at line feeds and drops the carriage return before each: "a\r\nb" gives "a" and "b". A
// final line feed adds no empty line, so "a\n" gives only "a", and an empty script gives no lines.
std::vector<std::string> lines(std::string_view script) {
  std::vector<std::string> out;
  while (!script.empty()) {
    const std::size_t end = script.find('\n');
    // Without a further line feed, end is npos and substr takes all that is left; the loop then
    // stops before end + 1 could wrap around to zero.
    std::string_view line = script.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (end == std::string_view::npos) break;
    script.remove_prefix(end + 1);
  }
  return out;
}

// Disabled headers are kept and flagged, with the sense turned round: enabled here is the opposite
// of Postman's disabled.
json headers(const std::vector<model::Header>& list) {
  json out = json::array();
  for (const model::Header& header : list) {
    out.push_back({{"disabled", !header.enabled}, {"key", header.key}, {"value", header.value}});
  }
  return out;
}

std::string collection_name(const std::filesystem::path& folder) {
  // "api/" names the folder api as much as "api" does: its last component is not the empty
  // one after the slash.
  std::string text = folder.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::string last = std::filesystem::path(text).filename().string();
  // "." and ".." are places, not names, and the root has no last component; all three fall back to
  // a fixed name.
  if (last.empty() || last == "." || last == "..") return "Kestov";
  // Invalid UTF-8 becomes U+FFFD when the document is written.
  return last;
}

// The warning for what holds typed-in credentials, named by its path in the export.
std::string credentials_warning(std::string_view path) {
  return fmt::format("{}: contains typed-in credentials, which are in the exported file", path);
}

// A folder's auth goes into the file and its enabled headers into each request below it:
// typed-in credentials there leave as a request's own do, so they are judged as a request's.
void check_folder(const folders::Folder& settings, std::string_view folder,
                  std::vector<std::string>& warnings) {
  // leaks::redact takes a request, so the settings are put into a throwaway one. Only the probe is
  // changed, never the settings that are exported.
  model::Request probe;
  probe.auth = settings.auth;
  // Disabled headers of a folder are not exported, so credentials in them give no warning.
  std::ranges::copy_if(settings.headers, std::back_inserter(probe.headers),
                       &model::Header::enabled);
  if (leaks::redact(probe).empty()) return;
  warnings.push_back(credentials_warning(
      folder.empty() ? std::string(folders::kFileName)
                     : fmt::format("{}/{}", folder, folders::kFileName)));
}

// The item list of the folder at `prefix`, with a warning for each folder's settings that
// hold typed-in credentials, deepest folder first. One `applier` serves the whole export: the
// requests below a folder share one reading of its settings.
Result<json> folder_items(folders::Applier& applier, std::string_view prefix,
                          const std::vector<std::pair<std::string, model::Request>>& requests,
                          std::vector<std::string>& warnings) {
  // Each level goes through the complete request list and picks out its own by prefix. The prefix
  // is empty or ends in a slash, so "pets/" does not take in "pets2/get". A folder appears only
  // through a request below it; one with none kept has no item and no warning.
  json out = json::array();
  std::vector<std::string> placed;
  for (const auto& [path, request] : requests) {
    if (!std::string_view(path).starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(path).substr(prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      const std::string name(rest.substr(0, slash));
      // The folder takes the place of its first request, and the recursion has already collected
      // the others: "a", "pets/x", "b", "pets/y" gives a, then pets with x and y, then b.
      if (std::find(placed.begin(), placed.end(), name) != placed.end()) continue;
      placed.push_back(name);
      const std::string child = fmt::format("{}{}/", prefix, name);
      // Runs before this folder's own settings are judged, which is what puts the warnings of
      // deeper folders first.
      auto children = folder_items(applier, child, requests, warnings);
      if (!children) return children;
      json folder_item = {{"item", std::move(*children)}, {"name", name}};
      // The settings are loaded by the folder's path without the trailing slash: "pets/" becomes
      // "pets". The view points into child, which must outlive it.
      const std::string_view folder = std::string_view(child).substr(0, child.size() - 1);
      auto settings = folders::load(applier.under().root(), folder);
      if (!settings) return fail(std::move(settings).error());
      check_folder(*settings, folder, warnings);
      with_folder(folder_item, *settings);
      out.push_back(std::move(folder_item));
      continue;
    }
    // Postman's folders have no headers of their own, so the merged ones go into the request.
    // Nothing else is taken from the result: auth and scripts are left to the folder's item.
    auto applied = applier.apply(path, request);
    if (!applied) return fail(std::move(applied).error());
    model::Request copy = request;
    copy.headers = std::move(applied->headers);
    out.push_back(item(copy));
  }
  return out;
}

}  // namespace

// The scripts are reached through pointers, so the pairs do not copy them. A script that is set
// but empty still gives an event, with an empty line list; one that is not set gives none.
json events(const std::optional<std::string>& pre_request, const std::optional<std::string>& tests) {
  json out = json::array();
  for (const auto& [listen, script] : {std::pair{"prerequest", &pre_request}, std::pair{"test", &tests}}) {
    if (!*script) continue;
    json exec = json::array();
    for (std::string& line : lines(**script)) exec.push_back(std::move(line));
    out.push_back({{"listen", listen}, {"script", {{"exec", exec}, {"type", "text/javascript"}}}});
  }
  return out;
}

// Tells the kinds apart at compile time, and the last branch takes whatever type is not named
// before it; a new kind needs its own branch ahead of that one.
json auth(const model::Auth& value) {
  return std::visit(
      [](const auto& a) -> json {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, model::auth::None>) {
          // Says outright that there is no auth. This differs from an auth that is not set, for
          // which the callers write no entry at all and Postman uses the parent's.
          return {{"type", "noauth"}};
        } else if constexpr (std::is_same_v<T, model::auth::Bearer>) {
          return {{"type", "bearer"}, {"bearer", json::array({attribute("token", a.token)})}};
        } else if constexpr (std::is_same_v<T, model::auth::Basic>) {
          return {{"type", "basic"},
                  {"basic", json::array({attribute("username", a.username),
                                         attribute("password", a.password)})}};
        } else if constexpr (std::is_same_v<T, model::auth::ApiKey>) {
          return {{"type", "apikey"},
                  {"apikey", json::array({attribute("key", a.key), attribute("value", a.value),
                                          attribute("in", a.in_query ? "query" : "header")})}};
        } else if constexpr (std::is_same_v<T, model::auth::OAuth2>) {
          return {{"type", "oauth2"},
                  {"oauth2", json::array({attribute("grant_type", "client_credentials"),
                                          attribute("accessTokenUrl", a.token_url),
                                          attribute("clientId", a.client_id),
                                          attribute("clientSecret", a.client_secret),
                                          attribute("scope", a.scope)})}};
        } else {
          // Has the same type as the client credentials above; the grant_type entry is what tells
          // the two apart.
          return {{"type", "oauth2"},
                  {"oauth2", json::array({attribute("grant_type", "authorization_code_with_pkce"),
                                          attribute("authUrl", a.auth_url),
                                          attribute("accessTokenUrl", a.token_url),
                                          attribute("clientId", a.client_id),
                                          attribute("clientSecret", a.client_secret),
                                          attribute("scope", a.scope)})}};
        }
      },
      value);
}

// Writes one body at most, the first present in this order: GraphQL, form, body file, text. A
// request holding several loses the later ones in the export.
json item(const model::Request& request) {
  json url = {{"raw", request.url}};
  if (!request.path_vars.empty()) {
    json variables = json::array();
    for (const model::Header& variable : request.path_vars) {
      variables.push_back({{"key", variable.key}, {"value", variable.value}});
    }
    url["variable"] = std::move(variables);
  }
  json object = {{"header", headers(request.headers)}, {"method", request.method}, {"url", url}};
  if (request.auth) object["auth"] = auth(*request.auth);
  if (request.graphql) {
    object["body"] = {{"graphql", {{"query", request.graphql->query},
                                   {"variables", request.graphql->variables}}},
                      {"mode", "graphql"}};
  } else if (!request.form.empty()) {
    json parts = json::array();
    for (const model::FormPart& part : request.form) {
      // A file part's value is the file's path and goes under "src"; the file itself is not read
      // or embedded. The body file below is treated likewise.
      if (part.file) {
        parts.push_back({{"disabled", !part.enabled}, {"key", part.key}, {"src", part.value},
                         {"type", "file"}});
      } else {
        parts.push_back({{"disabled", !part.enabled}, {"key", part.key}, {"type", "text"},
                         {"value", part.value}});
      }
    }
    object["body"] = {{"formdata", parts}, {"mode", "formdata"}};
  } else if (request.body_file) {
    object["body"] = {{"file", {{"src", *request.body_file}}}, {"mode", "file"}};
  } else if (request.body) {
    object["body"] = {{"mode", "raw"}, {"raw", *request.body}};
  }
  // The event list is written even when empty, unlike in with_folder, which leaves the entry out.
  return {{"event", events(request.pre_request, request.tests)},
          {"name", request.name},
          {"request", object}};
}

// Adds to an object already made, so it serves both a folder's item and the whole collection.
// Headers are missing here on purpose: folder_items puts them into the requests.
void with_folder(json& object, const folders::Folder& folder) {
  if (folder.auth) object["auth"] = auth(*folder.auth);
  json list = events(folder.pre_request, folder.tests);
  if (!list.empty()) object["event"] = std::move(list);
}

Result<std::vector<std::string>> postman(const std::filesystem::path& folder,
                                         const std::filesystem::path& file) {
  auto loaded = storage::load_all(folder);
  if (!loaded) return fail(std::move(loaded).error());
  std::vector<std::string> warnings;
  std::vector<std::pair<std::string, model::Request>> kept;
  for (auto& [entry, request] : *loaded) {
    if (!protocols::allows(request, &protocols::Protocol::in_postman)) {
      warnings.push_back(
          fmt::format("{}: Postman's file format has no {} requests", entry.path, entry.method));
      // Skipped before the credentials are judged, since nothing of this request gets into the
      // file.
      continue;
    }
    // Redacting changes what it is given, so it works on a copy while the request itself keeps its
    // values for the export.
    model::Request copy = request;
    if (!leaks::redact(copy).empty()) warnings.push_back(credentials_warning(entry.path));
    // Moves the path and the request out of the listing, so it has to come after both warnings
    // that still read the path.
    kept.emplace_back(std::move(entry.path), std::move(request));
  }
  folders::Applier applier(folder);
  auto list = folder_items(applier, "", kept, warnings);
  if (!list) return fail(std::move(list).error());
  json collection = {{"info", {{"name", collection_name(folder)}, {"schema", kPostmanSchema}}},
                     {"item", std::move(*list)}};
  // The collection folder's own settings go on the top-level object, where they apply to all
  // items. They are judged last, so their warning ends the list.
  auto settings = folders::load(folder, "");
  if (!settings) return fail(std::move(settings).error());
  check_folder(*settings, "", warnings);
  with_folder(collection, *settings);
  // Replaced whole through a temporary file: a failed write keeps the old export.
  auto written = fs::write_atomic(
      file, collection.dump(2, ' ', false, json::error_handler_t::replace));
  if (!written) return fail(std::move(written).error());
  // Handed back only after a successful write; on failure the caller gets the error alone.
  return warnings;
}

}  // namespace kestov::exporters
