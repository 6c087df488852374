#pragma once
// Ways to doors: the addresses by which ways name spaces, this device's
// own ways (own_ways.hpp), the ways of a space from its door rows and its
// published record (door_ways.hpp, records.hpp), and one request at a
// device over its ways (at_device.hpp). Other areas include this header
// only.
//
// An own space's address is the public half of its space key, remembered
// by index for the daemon's life (an index never changes its address); a
// copy's address is the one its record names. Any thread. The index
// cache's lock is never held while the space key is read or repaired; two
// first uses of one index both store the same text.

#include <cstdint>
#include <string>

#include "daemon/ways/at_device.hpp"
#include "daemon/ways/door_ways.hpp"
#include "daemon/ways/own_ways.hpp"
#include "daemon/ways/records.hpp"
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
