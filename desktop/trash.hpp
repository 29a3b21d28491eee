#pragma once
// Moving a file to the user's trash, from where the user can put it back. GIO stays in its
// .cpp, so nothing else of the desktop library sees GLib.

#include <filesystem>

#include "base/error.hpp"

namespace kestov::desktop {

// Moves `file` itself (a link is moved, not followed) to the trash of the user's data folder
// ($XDG_DATA_HOME/Trash, or the trash of the file's own volume). Every failure, a trash that
// cannot be found or made included, is the message "Error during a `trash` operation: " and
// GIO's description; the file is then left where it is, never deleted instead.
[[nodiscard]] Result<void> trash(const std::filesystem::path& file);

}  // namespace kestov::desktop
