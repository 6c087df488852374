#pragma once
// The person's private state carried between their own devices as sealed
// rows under `me/` in the home space. This build has only the entry points
// others call; the rows themselves come with their own area.

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Schedules one soon-run pass that writes the person's private rows out to
// their other devices; returns at once, never fails towards the caller (a
// failed pass prints "me rows: <error>").
void tell_my_devices(Daemon& d);
// Merges the named keys that arrived from the person's other devices as
// `me/apikey/` rows (their values opened from the seal) into the vault's key
// map, under the vault lock: a value without a text "name" and a "row" that
// reads as a key is passed over. When the map changed it is stored back and
// the change feed told "keys"; a failed store is printed as "me: the keys:
// <error>". Gives whether the map changed. Blocks on the vault's write.
bool apply_key_rows(Daemon& d, const std::vector<std::string>& values);
// The pass itself. Seam: the own-rows area is not built yet.
Result<void> write_me_rows(Daemon& d);
// Applies the "me/" rows the person's other devices wrote into the home.
// Seam: as above.
Result<void> apply_me_rows(Daemon& d, std::string_view home);
// Writes this device's private state out as "me/" rows of the home.
// Seam: as above.
Result<void> sync_me_rows(Daemon& d);
// Writes into the home the rows that make every other device of the person
// forget the space ("me/left/" put, "me/space/" and a standing
// "me/paused/" deleted), under the own-rows lock (sealed_acts.hpp).
Result<void> say_left(Daemon& d, std::string_view home, std::string_view address);

// Applies the person's own rows under "me/" when the space is the person's
// home. Seam: the own-rows area is not built yet.
Result<void> apply_me_rows(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
