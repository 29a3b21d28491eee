#pragma once
// `grpc_methods`: the methods a gRPC request can call, from its .proto file or the server's
// reflection, each with its call shape and a sample input to edit and send.

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::methods {

Body grpc_methods(Context& context, Args args);

}  // namespace kestov::desktop::methods
