#include "cli/docs.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "interchange/docs.hpp"

namespace kestov {

boost::asio::awaitable<Command> docs_main(Words words) {
  // Both pages come from one reading of the folder.
  auto listing = docs::read(words[1]);
  if (!listing) co_return fail(std::move(listing).error());
  auto pages = docs::write_pages(words[1], *listing);
  if (!pages) co_return fail(std::move(pages).error());
  fmt::print(stdout, "wrote {}\nwrote {}\n", pages->site.string(), pages->markdown.string());
  co_return Exit::Success;
}

}  // namespace kestov
