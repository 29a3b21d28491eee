#pragma once
// The interface's event subscriptions ("plugin:event|listen" and "|unlisten"): which event
// names the page listens to, so the shell sends only events someone hears. Callable from any
// thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/dispatcher.hpp"

namespace kestov::desktop {

class Events {
 public:
  // Answers "plugin:event|listen" ({event} to a new listener id) and "plugin:event|unlisten"
  // ({event, eventId}: null, also for an id already gone); nullopt for any other name.
  std::optional<Answer> call(std::string_view name, const tree::Node& args);
  bool listening(std::string_view event) const;

 private:
  mutable std::mutex lock_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::string> listeners_;
};

}  // namespace kestov::desktop
