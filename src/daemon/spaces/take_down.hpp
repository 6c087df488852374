#pragma once
// Taking spaces down while the daemon runs: one space's frames stopped, its
// door closed with signed records and its live entry removed (`shut`); and
// for a profile that keeps nothing of its own, the test of that (`is_blank`)
// and the removal of its spaces with their keys (`drop_own_spaces`), before
// it pairs or restores. Also whether this device's delegation has lapsed.
//
// Blocking (the disk, the vault); run on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/spaces/live_doors.hpp"
#include "model/space.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Stops the space's frames; when it is announced here, ends its announce
// task, signs its record closed (but a chat's) and prints "<profile>: door
// closed — <address> ✓"; pushes the closed signs in the background and
// removes the space from the live map; answers its folder and record as
// read first. A space neither own nor kept here: the lookup's error.
Result<std::pair<std::filesystem::path, space::Space>> shut(Daemon& d, std::string_view address);
// Takes the space's live door out of the map of live doors, if it has one.
std::optional<LiveDoor> take_live_door(Daemon& d, std::string_view address);
std::string door_closed_line(std::string_view profile, std::string_view address);

// True only when the profile holds nothing of its own. What cannot be read
// counts as something held: a profile is never called blank, and emptied,
// because a part of it could not be looked at.
bool is_blank(Daemon& d);
// Removes every own space of a blank profile with its four vault rows;
// "this profile keeps spaces of its own; pair a fresh one" otherwise.
Result<void> drop_own_spaces(Daemon& d);
// Moves the folder aside inside the profile (".removing-<ns>") and deletes
// it there; deletes it in place when it cannot be moved.
Result<void> remove_space_dir(Daemon& d, const std::filesystem::path& folder);

// True when `now` (Unix seconds) is past the delegation's expiry; false for
// none or one that cannot be read.
bool delegation_lapsed(const std::optional<std::string>& delegation, std::uint64_t now);
// The same for this device's own delegation (the vault's "delegation").
bool own_delegation_lapsed(Daemon& d);

}  // namespace tarnwick::daemon
