#pragma once
// Invitations and live links, as far as this build has them: what the rows
// area calls (a seam until that area is built), and the owner's list of the
// spaces joined here.

#include <string_view>

#include "model/roles.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Tells a new member's home, in the background, of the invitation into a
// space of this profile. Seam: invitations are not built yet.
Result<void> tell_member(Daemon& d, std::string_view address, std::string_view did, roles::Role role);

// One free map (keys in byte order) per space of the vault's joined list
// whose copy lives on this device, in address order: the copy's view as
// the owner's pages show a joined space, its `link`, the sessions running
// here (`here`) beside the space's session rows, and its sync `status`,
// whose folder walk for `pending` runs only for a role above viewer. Fails
// only when the joined list cannot be read or decoded; a copy whose view
// does not build is left out. Blocking (a walk of each folder).
Result<json> joined_info(Daemon& d);

}  // namespace tarnwick::daemon
