// kestov-desktop: assembles the application in its fixed order (dialogs, then the managed
// state, the dispatcher, the window) and runs the window's event loop until the user quits.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "desktop/shell.hpp"
#include "desktop/state.hpp"
#include "workspace/secrets.hpp"

int main(int argc, char** argv) {
  kestov::desktop::ShellOptions options;
  options.began_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The one argument the program knows is the automation hook, which only tests pass.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  if (const char* smoke = std::getenv("KESTOV_DESKTOP_SMOKE"); smoke && *smoke) {
    options.smoke = smoke;
  }
  if (const char* hold = std::getenv("KESTOV_DESKTOP_SMOKE_HOLD"); hold && std::string_view(hold) == "1") {
    options.smoke_hold = true;
  }
  if (const char* trace = std::getenv("KESTOV_DESKTOP_TRACE"); trace && std::string_view(trace) == "1") {
    options.trace = true;
  }
  kestov::desktop::prepare_shell(options);
  try {
    // Declared in this order so they go in the reverse one: the runtime's threads are joined
    // before the state and the store they use are released.
    kestov::desktop::State state;
    kestov::secrets::Keychain keychain;
    kestov::Runtime runtime;
    auto status = kestov::desktop::run_shell(state, keychain, runtime, options);
    runtime.stop();
    if (!status) {
      fmt::print(stderr, "error while running Kestov: {}\n", to_string(status.error()));
      return 1;
    }
    return *status;
  } catch (const std::exception& failure) {
    fmt::print(stderr, "error while running Kestov: {}\n", failure.what());
    return 1;
  }
}
