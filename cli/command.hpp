#pragma once
// What every subcommand body returns: success, failure (reported by the body's own output),
// or an error that start-up alone prints as "error: " and the text.

#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace kestov {

enum class Exit { Success, Failure };

using Command = Result<Exit>;

// The words of one command line; a body gets them all, its own word first.
using Words = std::span<const std::string>;

// The signature of every subcommand body.
using Body = boost::asio::awaitable<Command> (*)(Words words);

// A failure for output written on the way: Success when `passed`.
inline Exit exit_for(bool passed) { return passed ? Exit::Success : Exit::Failure; }

}  // namespace kestov
