#include "model/request.hpp"

#include <cstddef>

#include "base/text.hpp"

namespace kestov::model {

Request Request::make(std::string method, std::string url) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

namespace {

// The value for the path variable `name`: the first enabled entry of that key with a value.
// An entry with an empty value is passed over so that a later one can still fill the segment.
const std::string* path_value(const std::vector<Header>& path_vars, std::string_view name) {
  for (const Header& entry : path_vars) {
    if (entry.enabled && entry.key == name && !entry.value.empty()) return &entry.value;
  }
  return nullptr;
}

}  // namespace

std::string Request::address() const {
  std::string_view trimmed = text::trim(url);
  std::size_t mark = trimmed.find_first_of("?#");
  std::string_view base = trimmed.substr(0, mark);
  std::string_view rest = mark == std::string_view::npos ? std::string_view() : trimmed.substr(mark);
  std::string out;
  out.reserve(trimmed.size());
  std::size_t start = 0;
  while (true) {
    std::size_t slash = base.find('/', start);
    std::string_view piece = base.substr(start, slash == std::string_view::npos ? slash : slash - start);
    const std::string* value = nullptr;
    if (piece.size() > 0 && piece[0] == ':') value = path_value(path_vars, piece.substr(1));
    out += value ? std::string_view(*value) : piece;
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  out += rest;
  return out;
}

}  // namespace kestov::model
