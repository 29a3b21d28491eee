#pragma once
// JSON strings written by hand, for JSON whose bytes are hashed or compared with what another
// program writes: only the escapes JSON requires (", \ and the controls below U+0020), every
// other byte as it is. `json::dump` would replace invalid UTF-8 and so change the bytes.

#include <string>
#include <string_view>

namespace kestov::json {

// Where the next byte at or after `from` lies that a JSON string cannot hold as it is (a
// quotation mark, a reverse solidus or a control below U+0020); the size when there is none.
// Eight bytes are looked at at a time.
std::size_t next_escaped(std::string_view text, std::size_t from);

// `text` as a JSON string, appended to `out`.
void write_string(std::string& out, std::string_view text);
// The bytes write_string appends for `text`, quotation marks included.
std::size_t string_size(std::string_view text);
// write_string for a text whose string_size is known: `text` is not measured again.
void write_string(std::string& out, std::string_view text, std::size_t size);

}  // namespace kestov::json
