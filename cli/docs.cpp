#include "docs.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "interchange/docs.hpp"

namespace kestov {

boost::asio::awaitable<Command> docs_main(Words words) {
  auto markdown = docs::write(words[1]);
  if (!markdown) co_return fail(std::move(markdown).error());
  auto site = docs::write_site(words[1]);
  if (!site) co_return fail(std::move(site).error());
  fmt::print(stdout, "wrote {}\nwrote {}\n", site->string(), markdown->string());
  co_return Exit::Success;
}

}  // namespace kestov
