/*
 * Hands one path to GIO's trash call and turns a refusal into an error result.
 */
#include "desktop/trash.hpp"

#include <string>

#include <fmt/format.h>
#include <gio/gio.h>

namespace kestov::desktop {

Result<void> trash(const std::filesystem::path& file) {
  GFile* target = g_file_new_for_path(file.c_str());
  GError* error = nullptr;
  const bool moved = g_file_trash(target, nullptr, &error);
  g_object_unref(target);
  if (moved) return {};
  // Copied first, because g_clear_error frees the message.
  const std::string reason = error ? error->message : "the trash gave no reason";
  g_clear_error(&error);
  return fail(Error::message(fmt::format("Error during a `trash` operation: {}", reason)));
}

}  // namespace kestov::desktop
