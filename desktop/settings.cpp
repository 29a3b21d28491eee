/*
 * Replaces the shared network settings under their lock, and finds the command-line program from
 * the running executable's own directory.
 */
#include "desktop/settings.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/text.hpp"
#include "desktop/records.hpp"
#include "desktop/state.hpp"

namespace kestov::desktop::settings {
namespace stdfs = std::filesystem;

Result<Json> set_network(Context& context, Args& args) {
  // Read whole before the lock: a failed read keeps the settings in force.
  auto network = args.required("network", records::network_from);
  if (!network) return fail(std::move(network).error());
  // Held until return, so another holder of this lock never meets half-moved settings.
  std::lock_guard guard(context.state.network.lock);
  context.state.network.value = std::move(*network);
  return Json(nullptr);
}

Result<Json> cli_path(Context& context, Args&) {
  auto executable = context.host.executable();
  if (!executable || !executable->has_parent_path()) return Json(nullptr);
  const stdfs::path program = executable->parent_path() / "kestov";
  std::error_code code;
  // With `code` passed, a failed lookup yields false instead of throwing; a directory named
  // `kestov` also answers null.
  if (!stdfs::is_regular_file(program, code)) return Json(nullptr);
  // nlohmann's dump throws on invalid UTF-8 by default, and path bytes may be any.
  return Json(text::lossy_utf8(program.string()));
}

}  // namespace kestov::desktop::settings
