#pragma once
// The application settings commands: the network settings every later send copies, and where
// the command-line program installed beside this one is.

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::settings {

// `network`: read whole before it replaces the settings in force; answers null.
Result<Json> set_network(Context& context, Args& args);
// No arguments: the path of the `kestov` program beside this one, or null when there is none.
Result<Json> cli_path(Context& context, Args& args);

}  // namespace kestov::desktop::settings
