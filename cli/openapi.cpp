#include "cli/openapi.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/error.hpp"
#include "interchange/openapi.hpp"
#include "interchange/source.hpp"

namespace kestov {

boost::asio::awaitable<Command> openapi_main(Words words) {
  // The same size cap and encodings an import accepts.
  auto text = source::read_text(words[1]);
  // The system's own words ("No such file or directory ..."), without the kind in front.
  if (!text) co_return fail(Error::message(text.error().payload()));
  const openapi::Check result = openapi::check(*text);
  for (const std::string& line : result.operations) fmt::print(stdout, "{}\n", line);
  std::fflush(stdout);
  for (const std::string& line : result.problems) fmt::print(stderr, "problem: {}\n", line);
  for (const std::string& line : result.warnings) fmt::print(stderr, "warning: {}\n", line);
  co_return exit_for(result.problems.empty());
}

}  // namespace kestov
