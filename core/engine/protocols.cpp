// The table of request kinds and the sends it picks.
#include "engine/protocols.hpp"

#include <utility>

#include "engine/grpc.hpp"
#include "engine/http.hpp"
#include "engine/mcp.hpp"
#include "engine/sse.hpp"
#include "engine/subscribe.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov::protocols {
namespace {

// The whole call, channel set-up included, is bounded; the request's own time limit plays no
// part in it.
asio::awaitable<Result<http::Response>> send_grpc(const model::Request& request,
                                                  const env::Environment& context) {
  co_return co_await grpc::run(request, context, grpc::kCallTimeLimit);
}

// No time limit of its own: the MCP client bounds each of its exchanges.
asio::awaitable<Result<http::Response>> send_mcp(const model::Request& request,
                                                 const env::Environment& context) {
  co_return co_await mcp::call(request, context);
}

// A subscription never gets one answer, so nothing is sent.
asio::awaitable<Result<http::Response>> refuse_subscription(const model::Request&,
                                                            const env::Environment&) {
  co_return fail(Error::message(
      "a subscription stays open: use Connect in the app, or `kestov subscribe`"));
}

// A "WS" request takes this road too: its ws:// address fails in the HTTP client.
asio::awaitable<Result<http::Response>> send_http(const model::Request& request,
                                                  const env::Environment& context) {
  auto built = http::client(context, request);
  if (!built) co_return fail(std::move(built).error());
  auto prepared = co_await http::build(std::move(*built), request, context);
  if (!prepared) co_return fail(std::move(prepared).error());
  co_return co_await http::send_with(std::move(*prepared));
}

bool any(const model::Request&) { return true; }

// A row names only what its kind is taken for; every other use refuses it.
constexpr Protocol kTable[] = {
    {.kind = Kind::Grpc, .name = "gRPC", .method = "GRPC", .send = &send_grpc,
     .in_runs = true, .sent_for_agents = true},
    {.kind = Kind::Mcp, .name = "MCP", .method = "MCP", .send = &send_mcp, .in_runs = true},
    // A socket has no verdict for a run; its saved example is served like any other.
    {.kind = Kind::WebSocket, .name = "WebSocket", .method = "WS", .send = &send_http,
     .mocked = true},
    // Takes the HTTP road's uses, and its one-shot send refuses it.
    {.kind = Kind::Subscription, .name = "GraphQL subscription",
     .asks = &subscribe::is_subscription, .send = &refuse_subscription, .in_runs = true,
     .load_testable = true, .has_snippets = true, .in_postman = true, .mocked = true,
     .sent_for_agents = true},
    {.kind = Kind::EventStream, .name = "event stream", .asks = &sse::is_stream,
     .send = &send_http, .in_runs = true, .has_snippets = true, .in_postman = true,
     .mocked = true},
    {.kind = Kind::Http, .name = "HTTP", .asks = &any, .send = &send_http, .in_runs = true,
     .load_testable = true, .has_snippets = true, .in_postman = true, .mocked = true,
     .sent_for_agents = true},
};

bool matches(const Protocol& row, const model::Request& request) {
  if (!row.method.empty()) return request.method == row.method;
  return marked_by(request.method) == nullptr && row.asks(request);
}

}  // namespace

std::span<const Protocol> rows() { return kTable; }

const Protocol& of(const model::Request& request) {
  for (const Protocol& row : kTable) {
    if (matches(row, request)) return row;
  }
  std::unreachable();  // the last row takes every request
}

const Protocol* marked_by(std::string_view method) {
  for (const Protocol& row : kTable) {
    if (!row.method.empty() && row.method == method) return &row;
  }
  return nullptr;
}

bool allows(const model::Request& request, bool Protocol::*column) {
  for (const Protocol& row : kTable) {
    if (matches(row, request) && !(row.*column)) return false;
  }
  return true;
}

}  // namespace kestov::protocols
