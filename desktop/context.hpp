#pragma once
// The request context: the arguments every command that runs or inspects a request takes with
// one meaning. `request` is the request as the interface edited it; `globals`, `changes`, `dir`
// (or null) and `env` (or null) are the send context of jars.hpp; `path` (or null), where a
// command takes it, is the request's file in `dir`, whose folder settings the command applies
// itself (without it, `request` goes as passed); `approved`, where a command takes it, lists
// the approval keys the user granted. Each command builds a fresh run session from them per
// call.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/dispatcher.hpp"
#include "desktop/jars.hpp"
#include "model/request.hpp"
#include "runs/prepare.hpp"
#include "runs/runner.hpp"
#include "workspace/env.hpp"

namespace kestov::desktop {

struct RequestContext {
  model::Request request;
  SendContext send;
  std::optional<std::string> path = {};  // read only by the commands that take it
};

// The two send-context keys every send context reads, one after the other, into `send`:
// `globals` (an object of name to string), then `changes` (`environment` and `globals`, each
// name to string or null, either may be left out).
[[nodiscard]] Result<void> read_globals_and_changes(Args& args, SendContext& send);

// The send context of the commands that run saved requests of a folder, but for its `dir`,
// which the caller reads first and sets: reads `env` (or null), `globals` and `changes`, in
// that order.
[[nodiscard]] Result<SendContext> run_context(Args& args);

// Reads `request`, `globals`, `changes`, `dir` and `env`, in that order.
[[nodiscard]] Result<RequestContext> request_context(Args& args);
// The same, then `path` (or null, or left out).
[[nodiscard]] Result<RequestContext> saved_context(Args& args);
// Reads `approved`: an array of strings, required.
[[nodiscard]] Result<std::vector<std::string>> approved(Args& args);

// A run session for `send` (see `session`) whose approval list is `approved`. Its cookie jar is
// its own, new and empty: cookies set during the command are dropped with it.
runner::Session approved_session(Context& context, const SendContext& send,
                                 std::vector<std::string> approved);
// The same with the folder's shared jar (`jar` of `send.dir`) in place of its own, for the
// commands that keep cookies; fails only when the jar cannot be had.
[[nodiscard]] Result<runner::Session> folder_session(Context& context, const SendContext& send,
                                                     std::vector<std::string> approved);

// The request as the command runs it, with the folder settings above `path` in `dir` applied
// when both are given, and its run session (see `session`) with `approved` as its approvals.
// Fails when `path` leads out of `dir` or a folder settings file cannot be read.
[[nodiscard]] Result<runner::Runnable> prepared(Context& context, RequestContext request,
                                                std::vector<std::string> approved = {});

// A request ready to go out without a script run: its folder settings applied (see
// `prepared`) and the environment its variables are filled from.
struct Filled {
  model::Request request;
  env::Environment environment;
};

// `prepared`, then the request's environment without running any script: the environment's
// values with the recorded changes, the globals, the collection root, and `approved` as its
// approvals. Fails as `prepared` does, when the environment file cannot be read or when a
// secret the request uses has no value.
[[nodiscard]] Result<Filled> filled(Context& context, RequestContext request,
                                    std::vector<std::string> approved = {});

// `filled`, then the access token of a browser login put into the environment when the
// request's auth is `oauth2code` (refreshed first when it is about to expire).
[[nodiscard]] boost::asio::awaitable<Result<Filled>> filled_with_token(
    Context& context, RequestContext request, std::vector<std::string> approved = {});

}  // namespace kestov::desktop
