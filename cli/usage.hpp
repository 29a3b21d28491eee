#pragma once
// The usage text the program prints for help and for a command it does not recognise: the
// subcommands' own lines (dispatch.hpp) between the text's fixed parts.

#include <string_view>

namespace kestov {

// 41 lines, each ending with a newline; made once, on first use, and kept for the process.
std::string_view usage();

}  // namespace kestov
