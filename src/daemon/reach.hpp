#pragma once
// Reachability, as far as this build has it: this device's door row in a
// space kept here, which says how other devices reach its door for that
// space. The reflector link, port mapping and the periodic announcements
// come with that area.
//
// Blocking (the door's bring-up, the space's row log); any thread of the
// blocking pool.

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/row_values.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Whether a stored door row stands as it is: equal in every field but
// `at`, and younger than the republish period (at least 5 s) at `now`.
bool door_row_stands(const space::DoorRow& stored, const space::DoorRow& fresh, std::uint64_t period,
                     std::uint64_t now);

// Writes this device's door row into the space ("door/<person>#<device>":
// the envelope URL at the public base, the running door as executor, the
// time, this device's uptime, `keeps` false for a copy kept on demand),
// unless the stored one stands. A door that cannot be brought up is said
// ("<address>: no door to announce: <error>") and the row written without
// an executor. The rows' read error or the write's error.
Result<void> announce_door(Daemon& d, std::string_view address);
// The same with `keeps` known: raising a space has its record at hand and
// need not look the copy up among every record of the profile.
Result<void> announce_door(Daemon& d, std::string_view address, bool on_demand_only);

}  // namespace tarnwick::daemon
