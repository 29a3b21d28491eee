// Sending a saved request by its kind.
#include "engine/http.hpp"

#include "engine/protocols.hpp"

namespace kestov::http {

asio::awaitable<Result<Response>> send(const model::Request& request,
                                       const env::Environment& context) {
  return protocols::of(request).send(request, context);
}

}  // namespace kestov::http
