#include "base/warnings.hpp"

#include <mutex>
#include <set>
#include <utility>

namespace kestov::warnings {
namespace {

// Bounds the memory kept to remember which texts were given; past it, texts repeat.
constexpr std::size_t kMaxRemembered = 10'000;

struct State {
  std::mutex mutex;
  Sink sink;
  std::set<std::string, std::less<>> given;
};

State& state() {
  static State instance;
  return instance;
}

}  // namespace

void set_sink(Sink sink) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.sink = std::move(sink);
}

void emit(std::string text) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.sink || s.given.contains(text)) return;
  if (s.given.size() < kMaxRemembered) s.given.insert(text);
  s.sink(text);
}

}  // namespace kestov::warnings
