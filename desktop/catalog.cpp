/*
 * Answers the two documentation commands by passing the `dir` argument to the docs module and
 * turning what comes back into JSON. The first failure, whether of the argument or of the module,
 * is returned as the command's own.
 */
#include "desktop/catalog.hpp"

#include <utility>

#include "base/text.hpp"
#include "interchange/docs.hpp"

namespace kestov::desktop::catalog_commands {

Result<Json> api_catalog(Context&, Args& args) {
  auto dir = args.text("dir");
  if (!dir) return fail(std::move(dir).error());
  auto groups = docs::catalog(*dir);
  if (!groups) return fail(std::move(groups).error());
  // Starts as an array, so a folder without saved requests answers `[]` rather than null;
  // `requests` does the same for each group.
  Json out = Json::array();
  for (const docs::Api& group : *groups) {
    Json requests = Json::array();
    for (const docs::Listed& entry : group.requests) {
      requests.push_back(Json{{"path", entry.path},
                              {"name", entry.name},
                              {"method", entry.method},
                              {"url", entry.url}});
    }
    out.push_back(Json{{"folder", group.folder},
                       {"description", group.description},
                       {"requests", std::move(requests)}});
  }
  return out;
}

Result<Json> write_site(Context&, Args& args) {
  auto dir = args.text("dir");
  if (!dir) return fail(std::move(dir).error());
  auto page = docs::write_site(*dir);
  if (!page) return fail(std::move(page).error());
  // A file path may hold bytes that are not UTF-8, which JSON text cannot carry.
  return Json(text::lossy_utf8(page->string()));
}

}  // namespace kestov::desktop::catalog_commands
