#include "desktop/account.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "engine/http.hpp"
#include "team/cloud.hpp"
#include "workspace/secrets.hpp"

namespace kestov::desktop::account {
namespace {

using Value = nlohmann::json;

constexpr std::string_view kSignInAgain = "sign in again";

Result<Value> any_value(const tree::Node& node) { return json::to_value(node); }

// Paths the interface may call: under /api/, with nothing that could leave that folder or
// add a query or fragment the server would read apart from the path. The rule holds for the
// path as the URL reader sends it: that reader takes "%2e" in either case for a dot and drops
// tabs and line breaks, so "/api/%2e%2e/admin" or "/api/.<tab>./admin" would reach "/admin".
bool account_path(std::string_view path) {
  if (path.size() < 5 || !path.starts_with("/api/")) return false;
  if (path.find_first_of("#?\\\t\n\r") != std::string_view::npos) return false;
  std::string dots;
  dots.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && path[i + 1] == '2' &&
        (path[i + 2] == 'e' || path[i + 2] == 'E')) {
      dots += '.';
      i += 2;
    } else {
      dots += path[i];
    }
  }
  return dots.find("..") == std::string::npos;
}

// The `token` member of a reply, when it is a string.
std::optional<std::string> token_of(const Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto token = reply.find("token");
  if (token == reply.end() || !token->is_string()) return std::nullopt;
  return token->get<std::string>();
}

// The reply as an answer, its members in the byte order they have; linear in its size however
// many members an object has. Its texts are taken, not copied.
Json ordered(Value&& value) {
  switch (value.type()) {
    case Value::value_t::object: {
      Json out = Json::object();
      // The keys are distinct already, so each member goes straight to the end of the ordered
      // map's list: the map's own insert looks through every member first, which makes a
      // large object quadratic.
      auto& members =
          static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
      members.reserve(value.size());
      for (auto member = value.begin(); member != value.end(); ++member) {
        members.emplace_back(member.key(), ordered(std::move(member.value())));
      }
      return out;
    }
    case Value::value_t::array: {
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(value.size());
      for (Value& item : value) items.push_back(ordered(std::move(item)));
      return out;
    }
    case Value::value_t::string: return std::move(value.get_ref<std::string&>());
    case Value::value_t::boolean: return value.get<bool>();
    case Value::value_t::number_integer: return value.get<std::int64_t>();
    case Value::value_t::number_unsigned: return value.get<std::uint64_t>();
    case Value::value_t::number_float: return value.get<double>();
    case Value::value_t::binary:  // no JSON text reads as one
    case Value::value_t::null:
    case Value::value_t::discarded: break;
  }
  return nullptr;
}

}  // namespace

Body account_sign_in(Context& context, Args args) {
  auto given = args.read(arg::text("server"), arg::text("email"), arg::text("password"),
                         arg::optional_text("name"), arg::text("invite"));
  if (!given) co_return fail(std::move(given).error());
  const auto& [server, email, password, name, invite] = *given;
  auto origin = cloud::check_url(server);
  if (!origin) co_return fail(std::move(origin).error());

  const std::string path = name ? "/api/signup" : "/api/login";
  Value body = {{"email", email}, {"invite", invite}, {"name", name.value_or("")},
               {"password", password}};
  std::optional<Value> sent = std::move(body);
  std::string method = "POST";
  std::optional<std::string> no_token;
  auto call = cloud::request(std::move(no_token), *origin, path, std::move(sent), method);
  auto reply = co_await std::move(call);
  if (!reply) co_return fail(std::move(reply).error());
  auto token = token_of(*reply);
  if (!token) co_return fail(Error::message("the server sent no session"));
  auto stored = context.secrets.set(cloud::token_account(*origin), *token);
  if (!stored) co_return fail(std::move(stored).error());
  co_return Json(*origin);
}

Body account_sign_out(Context& context, Args args) {
  auto server = args.text("server");
  if (!server) co_return fail(std::move(server).error());
  auto origin = cloud::check_url(*server);
  if (!origin) co_return fail(std::move(origin).error());
  const std::string account = cloud::token_account(*origin);
  auto token = context.secrets.get(account);
  if (!token) co_return fail(std::move(token).error());
  if (!*token) co_return Json(nullptr);
  // The server is told when it can be reached; signing out here never waits on its answer
  // being good, so a server that is gone or broken cannot keep the user signed in.
  std::optional<Value> empty = Value::object();
  std::string path = "/api/logout", method = "POST";
  auto call = cloud::request(*token, *origin, path, std::move(empty), method);
  auto told = co_await std::move(call);
  (void)told;
  auto removed = context.secrets.remove(account);
  if (!removed) co_return fail(std::move(removed).error());
  co_return Json(nullptr);
}

Body account_call(Context& context, Args args) {
  auto given = args.read(arg::text("server"), arg::text("method"), arg::text("path"),
                         arg::optional("body", any_value));
  if (!given) co_return fail(std::move(given).error());
  auto& [server, method, path, body] = *given;
  auto origin = cloud::check_url(server);
  if (!origin) co_return fail(std::move(origin).error());
  if (!account_path(path)) co_return fail(Error::message("not an account call"));
  // A method is an HTTP token, the same rule as a header name.
  if (method.empty() || !http::check_header(method, "")) co_return fail(Error::method(method));

  const std::string account = cloud::token_account(*origin);
  auto token = context.secrets.get(account);
  if (!token) co_return fail(std::move(token).error());
  if (!*token) co_return Json(nullptr);
  auto call = cloud::request(*token, *origin, path, std::move(body), method);
  auto reply = co_await std::move(call);
  if (!reply) {
    if (reply.error().kind() != Error::Kind::Message || to_string(reply.error()) != kSignInAgain) {
      co_return fail(std::move(reply).error());
    }
    auto removed = context.secrets.remove(account);
    if (!removed) co_return fail(std::move(removed).error());
    co_return Json(nullptr);
  }
  if (path == "/api/password") {
    // A new password ends the old sessions; the reply's new token replaces the stored one and
    // is never handed to the interface.
    if (auto fresh = token_of(*reply)) {
      auto stored = context.secrets.set(account, *fresh);
      if (!stored) co_return fail(std::move(stored).error());
    }
    co_return Json::object();
  }
  // Sorted as the reply was read: the members of a free-form value in byte order.
  co_return ordered(std::move(*reply));
}

Result<Json> account_sync_url(Context&, Args& args) {
  auto given = args.read(arg::text("server"), arg::text("team"));
  if (!given) return fail(std::move(given).error());
  const auto& [server, team] = *given;
  auto address = cloud::sync_url(server, team);
  if (!address) return fail(std::move(address).error());
  return Json(std::move(*address));
}

}  // namespace kestov::desktop::account
