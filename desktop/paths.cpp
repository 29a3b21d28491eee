/*
 * Settles on the program's data folder, making it private on the way, and finds the running
 * binary.
 */
#include "desktop/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "desktop/config.hpp"

namespace kestov::desktop {
namespace stdfs = std::filesystem;
namespace {

// A relative or empty value counts as unset: `XDG_DATA_HOME=data` with `HOME=/home/u` gives
// `/home/u/.local/share`.
std::optional<stdfs::path> data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && stdfs::path(xdg).is_absolute()) return stdfs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && stdfs::path(home).is_absolute()) return stdfs::path(home) / ".local" / "share";
  return std::nullopt;
}

}  // namespace

Result<stdfs::path> data_dir() {
  auto base = data_home();
  if (!base) return fail(Error::message("no data folder: neither XDG_DATA_HOME nor HOME is set"));
  std::error_code code;
  stdfs::create_directories(*base, code);
  if (code) return fail(Error::io(code));
  const stdfs::path dir = *base / std::string(kIdentifier);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::last_os_error());
  struct stat info {};
  // `lstat` doesn't follow links, so a link to a folder, which `mkdir` also reports as `EEXIST`,
  // fails the folder test below.
  if (::lstat(dir.c_str(), &info) != 0) return fail(Error::last_os_error());
  if (!S_ISDIR(info.st_mode)) {
    return fail(Error::message(fmt::format("{} is not a folder", dir.string())));
  }
  // The mask takes in the set-id and sticky bits as well; a folder found at 0755 is narrowed, and
  // one already at 0700 is left alone.
  if ((info.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(Error::last_os_error());
  }
  return dir;
}

std::optional<stdfs::path> executable() {
  std::error_code code;
  auto path = stdfs::read_symlink("/proc/self/exe", code);
  if (code) return std::nullopt;
  return path;
}

}  // namespace kestov::desktop
