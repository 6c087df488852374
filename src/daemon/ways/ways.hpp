#pragma once
// Ways to doors: the addresses by which ways name spaces, this device's
// own ways (own_ways.hpp), the ways of a space from its door rows and its
// published record (door_ways.hpp, records.hpp), the doors a space's
// record lists, ranked (`listed_doors`), and one request at a device over
// its ways (at_device.hpp), and the ways the door's forwarding asks
// (forward_ways.hpp), and connection reversal's answers (reversal.hpp).
// Other areas include this header only.
//
// An own space's address is the public half of its space key, remembered
// by index for the daemon's life (an index never changes its address); a
// copy's address is the one its record names. Any thread. The index
// cache's lock is never held while the space key is read or repaired; two
// first uses of one index both store the same text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/ways/at_device.hpp"
#include "daemon/ways/door_ways.hpp"
#include "daemon/ways/forward_push.hpp"
#include "daemon/ways/forward_ways.hpp"
#include "daemon/ways/homes.hpp"
#include "daemon/ways/own_ways.hpp"
#include "daemon/ways/records.hpp"
#include "daemon/ways/reversal.hpp"
#include "model/space.hpp"
#include "substrate/executor.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The address of the own space of that index; the space key's error when
// it cannot be had.
Result<std::string> address_of_index(Daemon& d, std::uint64_t index);
// A copy's `replica.address`, else the address of the record's index.
Result<std::string> address_of(Daemon& d, const space::Space& record);

// Whether this device's own door row stays among a space's listed doors.
enum class OwnDoor { left_out, kept };
// A door row older than this is not listed at all.
inline constexpr std::uint64_t k_door_listed_seconds = 30 * 24 * 60 * 60;

// The space's doors as record executors, best first: its door rows (the
// live log, else the one on disk) with an executor and announced within
// 30 days, ranked fresh first, then the owner's devices (the owner as its
// "settings/owner" row names it), always-on devices, newer rows; each
// executor names the device of its row. Never fails: a log that cannot be
// read lists none. Blocking.
std::vector<hail::Executor> listed_doors(Daemon& d, std::string_view address, OwnDoor own);

// How many other devices keep the space, by their door rows announced
// within 30 days: whole (`keeps` absent or true) or only on demand. This
// device's own row is not counted, nor the row of a device whose person is
// not on the roster (removed). Never fails: a log that cannot be read
// counts none. Blocking.
struct Keepers {
    std::uint64_t full = 0;
    std::uint64_t on_demand = 0;
};
Keepers keepers_of(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
