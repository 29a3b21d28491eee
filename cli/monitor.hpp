#pragma once
// `kestov monitor <folder> --every D [--webhook URL]`: `test` repeated on a timer, with an
// alert to the webhook whenever the result turns.

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"

namespace kestov {

// The body of `monitor`: the folder is the second word, the flags follow it. Returns only
// with an error; otherwise it runs until the process is stopped.
boost::asio::awaitable<Command> monitor_main(Words words);

}  // namespace kestov
