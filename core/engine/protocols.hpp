#pragma once
// The kinds of saved request and what each one is taken for: one row per kind, so a caller asks
// the table ("may a load test send it?") instead of comparing method words itself.

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace kestov::env { struct Environment; }
namespace kestov::http { struct Response; }
namespace kestov::model { struct Request; }

namespace kestov::protocols {

namespace asio = boost::asio;

// In the table's order, which is the order of recognition.
enum class Kind { Grpc, Mcp, WebSocket, Subscription, EventStream, Http };

// One send of a request of the kind; the request and the context must outlive it.
using Send = asio::awaitable<Result<http::Response>> (*)(const model::Request& request,
                                                         const env::Environment& context);

// A row; what it leaves unset, its kind is not taken for.
struct Protocol {
  Kind kind;
  std::string_view name;  // how a person calls it
  // The method that marks a request of this kind, compared exactly (no trimming, case kept);
  // empty for the kinds that a request of an HTTP method asks for by its content.
  std::string_view method = {};
  // For the rows without a method word: whether the request asks for this kind.
  bool (*asks)(const model::Request& request) = nullptr;
  Send send;                     // what `http::send` does with it
  bool in_runs = false;          // a collection run sends it
  bool load_testable = false;    // a load test may send it
  bool has_snippets = false;     // code snippets are written for it
  bool in_postman = false;       // Postman's collection format can hold it
  bool mocked = false;           // its saved example is served by the mock server
  bool sent_for_agents = false;  // the MCP server sends it for an agent
};

// The rows are tried in the order of `Kind`: the method-marked kinds first, then what a request
// of an HTTP method may ask for (a subscription before an event stream), then plain HTTP.

// Every row, in the order of recognition; desktop/protocol.json describes them for the page.
std::span<const Protocol> rows();

// The protocol `request` speaks, which picks how it is sent: the first row that it matches.
const Protocol& of(const model::Request& request);

// The row whose method word is exactly `method`, or null when `method` is an HTTP method.
const Protocol* marked_by(std::string_view method);

// Whether every row that `request` matches has `column` set. A request of an HTTP method may
// match several rows (a subscription that also accepts an event stream), and a rule that one
// of them refuses refuses the request.
bool allows(const model::Request& request, bool Protocol::*column);

}  // namespace kestov::protocols
