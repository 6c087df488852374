#pragma once
// Invitations and live links, as far as this build has them: what the rows
// area calls. A seam until that area is built.

#include <string_view>

#include "model/roles.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Tells a new member's home, in the background, of the invitation into a
// space of this profile. Seam: invitations are not built yet.
Result<void> tell_member(Daemon& d, std::string_view address, std::string_view did, roles::Role role);

}  // namespace tarnwick::daemon
