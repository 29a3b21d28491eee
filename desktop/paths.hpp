#pragma once
// Where the desktop program keeps its files and finds its neighbour.

#include <filesystem>
#include <optional>

#include "base/error.hpp"

namespace kestov::desktop {

// $XDG_DATA_HOME (when absolute, else ~/.local/share) joined with the product identifier.
// Created on first call with mode 0700, and an existing one is narrowed to 0700, since it
// holds cookie jars; a link or a non-folder in its place is refused.
[[nodiscard]] Result<std::filesystem::path> data_dir();

// The running program's own file, from /proc/self/exe; absent when it cannot be read.
std::optional<std::filesystem::path> executable();

}  // namespace kestov::desktop
