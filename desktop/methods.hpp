#pragma once
// `grpc_methods`: the methods a gRPC request can call, from its .proto file or the server's
// reflection, each with its call shape and a sample input to edit and send.

#include <boost/asio/awaitable.hpp>

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::commands {

boost::asio::awaitable<Result<Json>> grpc_methods(Context& context, Args args);

}  // namespace kestov::desktop::commands
