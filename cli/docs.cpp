#include "cli/docs.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "interchange/docs.hpp"

namespace kestov {

boost::asio::awaitable<Command> docs_main(Words words) {
  // Both pages come from one reading of the folder.
  auto listing = docs::read(words[1]);
  if (!listing) co_return fail(std::move(listing).error());
  auto markdown = docs::write(words[1], *listing);
  if (!markdown) co_return fail(std::move(markdown).error());
  auto site = docs::write_site(words[1], *listing);
  if (!site) co_return fail(std::move(site).error());
  fmt::print(stdout, "wrote {}\nwrote {}\n", site->string(), markdown->string());
  co_return Exit::Success;
}

}  // namespace kestov
