#pragma once
// Keeping the spaces held here for others findable: the last record packet
// of each copy is kept beside it, and once per republish period, at an
// offset of this device's own within the first half of it, the packet is
// put back on the relays that lost it, by a device the record names.
//
// `spread` and `sip_hash` are pure. `put_back` blocks (relay requests and
// pushes) and runs on the blocking pool; `keep_findable_soon` returns at
// once and starts at most one task per space and period.

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace tarnwick::daemon {

class Daemon;

namespace findable {

// SipHash with `c` compression and `d` finalisation rounds under a 16-byte
// key, as a 64-bit value.
std::uint64_t sip_hash(const std::array<std::uint8_t, 16>& key, std::string_view data, int c, int d);
// A duration in [0, 0.999 of `window`]: the window times (h mod 1000)/1000,
// h being SipHash-1-3 under the zero key of the two texts, each followed
// by one 0xFF byte. So every device waits its own time for one space.
std::chrono::nanoseconds spread(std::string_view device, std::string_view address, std::chrono::nanoseconds window);

}  // namespace findable

// The put-back, for a copy served here that this device cannot sign for
// itself (or the person does not own), while its delegation holds: asks
// every relay for the address's packet, keeps one that is newer, and
// pushes the kept packet, unchanged, to the relays that answered that they
// have no record, when the kept record names this device's door. Reports
// nothing.
void put_back(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
