#include "export.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "interchange/exporters.hpp"

namespace kestov {

boost::asio::awaitable<Command> export_main(Words words) {
  auto warnings = exporters::postman(words[1], words[2]);
  if (!warnings) co_return fail(std::move(warnings).error());
  for (const std::string& warning : *warnings) fmt::print(stderr, "warning: {}\n", warning);
  fmt::print(stdout, "wrote {}\n", words[2]);
  co_return Exit::Success;
}

}  // namespace kestov
