#pragma once
// Cookie jars and the send context. Each collection folder (the `dir` text exactly as the
// interface gives it, or absent for requests made without a folder) has one jar, shared in
// `Jars` for the rest of the program and kept in the application data folder under `cookies`;
// a jar's file is read the first time its folder is used and written after the commands that
// change it (cookies.hpp's among them). `session` turns the send context into the run session
// every send starts from.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/dispatcher.hpp"
#include "runs/runner.hpp"
#include "runs/script.hpp"

namespace kestov::cookies { class Jar; }
namespace kestov::runner { struct Settings; }

namespace kestov::desktop {

// The send context's arguments, without the request the sending command reads itself.
struct SendContext {
  std::optional<std::string> dir;
  std::optional<std::string> env;
  runner::Map globals;
  script::Changes changes;
};

// Reads `globals`, `changes`, `dir` (or null) and `env` (or null), in that order.
[[nodiscard]] Result<SendContext> send_context(Args& args);

// The session settings of `send`: its globals, changes and environment name, and a copy of the
// stored network settings (defaults while none were stored).
runner::Settings settings(Context& context, const SendContext& send);
// A new run session with those settings: `dir` as the collection folder, the environment `env`
// of `dir` only when both are given, a new empty jar. Reads no file.
runner::Session session(Context& context, const SendContext& send);

// <application data folder>/cookies/<jar_file::name(dir)>.
[[nodiscard]] Result<std::filesystem::path> jar_file(Context& context,
                                                     const std::optional<std::string>& dir);
// The folder's shared jar, read from its file on first use (with `Jars` held meanwhile).
[[nodiscard]] Result<std::shared_ptr<kestov::cookies::Jar>> jar(
    Context& context, const std::optional<std::string>& dir);
// Writes the folder's jar to its file whole; the jar in memory stays as it is on failure.
[[nodiscard]] Result<void> save_jar(Context& context, const std::optional<std::string>& dir);
// Saves the jar after requests have gone out: a file that cannot be written must not cost the
// user the answer, so its error's text comes back to travel beside it (nothing when saved).
[[nodiscard]] std::optional<std::string> unsaved_jar(Context& context,
                                                     const std::optional<std::string>& dir);
// Removes one cookie (a missing one is fine) and saves the jar either way.
[[nodiscard]] Result<void> remove_cookie(Context& context, const std::optional<std::string>& dir,
                                         std::string_view domain, std::string_view path,
                                         std::string_view name);

}  // namespace kestov::desktop
