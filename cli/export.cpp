#include "cli/export.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/text.hpp"
#include "interchange/exporters.hpp"

namespace kestov {

boost::asio::awaitable<Command> export_main(Words words) {
  auto warnings = exporters::postman(words[1], words[2]);
  if (!warnings) co_return fail(std::move(warnings).error());
  // Warnings name files of the folder: a control in a name must not reach the terminal.
  for (const std::string& warning : *warnings) {
    fmt::print(stderr, "warning: {}\n", text::printable(warning));
  }
  fmt::print(stdout, "wrote {}\n", words[2]);
  co_return Exit::Success;
}

}  // namespace kestov
