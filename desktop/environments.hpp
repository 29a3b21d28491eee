#pragma once
// Environment commands beyond the listing and the save: deleting one with its secrets.

#include <boost/asio/awaitable.hpp>

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::environment_commands {

// `dir`, `name`: removes the environment's secret-store entries, then its file; answers null.
boost::asio::awaitable<Result<Json>> delete_environment(Context& context, Args args);

}  // namespace kestov::desktop::environment_commands
