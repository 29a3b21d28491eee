/*
 * Builds the inputs of a run from a command's arguments, in layers. The readers take values out of
 * `Args` and stop at the first failure, so their order decides which error the user sees. The
 * builders then join those values with the managed state: `folder_session` extends
 * `approved_session`, while `filled_with_token` extends `filled`, which extends `prepared`. A step
 * added to a lower layer therefore reaches those above it.
 */
#include "desktop/context.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "base/decode.hpp"
#include "engine/oauth.hpp"

namespace kestov::desktop {
namespace {

Result<runner::Map> globals_from(const tree::Node& node) {
  if (auto mapping = decode::expect_mapping(node, "a map"); !mapping) {
    return fail(std::move(mapping).error());
  }
  runner::Map out;
  for (const tree::Entry& entry : node.entries) {
    auto value = decode::text(entry.value);
    if (!value) return fail(std::move(value).error());
    // Of a name given twice the last value counts: "1" and then "2" for the same name leaves "2".
    out.insert_or_assign(entry.key.text, std::move(*value));
  }
  return out;
}

}  // namespace

// When `changes` fails, `send` already holds the new globals, so a caller should drop it on
// failure, as `run_context` does.
Result<void> read_globals_and_changes(Args& args, SendContext& send) {
  auto globals = args.required("globals", globals_from);
  if (!globals) return fail(std::move(globals).error());
  send.globals = std::move(*globals);
  auto changes = args.required("changes", script::changes_from_tree);
  if (!changes) return fail(std::move(changes).error());
  send.changes = std::move(*changes);
  return {};
}

Result<SendContext> run_context(Args& args) {
  SendContext send;
  auto env = args.optional_text("env");
  if (!env) return fail(std::move(env).error());
  send.env = std::move(*env);
  auto read = read_globals_and_changes(args, send);
  if (!read) return fail(std::move(read).error());
  return send;
}

Result<RequestContext> request_context(Args& args) {
  auto request = args.request("request");
  if (!request) return fail(std::move(request).error());
  auto send = send_context(args);
  if (!send) return fail(std::move(send).error());
  return RequestContext{std::move(*request), std::move(*send)};
}

Result<RequestContext> saved_context(Args& args) {
  auto request = request_context(args);
  if (!request) return fail(std::move(request).error());
  auto path = args.optional_text("path");
  if (!path) return fail(std::move(path).error());
  request->path = std::move(*path);
  return request;
}

Result<std::vector<std::string>> approved(Args& args) {
  return args.required("approved", [](const tree::Node& node) {
    return decode::list(node, decode::text);
  });
}

runner::Session approved_session(Context& context, const SendContext& send,
                                 std::vector<std::string> approved) {
  runner::Session out = session(context, send);
  // Replaces whatever list `session` set; the two are not merged.
  out.approved = std::move(approved);
  return out;
}

Result<runner::Session> folder_session(Context& context, const SendContext& send,
                                       std::vector<std::string> approved) {
  // Fetched before the session is built, so a jar that cannot be had ends the call early.
  auto shared = jar(context, send.dir);
  if (!shared) return fail(std::move(shared).error());
  runner::Session out = approved_session(context, send, std::move(approved));
  // Takes the place of the session's own jar, so cookies set during the run land in the one other
  // commands of this folder use.
  out.cookies = std::move(*shared);
  return out;
}

Result<runner::Runnable> prepared(Context& context, RequestContext request,
                                  std::vector<std::string> approved) {
  // The qualifier is needed: inside its own initializer a plain `settings` would name the
  // variable, not the function. The call also has to come before `request` is moved from below.
  runner::Settings settings = desktop::settings(context, request.send);
  settings.approved = std::move(approved);
  // The window's rule, as in `session`: the open folder is the collection root of every send.
  const std::optional<std::filesystem::path> dir(request.send.dir);
  return runner::prepare(context.secrets,
                         {std::move(request.request), dir, std::move(request.path)}, settings);
}

Result<Filled> filled(Context& context, RequestContext request,
                      std::vector<std::string> approved) {
  auto ready = prepared(context, std::move(request), std::move(approved));
  if (!ready) return fail(std::move(ready).error());
  // Works on the prepared request rather than the one passed in, so variables that came with the
  // folder settings are covered too.
  auto environment = runner::variables(ready->session, ready->request);
  if (!environment) return fail(std::move(environment).error());
  return Filled{std::move(ready->request), std::move(*environment)};
}

boost::asio::awaitable<Result<Filled>> filled_with_token(Context& context, RequestContext request,
                                                         std::vector<std::string> approved) {
  auto ready = filled(context, std::move(request), std::move(approved));
  if (!ready) co_return fail(std::move(ready).error());
  // `ready` lives in this coroutine's frame, so its request and environment stay in place while
  // `attach` is suspended. `context` is a reference and must outlive the whole wait.
  auto attached = co_await oauth::attach(ready->request, ready->environment, context.secrets);
  if (!attached) co_return fail(std::move(attached).error());
  co_return std::move(*ready);
}

}  // namespace kestov::desktop
