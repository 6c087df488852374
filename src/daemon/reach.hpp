#pragma once
// Reachability, as far as this build has it: what spaces at run time call.
// A seam until that area is built.

#include <string_view>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Writes this device's door row into the space again. Seam: reachability
// is not built yet.
Result<void> announce_door(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
