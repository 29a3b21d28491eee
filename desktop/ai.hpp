#pragma once
// The AI assistant's provider addresses: the one check every AI call and key lookup makes.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestov::ai {

// The address without surrounding white space and trailing "/" characters. It must be a URL
// whose scheme is https, or http for a server on this machine only (localhost, 127.0.0.1,
// [::1]), so a provider key never travels in the clear across a network.
[[nodiscard]] Result<std::string> check_url(std::string_view address);

}  // namespace kestov::ai
