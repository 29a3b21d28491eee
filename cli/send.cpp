/*
 * Sends a request built wholly from the command line: method and address words first, then flags
 * that fill in the request and its environment. Nothing is sent unless all flags parse.
 */
#include "cli/send.hpp"

#include <string>

#include "cli/options.hpp"
#include "cli/render.hpp"
#include "engine/http.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov {

Result<void> parse_flags(Words words, model::Request& request, env::Environment& environment) {
  return flag_pairs(words, [&](std::string_view flag, const std::string& value) -> Result<bool> {
    if (flag == "-H") {
      auto header = header_flag(value);
      if (!header) return fail(std::move(header).error());
      request.headers.push_back(std::move(*header));
    } else if (flag == "-d") {
      // A repeated -d replaces the body, whereas each -H adds another header.
      request.body = value;
    } else if (flag == "-e") {
      auto pair = assignment(value);
      if (!pair) return fail(std::move(pair).error());
      // A later -e with the same name wins.
      environment.values.insert_or_assign(std::move(pair->first), std::move(pair->second));
    } else {
      // Makes `flag_pairs` report the flag as unknown.
      return false;
    }
    return true;
  });
}

boost::asio::awaitable<Command> send_main(Words words) {
  model::Request request = model::Request::make(words[1], words[2]);
  env::Environment environment = env::Environment::make();
  auto flagged = parse_flags(words.subspan(3), request, environment);
  if (!flagged) co_return fail(std::move(flagged).error());
  auto response = co_await http::send(request, environment);
  if (!response) co_return fail(std::move(response).error());
  print_response(*response);
  // The response is printed whatever its status; 399 still counts as success and 400 does not.
  co_return exit_for(response->status < 400);
}

}  // namespace kestov
