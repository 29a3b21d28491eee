#pragma once
// `kestov run`: one saved request with its folder settings, environment and scripts.

#include <boost/asio/awaitable.hpp>

#include "command.hpp"

namespace kestov::runner {
struct Outcome;
struct Session;
}  // namespace kestov::runner

namespace kestov {

// Prints an outcome: script logs, the response lines, one line per test, the error, with the
// values the session read from the keychain masked in the test lines and the error; returns
// whether it passed.
bool show(const runner::Outcome& outcome, const runner::Session& session);

boost::asio::awaitable<Command> run_main(Words words);

}  // namespace kestov
