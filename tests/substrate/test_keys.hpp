#pragma once
// Fixed signing keys for tests: the same fill byte always gives the same key.

#include <array>
#include <cstdint>

#include "substrate/keys.hpp"

namespace tarnwick::hail {

inline SigningKey key_from(std::uint8_t fill) {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(fill);
    return SigningKey(secret);
}

}  // namespace tarnwick::hail
