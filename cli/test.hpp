#pragma once
// `kestov test <folder>`: a folder run as a test suite, with console, JUnit and HTML reports.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"
#include "cli/options.hpp"

namespace kestov {

// The body of `test`: the folder is the second word, the flags follow it.
boost::asio::awaitable<Command> test_main(Words words);

// One collection test run of `folder` (as typed) with parsed `options`; the monitor calls it
// again on every cycle. Success when every executed request passed.
boost::asio::awaitable<Command> test(std::string folder, Options options);

}  // namespace kestov
