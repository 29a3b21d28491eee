#pragma once
// `kestov flow <folder> <name>`: a saved flow run step by step, one line per executed step.

#include <boost/asio/awaitable.hpp>

#include "command.hpp"

namespace kestov::flow { struct Report; }

namespace kestov {

// The step lines of a flow report on standard output: verdict, request, status, time, then
// each problem indented.
void print_flow(const flow::Report& report);

boost::asio::awaitable<Command> flow_main(Words words);

}  // namespace kestov
