#pragma once
// A capability key whose 32 bytes are all one value: tests tell keys apart
// by that value.

#include <array>
#include <cstdint>

#include "substrate/capability.hpp"

namespace tarnwick::door {

inline hail::CapabilityKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return hail::CapabilityKey(bytes);
}

}  // namespace tarnwick::door
