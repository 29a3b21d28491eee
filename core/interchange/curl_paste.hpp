#pragma once
// A curl command pasted into the desktop (from a browser's developer tools, an API's
// documentation or a terminal), read as a request draft. The words are taken by a small fixed
// option table; whatever the draft cannot carry over becomes a warning in plain words. Nothing
// the command names is read and nothing is contacted. `kestov import` reads curl files with its
// own reader (interchange/curl.hpp); the word splitting both use is in base/shell_words.hpp.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/request.hpp"

namespace kestov::curl_paste {

struct Draft {
  model::Request request;             // unnamed; only method, URL, headers, body, form, auth
  std::vector<std::string> warnings;  // in the order the command gives their causes
};

// Reads `text`: a copied shell prompt ("$ ") in front is dropped, and the program may be given
// by its path. Fails, always with a parse error, on a text that is not a curl command, an
// unclosed quote, an option left without its value and a command without a URL.
[[nodiscard]] Result<Draft> import(std::string_view text);

}  // namespace kestov::curl_paste
