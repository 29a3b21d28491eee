#pragma once
// The window of kestov-desktop on GTK 3 and WebKitGTK: the only file that knows them. It serves
// the embedded interface from the app scheme, carries the page's command calls to the
// dispatcher and its answers and events back, and answers the dialog and event commands itself.

#include <filesystem>
#include <optional>

#include "base/error.hpp"

namespace kestov { class Runtime; }
namespace kestov::secrets { class SecretStore; }

namespace kestov::desktop {

struct State;

struct ShellOptions {
  // Test hook (KESTOV_DESKTOP_SMOKE): once the page has loaded, run one command round trip
  // through the page's bridge, count the start in local storage, write PREFIX.json and a
  // screenshot PREFIX.png, then quit.
  std::optional<std::filesystem::path> smoke;
  // Test hook (--automation, which WebKitWebDriver passes on when a test asks for it): accept
  // WebKit automation sessions, and show the native choosers and message boxes as the page's
  // own prompt and confirm boxes, which a WebDriver client can read and answer.
  bool automation = false;
};

// Opens the window "main" and runs the event loop until the user quits; returns the exit
// status. Must be called on the main thread; `state`, `store` and `runtime` outlive it, and
// the caller stops the runtime before letting go of them.
[[nodiscard]] Result<int> run_shell(State& state, secrets::SecretStore& store, Runtime& runtime,
                                    const ShellOptions& options);

}  // namespace kestov::desktop
