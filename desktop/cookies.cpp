/*
 * Lists, removes or clears cookies in the jar that belongs to `dir`. Each command finds the jar
 * anew from its arguments and keeps nothing between calls.
 */
#include "desktop/cookies.hpp"

#include <utility>

#include "desktop/jars.hpp"
#include "desktop/records.hpp"
#include "engine/cookies.hpp"

namespace kestov::desktop::cookies {

Result<Json> cookie_list(Context& context, Args& args) {
  auto dir = args.optional_text("dir");
  if (!dir) return fail(std::move(dir).error());
  auto shared = jar(context, *dir);
  if (!shared) return fail(std::move(shared).error());
  return records::list((*shared)->list());
}

Result<Json> cookie_remove(Context& context, Args& args) {
  auto given = args.read(arg::optional_text("dir"), arg::text("domain"), arg::text("path"),
                         arg::text("name"));
  if (!given) return fail(std::move(given).error());
  // Bound by position to the readers above. `domain`, `path` and `name` share a type, so
  // reordering one list without the other would still compile and mix them up.
  const auto& [dir, domain, path, name] = *given;
  if (auto removed = remove_cookie(context, dir, domain, path, name); !removed) {
    return fail(std::move(removed).error());
  }
  return Json(nullptr);
}

Result<Json> cookie_clear(Context& context, Args& args) {
  auto dir = args.optional_text("dir");
  if (!dir) return fail(std::move(dir).error());
  auto shared = jar(context, *dir);
  if (!shared) return fail(std::move(shared).error());
  (*shared)->clear();
  // Saved after the clear, so the file gets the emptied jar. If the save fails, the error is
  // answered although the jar in memory is already empty.
  if (auto saved = save_jar(context, *dir); !saved) return fail(std::move(saved).error());
  return Json(nullptr);
}

}  // namespace kestov::desktop::cookies
