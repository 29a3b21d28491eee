#pragma once
// Process groups this program started and still owns. A program killed by a signal runs no
// destructors, so the groups it started (each in a group of its own, out of reach of the
// terminal's Ctrl-C) would live on. While any group is tracked, SIGINT, SIGTERM and SIGHUP
// first kill every tracked group, then end this program as the signal would have. A signal
// that already has a handler of the program's own keeps it.

#include <signal.h>
#include <sys/types.h>

namespace kestov::children {

// At most this many groups are tracked at once; more are still started, but not tracked.
inline constexpr int kMaxTracked = 256;

// `group` is the id of a process group this program started (the leader's pid).
void track(pid_t group);
// Called before the group is killed and reaped, so its id is never killed once reused.
void untrack(pid_t group);

// Held from just before a group is started until it is tracked. A fatal signal that arrives in
// between would otherwise end this program before the new group is known, leaving it behind:
// while one is held, the calling thread takes none of those signals, and a handler that runs on
// another thread waits until every held one is let go. The started program must be given an
// empty signal mask (POSIX_SPAWN_SETSIGMASK), or it inherits the blocked signals.
class Starting {
 public:
  Starting();
  ~Starting();
  Starting(const Starting&) = delete;
  Starting& operator=(const Starting&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace kestov::children
