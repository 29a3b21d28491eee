#pragma once
// GraphQL subscriptions: which requests are subscriptions (the HTTP road refuses them).

namespace kestov::model { struct Request; }

namespace kestov::subscribe {

// Whether the stored (not interpolated) GraphQL query starts with the word "subscription",
// comments and blank lines skipped. "GRPC", "MCP" and "WS" requests never are.
bool is_subscription(const model::Request& request);

}  // namespace kestov::subscribe
