#pragma once
// Ways, doors and seats, as far as this build has them: the space keys of
// the person's own spaces. A seam until that area is built; it reads the
// vault when it is.

#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The address of the person's own space of that index (the z-base-32
// public key of its space key), kept in the daemon's index cache.
// Seam: space keys are kept by the area of ways, doors and seats.
Result<std::string> address_of_index(Daemon& d, std::uint64_t index);

}  // namespace tarnwick::daemon
