#pragma once
// Ways to doors, as far as this build has them: the addresses by which
// ways name spaces. An own space's address is the public half of its space
// key, remembered by index for the daemon's life (an index never changes
// its address); a copy's address is the one its record names.
//
// Any thread. The index cache's lock is never held while the space key is
// read or repaired; two first uses of one index both store the same text.

#include <cstdint>
#include <string>

#include "model/space.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The address of the own space of that index; the space key's error when
// it cannot be had.
Result<std::string> address_of_index(Daemon& d, std::uint64_t index);
// A copy's `replica.address`, else the address of the record's index.
Result<std::string> address_of(Daemon& d, const space::Space& record);

}  // namespace tarnwick::daemon
