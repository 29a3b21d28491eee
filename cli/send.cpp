#include "cli/send.hpp"

#include <string>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/render.hpp"
#include "engine/http.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

namespace kestov {

Result<void> parse_flags(Words words, model::Request& request, env::Environment& environment) {
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string& flag = words[i];
    if (i + 1 == words.size()) {
      return fail(Error::message(fmt::format("missing value for {}", flag)));
    }
    const std::string& value = words[i + 1];
    if (flag == "-H") {
      const auto colon = value.find(':');
      if (colon == std::string::npos) {
        return fail(Error::message("header must be 'Key: Value'"));
      }
      request.headers.push_back({std::string(text::trim(value.substr(0, colon))),
                                 std::string(text::trim(value.substr(colon + 1))), true});
    } else if (flag == "-d") {
      request.body = value;
    } else if (flag == "-e") {
      const auto equals = value.find('=');
      if (equals == std::string::npos) return fail(Error::message("env must be name=value"));
      environment.values.insert_or_assign(value.substr(0, equals), value.substr(equals + 1));
    } else {
      return fail(Error::message(fmt::format("unknown flag {}", flag)));
    }
  }
  return {};
}

boost::asio::awaitable<Command> send_main(Words words) {
  model::Request request = model::Request::make(words[1], words[2]);
  env::Environment environment = env::Environment::make();
  auto flagged = parse_flags(words.subspan(3), request, environment);
  if (!flagged) co_return fail(std::move(flagged).error());
  auto response = co_await http::send(request, environment);
  if (!response) co_return fail(std::move(response).error());
  print_response(*response);
  co_return exit_for(response->status < 400);
}

}  // namespace kestov
