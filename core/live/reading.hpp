#pragma once
// The value rules the live readers share: the wire messages and the server's own files read
// the same JSON forms with the same refusal texts. Internal to core/live.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/tree.hpp"

namespace kestov::live::reading {

// What was met, for "invalid type: FOUND, expected ...": JSON null reads "null".
std::string found(const tree::Node& node);
Error invalid_type(const tree::Node& node, std::string_view expected);
Error invalid_length(const tree::Node& array, std::string_view expected);

// A JSON string only.
[[nodiscard]] Result<std::string> text(const tree::Node& node);
// Digits only, 0 to 18446744073709551615: no sign (not even "-0"), fraction or exponent.
[[nodiscard]] Result<std::uint64_t> count(const tree::Node& node);
[[nodiscard]] Result<bool> flag(const tree::Node& node);

// A record given as an object, or as an array of its fields in order: the array becomes an
// object with those names, its elements keeping their positions. `expected` names the record
// ("struct Comment"); an array of another length fails with
// "invalid length N, expected <expected> with <n> elements". With `optional_tail`, an array
// may leave out that many last fields. An object comes back as itself; an array's object is
// built in `scratch`, which must outlive the answer.
[[nodiscard]] Result<const tree::Node*> as_object(const tree::Node& node,
                                                  std::span<const std::string_view> names,
                                                  std::string_view expected, tree::Node& scratch,
                                                  std::size_t optional_tail = 0);
// "element" or "elements" after a count.
std::string elements(std::size_t count);

}  // namespace kestov::live::reading
