#pragma once
// The person's private state carried between their own devices as sealed
// rows under `me/` in the home space. This build has only the entry points
// others call; the rows themselves come with their own area.

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Schedules one soon-run pass that writes the person's private rows out to
// their other devices; returns at once, never fails towards the caller (a
// failed pass prints "me rows: <error>").
void tell_my_devices(Daemon& d);
// The pass itself. Seam: the own-rows area is not built yet.
Result<void> write_me_rows(Daemon& d);

}  // namespace tarnwick::daemon
