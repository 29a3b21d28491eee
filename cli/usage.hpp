#pragma once
// The usage text the program prints for help and for a command it does not recognise.

#include <string_view>

namespace kestov {

// 41 lines, each ending with a newline.
std::string_view usage();

}  // namespace kestov
