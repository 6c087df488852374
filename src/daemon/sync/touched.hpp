#pragma once
// What the device sync engine is told when something of a space changed
// here, so that the change reaches the space's other copies.

#include <cstdint>
#include <string_view>

#include "daemon/sync/touches.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Which follow-ups a touch asks for: bring a replica kept here level with
// its doors, and push the new operations to the space's other doors.
enum class Exchange : bool { no = false, yes = true };
enum class Push : bool { no = false, yes = true };

// Records the touch and, when no follow-up task of the space is waiting,
// starts one after the space's coalescing wait (a burst of touches costs
// one task). Returns at once and never fails; call it after the change is
// complete, from a thread of the daemon's runtime (either side), where the
// task is started. Holds the touches' mutex and the live space's record
// lock for a few instructions each.
// A folded touch (`Folded::yes`) starts its task at once (touches.hpp).
Result<void> touched(Daemon& d, std::string_view address, Exchange exchange, Push push, Folded folded = Folded::no);
// `touched` with both follow-ups, for a write that has already succeeded.
void touch(Daemon& d, std::string_view address);

// Republishes the space's signed record when its door rows changed which
// of the person's other devices it lists (`refresh_others.cpp`); nothing
// for a space this device does not publish. Blocking: it waits for the
// push to the relays; never fails.
Result<void> refresh_others(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
