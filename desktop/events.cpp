/*
 * Keeps a map from listener id to event name, filled and emptied by `call` and searched by
 * `listening`. One mutex guards both the map and the id counter, so calls may overlap.
 */
#include "desktop/events.hpp"

#include <algorithm>

#include "base/decode.hpp"

namespace kestov::desktop {

std::optional<Answer> Events::call(std::string_view name, const tree::Node& args) {
  const bool listen = name == "plugin:event|listen";
  if (!listen && name != "plugin:event|unlisten") return std::nullopt;
  Args reader{std::string(name), args};
  auto event = reader.text("event");
  if (!event) return answer(fail(std::move(event).error()));
  std::lock_guard guard(lock_);
  if (listen) {
    // Ids are not reused: two listens to "ws" get 1 and 2, and dropping 1 leaves "ws" heard
    // through 2.
    const std::uint64_t id = next_++;
    listeners_.emplace(id, std::move(*event));
    return answer(Json(id));
  }
  auto id = reader.required("eventId", decode::u64);
  if (!id) return answer(fail(std::move(id).error()));
  listeners_.erase(*id);
  return answer(Json(nullptr));
}

bool Events::listening(std::string_view event) const {
  std::lock_guard guard(lock_);
  return std::any_of(listeners_.begin(), listeners_.end(),
                     [event](const auto& entry) { return entry.second == event; });
}

}  // namespace kestov::desktop
