#pragma once
// The packaged configuration of kestov-desktop: what the window, the page's security policy
// and the application data folder are made of. Plain values, so the shell, the test host and
// the tests agree on them.

#include <string_view>

#include "workspace/secrets.hpp"

namespace kestov::desktop {

inline constexpr std::string_view kProductName = "Kestov";
inline constexpr std::string_view kVersion = "0.1.0";
// Names the application data folder; the same text as the keychain service, so both
// programs and the folder belong to one identity.
inline constexpr std::string_view kIdentifier = secrets::kService;

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Kestov";
inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 750;
inline constexpr int kWindowMinWidth = 760;
inline constexpr int kWindowMinHeight = 560;

// The scheme the window's page is served from: app://kestov/index.html. The page's own
// origin is the only one it may load from.
inline constexpr std::string_view kScheme = "app";
inline constexpr std::string_view kStartPage = "app://kestov/index.html";
inline constexpr std::string_view kIndex = "index.html";

// The page's policy, sent as a header with every answer of the app scheme. The message
// channel origin is the loopback name the interface may reach besides itself.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: "
    "http://ipc.localhost";

}  // namespace kestov::desktop
