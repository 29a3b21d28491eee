#pragma once
// The window of kestov-desktop on GTK 3 and WebKitGTK: the only file that knows them. It serves
// the embedded interface from the app scheme, carries the page's command calls to the
// dispatcher and its answers and events back, and answers the dialog and event commands itself.

#include <cstdint>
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
  // Benchmark hook (KESTOV_DESKTOP_SMOKE_HOLD=1 beside the smoke hook): the window stays open
  // after the smoke files are written, so a watcher of the screen sees pixels that reach the
  // display only later; the benchmark ends the program itself.
  bool smoke_hold = false;
  // Test hook (--automation, which WebKitWebDriver passes on when a test asks for it): accept
  // WebKit automation sessions, and show the native choosers and message boxes as the page's
  // own prompt and confirm boxes, which a WebDriver client can read and answer.
  bool automation = false;
  // Debug log (KESTOV_DESKTOP_TRACE=1): each step of the start on standard error, with its
  // wall-clock time in milliseconds, to see where a slow start spends its time.
  bool trace = false;
  // Wall-clock milliseconds at which main() began, the first step of the start's marks.
  std::int64_t began_ms = 0;
};

// Settings GTK reads from the environment when it starts. Called first in main, before any
// thread starts (setting a variable races with threads that read one).
void prepare_shell(const ShellOptions& options);

// Opens the window "main" and runs the event loop until the user quits; returns the exit
// status. Must be called on the main thread; `state`, `store` and `runtime` outlive it, and
// the caller stops the runtime before letting go of them.
[[nodiscard]] Result<int> run_shell(State& state, secrets::SecretStore& store, Runtime& runtime,
                                    const ShellOptions& options);

}  // namespace kestov::desktop
