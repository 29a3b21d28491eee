#pragma once
// Which libcurl multi handle a context's HTTP sends run on. The process shares one; a context
// served by one thread can keep one of its own, so its sends never wait on another thread.

namespace boost::asio { class execution_context; }

namespace kestov::http {

// Sends awaited on `context` run on a multi handle of its own instead of the process's; its
// connections are kept for its sends alone and close when it ends. Call before its first send.
void own_transport(boost::asio::execution_context& context);

}  // namespace kestov::http
