#include "code.hpp"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "interchange/snippets.hpp"
#include "model/request.hpp"
#include "options.hpp"
#include "workspace/environments.hpp"
#include "workspace/storage.hpp"

namespace kestov {

boost::asio::awaitable<Command> code_main(Words words) {
  const std::filesystem::path file = words[1];
  auto request = storage::load_request(file);
  if (!request) co_return fail(std::move(request).error());
  // Folder settings apply, an environment does not: references stay as written.
  auto sent = inherited(environments::root_of(file), file, *request);
  if (!sent) co_return fail(std::move(sent).error());
  auto code = snippets::generate(*sent, words[2]);
  if (!code) co_return fail(std::move(code).error());
  fmt::print(stdout, "{}\n", *code);
  co_return Exit::Success;
}

}  // namespace kestov
