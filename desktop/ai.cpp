/*
 * Settles which server addresses an AI call may use, returning the trimmed text or an error worded
 * for the user.
 */
#include "desktop/ai.hpp"

#include "base/text.hpp"
#include "base/url.hpp"

namespace kestov::ai {

Result<std::string> check_url(std::string_view address) {
  std::string_view trimmed = text::trim(address);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  auto parsed = url::parse(trimmed);
  if (!parsed) return fail(Error::message("AI helper: the server address is not a URL"));
  // A URL without a host gives "", which matches none of the local names, so http is then refused.
  const std::string host = parsed->host.value_or("");
  const bool local = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (parsed->scheme != "https" && !(parsed->scheme == "http" && local)) {
    return fail(Error::message("AI helper: use https, or http only for a server on this machine"));
  }
  return std::string(trimmed);
}

}  // namespace kestov::ai
