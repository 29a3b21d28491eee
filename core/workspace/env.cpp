/*
 * Scans text for "{{name}}" markers in two ways: one pass builds a new string with values put in,
 * the other only gathers the names and looks nothing up. Both trim names alike, so "{{ x }}" and
 * "{{x}}" are one reference.
 */
#include "workspace/env.hpp"

#include "base/text.hpp"
#include "workspace/dynamic.hpp"

namespace kestov::env {
namespace {
constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";
}  // namespace

// The environment's own values are tried first, so a variable can shadow a built-in "$" name. With
// x = "1" and no y, "a{{ x }}b{{y}}" gives "a1b{{y}}".
std::string Environment::interpolate(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find(kOpen, at);
    if (open == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    const std::size_t inner = open + kOpen.size();
    const std::size_t close = text.find(kClose, inner);
    if (close == std::string_view::npos) {
      // The text before the opening is already in `out`, so the tail copied after the loop must
      // start here or that text would appear twice.
      at = open;
      break;
    }
    const std::string_view raw = text.substr(inner, close - inner);
    const std::string_view name = text::trim(raw);
    // Values are appended and never rescanned, so a value holding "{{x}}" stays literal.
    if (!values.empty()) {
      if (auto found = values.find(std::string(name)); found != values.end()) {
        out.append(found->second);
        at = close + kClose.size();
        continue;
      }
    }
    if (auto generated = dynamic::value(name)) {
      out.append(*generated);
    } else {
      // Copies from the untrimmed source, so an unknown "{{ y }}" keeps its inner spaces.
      out.append(text.substr(open, close + kClose.size() - open));
    }
    at = close + kClose.size();
  }
  out.append(text.substr(at));
  return out;
}

std::unordered_set<std::string> references(std::string_view text) {
  std::unordered_set<std::string> names;
  std::size_t open = text.find(kOpen);
  while (open != std::string_view::npos) {
    const std::size_t start = open + kOpen.size();
    const std::size_t next = text.find(kOpen, start);
    // Each part runs to the next "{{": an opening left unclosed before it names nothing.
    const std::string_view part =
        text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    // In "{{a {{ b }}" the first part, "a ", has no close, so only "b" is collected.
    if (const std::size_t close = part.find(kClose); close != std::string_view::npos) {
      names.emplace(text::trim(part.substr(0, close)));
    }
    open = next;
  }
  return names;
}

}  // namespace kestov::env
