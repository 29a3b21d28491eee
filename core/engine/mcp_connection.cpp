// One open MCP connection: the JSON-RPC messages, the exchange of a request for its answer
// under a time limit, and the handshake, modern mode ("server/discover") first with the classic
// "initialize" as the fallback.
#include "engine/mcp_connection.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov::mcp {
namespace {

using nlohmann::json;
using namespace boost::asio::experimental::awaitable_operators;

// Limits too large for the clock run without one.
bool representable(std::chrono::milliseconds limit) {
  // Zero and negative limits also mean no limit. A hundred years is about 3.15e18 nanoseconds,
  // which leaves room in a signed 64-bit count (about 9.2e18) for the clock's current reading.
  return limit.count() > 0 && limit < std::chrono::hours(24 * 365 * 100);
}

// Runs `task` under `limit`; nothing when the limit passed first.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> task,
                                         std::chrono::milliseconds limit) {
  if (!representable(limit)) co_return co_await std::move(task);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever side finishes first cancels the other, so a task that overruns is not left running
  // against the connection. Index 0 is the task, index 1 the timer.
  auto raced = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// A member of another type is treated as absent, so callers need no type check of their own. The
// text is a copy and may outlive `object`.
std::optional<std::string> string_member(const json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

const json& member(const json& object, std::string_view name) {
  static const json null;
  if (!object.is_object()) return null;
  const auto found = object.find(name);
  return found == object.end() ? null : *found;
}

// The name comes from the server's schema and becomes part of a header name, so a space, colon or
// line break must not get through. The unsigned char matters: isalnum is undefined for negative
// values.
bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '-') return false;
  }
  return true;
}

// The request must have an "id", as at() throws without one; local_exchange() checks that first.
// The id is echoed unchanged, whatever its type, so the server can match the reply.
json server_reply(const json& request) {
  if (member(request, "method") == "ping") {
    return {{"id", request.at("id")}, {"jsonrpc", "2.0"}, {"result", json::object()}};
  }
  return {{"error", {{"code", -32601}, {"message", "not supported"}}},
          {"id", request.at("id")},
          {"jsonrpc", "2.0"}};
}

}  // namespace

std::string header_value(std::string_view text) {
  // Text that already begins with the marker is encoded too, or the receiver would take it for an
  // encoded value and decode it.
  bool plain = !text.starts_with("=?base64?");
  for (unsigned char c : text) plain = plain && c >= 0x20 && c <= 0x7E;
  // HTTP drops white space around a header value, so " a" must be encoded to arrive intact while
  // "a b" goes as it is. The empty test guards front() and back().
  if (plain && !text.empty() && (text.front() == ' ' || text.back() == ' ')) plain = false;
  if (plain) return std::string(text);
  return fmt::format("=?base64?{}?=", crypto::base64(text));
}

// A property "region" with "x-mcp-header": "Region" and the argument "eu" gives "mcp-param-Region:
// eu". Properties with no such name, or an unusable one, are passed over without an error.
http::Headers argument_headers(const json& schema, const json& arguments) {
  http::Headers out;
  const json& properties = member(schema, "properties");
  if (!properties.is_object()) return out;
  for (const auto& [name, property] : properties.items()) {
    const auto header = string_member(property, "x-mcp-header");
    if (!header || !header_name_ok(*header)) continue;
    const json& argument = member(arguments, name);
    std::string value;
    if (argument.is_string()) {
      value = argument.get<std::string>();
    } else if (argument.is_boolean() || argument.is_number()) {
      // Gives the JSON spelling, such as true or 5. Null, absent, array and object arguments get
      // no header.
      value = argument.dump();
    } else {
      continue;
    }
    out.emplace_back(fmt::format("mcp-param-{}", *header), header_value(value));
  }
  return out;
}

json client_info() { return {{"name", "kestov"}, {"version", "0.1.0"}}; }

// Modern mode has no "initialize" step to settle these facts once, so exchange() attaches them to
// each request it sends in that mode.
json meta(std::string_view version) {
  return {{"io.modelcontextprotocol/clientCapabilities", json::object()},
          {"io.modelcontextprotocol/clientInfo", client_info()},
          {"io.modelcontextprotocol/protocolVersion", version}};
}

json request_message(std::uint64_t id, std::string_view method, json params) {
  return {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

// The pointer is borrowed: the connection keeps ownership, and close() destroys the process behind
// it.
Result<Process*> Connection::process() {
  if (auto* local = std::get_if<std::unique_ptr<Process>>(&transport_)) return local->get();
  return kestov::fail(mcp::fail("not a local server"));
}

void Connection::name_server(const json& info) {
  const auto name = string_member(info, "name");
  if (!name) return;
  // Without a version the text ends in a blank, which response() trims off.
  server_ = fmt::format("{} {}", *name, string_member(info, "version").value_or(""));
}

// Returns false without changing any member unless the modern version is among those offered, so a
// handshake can try an answer here and still fall back to classic mode. An error answer has no
// result and so gives false.
bool Connection::modern_from(const json& answer) {
  const json& result = member(answer, "result");
  const json& versions = member(result, "supportedVersions");
  if (!versions.is_array()) return false;
  bool offered = false;
  for (const json& v : versions) offered = offered || v == kModernVersion;
  if (!offered) return false;
  modern_ = true;
  version_ = kModernVersion;
  name_server(member(member(result, "_meta"), "io.modelcontextprotocol/serverInfo"));
  capabilities_ = member(result, "capabilities");
  return true;
}

asio::awaitable<Result<json>> Connection::local_exchange(Process& process, const json& message,
                                                         std::uint64_t id) {
  if (auto written = co_await process.write(message); !written) {
    co_return kestov::fail(std::move(written).error());
  }
  // Reads until the answer with this id arrives, passing over notifications and answers to other
  // ids. The loop has no time limit of its own; exchange() puts one around it.
  for (;;) {
    auto read = co_await process.read();
    if (!read) co_return kestov::fail(std::move(read).error());
    if (answers(*read, id)) co_return std::move(*read);
    // A message with both an id and a method is a request from the server. It is answered at once,
    // because the server may wait for that reply before finishing ours.
    if (read->contains("id") && member(*read, "method").is_string()) {
      if (auto replied = co_await process.write(server_reply(*read)); !replied) {
        co_return kestov::fail(std::move(replied).error());
      }
    }
  }
}

asio::awaitable<Result<json>> Connection::exchange(std::string_view method, json params,
                                                   std::chrono::milliseconds limit,
                                                   const http::Headers& extra) {
  // Incremented before use, so the first exchange after a local handshake, which used up 1 and 2,
  // has id 3.
  const std::uint64_t id = ++next_id_;
  if (modern_ && params.is_object()) params["_meta"] = meta(version_);
  // Read before `params` is moved into the message. Tools and prompts are addressed by "name",
  // resources by "uri".
  std::optional<std::string> target = string_member(params, "name");
  if (!target) target = string_member(params, "uri");
  const json message = request_message(id, method, std::move(params));
  http::Headers headers = extra;
  const auto timed_out = [&] {
    // The cast drops fractions: a limit of 1500 ms is reported as 1 s.
    return kestov::fail(mcp::fail(fmt::format(
        "no answer to {} within {} s", method,
        std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
  };
  if (auto* web = std::get_if<Web>(&transport_)) {
    headers.emplace_back("mcp-protocol-version", version_);
    if (modern_) {
      headers.emplace_back("mcp-method", std::string(method));
      if (target && (method == "tools/call" || method == "resources/read" ||
                     method == "prompts/get")) {
        headers.emplace_back("mcp-name", header_value(*target));
      }
    }
    // The transfer's own limit is a little longer, so the race below reports the time limit.
    const auto transfer_limit = representable(limit) ? limit + std::chrono::seconds(1) : limit;
    // Three failures are told apart below: an empty optional means the time ran out, an error
    // inside it means the transfer failed, and a reply without an answer means the server sent
    // HTTP but no matching message.
    auto posted = co_await within(post(*web, message, headers, transfer_limit), limit);
    if (!posted) co_return timed_out();
    if (!*posted) co_return kestov::fail(std::move(*posted).error());
    Reply& reply = **posted;
    if (!reply.answer) {
      co_return kestov::fail(
          mcp::fail(fmt::format("HTTP {} with no answer: {}", reply.status, reply.text)));
    }
    co_return std::move(*reply.answer);
  }
  Process& local = *std::get<std::unique_ptr<Process>>(transport_);
  auto answered = co_await within(local_exchange(local, message, id), limit);
  if (!answered) co_return timed_out();
  co_return std::move(*answered);
}

// Both handshakes must set `version_` to the classic default before calling this, as it stays in
// force when the server names no version. Otherwise the server's choice replaces it, even if it
// differs from the one proposed.
asio::awaitable<Result<void>> Connection::finish_classic(const json& answer) {
  if (const auto refused = string_member(member(answer, "error"), "message")) {
    co_return kestov::fail(mcp::fail(fmt::format("the server refused to start: {}", *refused)));
  }
  const json& result = member(answer, "result");
  if (const auto version = string_member(result, "protocolVersion")) version_ = *version;
  name_server(member(result, "serverInfo"));
  capabilities_ = member(result, "capabilities");
  // A notification carries no id, so no answer is awaited; only a failure to deliver it is
  // reported.
  const json notification = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  if (auto* web = std::get_if<Web>(&transport_)) {
    http::Headers version_header;
    version_header.emplace_back("mcp-protocol-version", version_);
    auto posted = co_await post(*web, notification, version_header, http::kMaxTimeLimit);
    if (!posted) co_return kestov::fail(std::move(posted).error());
    co_return Result<void>{};
  }
  co_return co_await std::get<std::unique_ptr<Process>>(transport_)->write(notification);
}

asio::awaitable<Result<void>> Connection::web_handshake() {
  // Set before the server has agreed, because exchange() reads both to add the "_meta" member and
  // the modern headers to the discovery request itself.
  modern_ = true;
  version_ = kModernVersion;
  auto discovered = co_await exchange("server/discover", json::object(), waits().web_handshake);
  // A timeout or failed transfer is not final: an older server may simply not know this method, so
  // the classic handshake is tried next.
  if (discovered) {
    if (modern_from(*discovered)) co_return Result<void>{};
    const json& error = member(*discovered, "error");
    const json& code = member(error, "code");
    if (code.is_number_integer() && code.get<std::int64_t>() == -32022) {
      // The list is searched as text: ["2025-06-18"] lets the classic attempt go ahead, while a
      // list with no 2024 or 2025 version ends here, since "initialize" would be refused as well.
      const std::string supported = member(member(error, "data"), "supported").dump();
      if (supported.find("2025-") == std::string::npos &&
          supported.find("2024-") == std::string::npos) {
        co_return kestov::fail(mcp::fail(fmt::format("the server only speaks {}", supported)));
      }
    }
  }
  modern_ = false;
  version_ = kClassicVersion;
  const json initialize = request_message(
      ++next_id_, "initialize",
      {{"capabilities", json::object()},
       {"clientInfo", client_info()},
       {"protocolVersion", kClassicVersion}});
  Web& web = std::get<Web>(transport_);
  const auto limit = waits().web_handshake;
  // Posted directly rather than through exchange(), which hands back the answer alone; the session
  // in the reply is needed too.
  auto posted = co_await within(post(web, initialize, {}, limit + std::chrono::seconds(1)), limit);
  if (!posted) co_return kestov::fail(mcp::fail("the server did not answer"));
  if (!*posted) co_return kestov::fail(std::move(*posted).error());
  Reply& reply = **posted;
  // Stored before finish_classic() posts its notification, and kept so that close() can end the
  // session.
  web.session = reply.session;
  if (!reply.answer) {
    co_return kestov::fail(
        mcp::fail(fmt::format("not an MCP server? HTTP {}: {}", reply.status, reply.text)));
  }
  co_return co_await finish_classic(*reply.answer);
}

// Discovery is sent first and given a short wait. A program that stays silent or offers no modern
// version then gets "initialize" over the same pipe, so the answer to either message may arrive
// afterwards.
asio::awaitable<Result<void>> Connection::local_handshake() {
  Process& local = *std::get<std::unique_ptr<Process>>(transport_);
  const json discover =
      request_message(1, "server/discover", {{"_meta", meta(kModernVersion)}});
  const json initialize = request_message(
      2, "initialize",
      {{"capabilities", json::object()},
       {"clientInfo", client_info()},
       {"protocolVersion", kClassicVersion}});
  // The two messages above use fixed ids, so the counter is moved past them to keep later ids
  // distinct.
  next_id_ = 2;
  if (auto written = co_await local.write(discover); !written) {
    co_return kestov::fail(std::move(written).error());
  }
  // Silence leads on to the classic attempt, but a read error ends the handshake, as the program
  // can no longer be heard.
  auto first = co_await within(local.read(), waits().local_discover);
  if (first) {
    if (!*first) co_return kestov::fail(std::move(*first).error());
    if (answers(**first, 1) && modern_from(**first)) co_return Result<void>{};
  }
  if (auto written = co_await local.write(initialize); !written) {
    co_return kestov::fail(std::move(written).error());
  }
  // The lambda is kept in a named variable because its coroutine reads the capture from the
  // closure, which must live until the coroutine ends.
  const auto answer = [&local]() -> asio::awaitable<Result<json>> {
    for (;;) {
      auto read = co_await local.read();
      if (!read) co_return read;
      // A late discovery answer counts only if it has a result. An error for id 1 merely rejects
      // discovery, so the wait for the answer to "initialize" goes on.
      if (answers(*read, 2) || (answers(*read, 1) && read->contains("result"))) co_return read;
    }
  };
  auto found = co_await within(answer(), waits().local_handshake);
  if (!found) co_return kestov::fail(mcp::fail("the server did not answer"));
  if (!*found) co_return kestov::fail(std::move(*found).error());
  // Modern mode can still be chosen here. The answer to "initialize" may then arrive later, and
  // local_exchange() skips it because its id is 2.
  if (answers(**found, 1) && modern_from(**found)) co_return Result<void>{};
  modern_ = false;
  version_ = kClassicVersion;
  co_return co_await finish_classic(**found);
}

asio::awaitable<Result<void>> Connection::handshake() {
  if (web()) co_return co_await web_handshake();
  co_return co_await local_handshake();
}

// The connection returned has finished its handshake and is ready for exchange(). The caller owns
// it and should await close(), since a destructor cannot wait for a program to stop or a request
// to be sent.
asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::open(
    const model::Request& request, const env::Environment& context) {
  auto chosen = launch(request, context);
  if (!chosen) co_return kestov::fail(std::move(chosen).error());
  std::unique_ptr<Connection> connection;
  if (std::holds_alternative<WebLaunch>(*chosen)) {
    auto web = co_await prepare_web(request, context);
    if (!web) co_return kestov::fail(std::move(web).error());
    connection.reset(new Connection(std::move(*web)));
  } else {
    auto process = Process::start(std::get<ProcessLaunch>(*chosen), context,
                                  co_await asio::this_coro::executor);
    if (!process) co_return kestov::fail(std::move(process).error());
    connection.reset(new Connection(std::move(*process)));
  }
  // A failed handshake drops the connection, which kills a local program.
  if (auto shaken = co_await connection->handshake(); !shaken) {
    co_return kestov::fail(std::move(shaken).error());
  }
  co_return connection;
}

// Call it last: a local program is stopped and its object destroyed, so no exchange can follow. It
// returns nothing, and a failed goodbye does not alter the result the caller already holds.
asio::awaitable<void> Connection::close() {
  if (auto* local = std::get_if<std::unique_ptr<Process>>(&transport_)) {
    co_await (*local)->stop();
    local->reset();
    co_return;
  }
  Web& web = std::get<Web>(transport_);
  // Without a session the server holds nothing to be ended, so no request is sent.
  if (!web.session) co_return;
  http::BuiltRequest prepared;
  prepared.client = web.client;
  // A limit of its own keeps a slow server from holding back a finished result for long.
  prepared.client.timeout = waits().close_delete;
  // No accept or content type goes with it; its answer is not read.
  prepared.client.accept_any = false;
  prepared.client.max_body = kMaxReplyBytes;
  prepared.client.consumer = std::make_shared<http::Consumer>();
  prepared.method = "DELETE";
  prepared.address = web.url;
  prepared.headers.emplace_back("mcp-session-id", *web.session);
  for (const auto& pair : web.headers) prepared.headers.push_back(pair);
  // The session id came from the server and the others from the saved request. If any of them
  // fails the check, the whole DELETE is dropped without an error.
  for (const auto& [name, value] : prepared.headers) {
    if (!http::check_header(name, value)) co_return;
  }
  (void)co_await http::send_with(std::move(prepared));
}

}  // namespace kestov::mcp
