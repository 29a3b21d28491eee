#include "cli/code.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "interchange/snippets.hpp"
#include "model/request.hpp"
#include "runs/prepare.hpp"

namespace kestov {

boost::asio::awaitable<Command> code_main(Words words) {
  // Folder settings apply, an environment does not: references stay as written.
  auto sent = runner::saved(words[1]);
  if (!sent) co_return fail(std::move(sent).error());
  auto code = snippets::generate(sent->request, words[2]);
  if (!code) co_return fail(std::move(code).error());
  fmt::print(stdout, "{}\n", *code);
  co_return Exit::Success;
}

}  // namespace kestov
