#include "desktop/jars.hpp"

#include <mutex>
#include <utility>

#include "desktop/context.hpp"
#include "desktop/state.hpp"
#include "engine/cookies.hpp"
#include "engine/jar_file.hpp"
#include "runs/prepare.hpp"

namespace kestov::desktop {

Result<SendContext> send_context(Args& args) {
  SendContext send;
  auto read = read_globals_and_changes(args, send);
  if (!read) return fail(std::move(read).error());
  auto dir = args.optional_text("dir");
  if (!dir) return fail(std::move(dir).error());
  send.dir = std::move(*dir);
  auto env = args.optional_text("env");
  if (!env) return fail(std::move(env).error());
  send.env = std::move(*env);
  return send;
}

runner::Settings settings(Context& context, const SendContext& send) {
  runner::Settings out{.env = send.env, .globals = send.globals, .changes = send.changes};
  std::lock_guard guard(context.state.network.lock);
  out.network = context.state.network.value.value_or(network::Network{});
  return out;
}

runner::Session session(Context& context, const SendContext& send) {
  // The window's rule: every send sees the open folder as its collection root, chosen
  // environment or not.
  const std::optional<std::filesystem::path> dir(send.dir);
  return runner::session_for(context.secrets, dir, dir, settings(context, send));
}

Result<std::filesystem::path> jar_file(Context& context, const std::optional<std::string>& dir) {
  auto data = context.host.data_dir();
  if (!data) return fail(std::move(data).error());
  return *data / "cookies" / kestov::jar_file::name(dir);
}

Result<std::shared_ptr<cookies::Jar>> jar(Context& context, const std::optional<std::string>& dir) {
  // Asked first even for a jar in memory: without a data folder no jar operation goes ahead.
  auto file = jar_file(context, dir);
  if (!file) return fail(std::move(file).error());
  std::lock_guard guard(context.state.jars.lock);
  auto& slot = context.state.jars.jars[dir];
  if (!slot) slot = kestov::jar_file::read(*file);
  return slot;
}

Result<void> save_jar(Context& context, const std::optional<std::string>& dir) {
  auto shared = jar(context, dir);
  if (!shared) return fail(std::move(shared).error());
  auto file = jar_file(context, dir);
  if (!file) return fail(std::move(file).error());
  // Most sends set no cookie: writing and flushing the same file again would cost each of
  // them two disk flushes. A jar changed in memory still goes out in full.
  auto text = kestov::jar_file::to_json(**shared);
  if (!text) return fail(std::move(text).error());
  {
    std::lock_guard guard(context.state.jars.lock);
    auto last = context.state.jars.written.find(dir);
    if (last != context.state.jars.written.end() && last->second == *text) return {};
  }
  if (auto saved = kestov::jar_file::write(*file, **shared); !saved) return saved;
  std::lock_guard guard(context.state.jars.lock);
  context.state.jars.written[dir] = std::move(*text);
  return {};
}

std::optional<std::string> unsaved_jar(Context& context, const std::optional<std::string>& dir) {
  if (auto saved = save_jar(context, dir); !saved) return error_text(saved.error());
  return std::nullopt;
}

Result<void> remove_cookie(Context& context, const std::optional<std::string>& dir,
                           std::string_view domain, std::string_view path,
                           std::string_view name) {
  auto shared = jar(context, dir);
  if (!shared) return fail(std::move(shared).error());
  (*shared)->remove(domain, path, name);
  return save_jar(context, dir);
}

}  // namespace kestov::desktop
